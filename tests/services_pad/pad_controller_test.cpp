// The host thread's passes against SDL virtual joysticks attached as game controllers: buttons,
// sticks, triggers, Back's tap, hold and combination rules, reconnection and rumble.
#include <cstring>

#include "runtime/services/pad/pad_testing.h"
#include "tests/services_pad/pad_fixture.h"

namespace {

using ControllerTest = PadTest;

TEST_F(ControllerTest, ButtonsMapByPosition) {
    VirtualController pad;
    struct Case {
        SDL_GameControllerButton button;
        uint32_t bit;
    };
    const Case cases[] = {
        {SDL_CONTROLLER_BUTTON_A, kPadCross},
        {SDL_CONTROLLER_BUTTON_B, kPadCircle},
        {SDL_CONTROLLER_BUTTON_X, kPadSquare},
        {SDL_CONTROLLER_BUTTON_Y, kPadTriangle},
        {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, kPadL1},
        {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, kPadR1},
        {SDL_CONTROLLER_BUTTON_LEFTSTICK, kPadL3},
        {SDL_CONTROLLER_BUTTON_RIGHTSTICK, kPadR3},
        {SDL_CONTROLLER_BUTTON_START, kPadOptions},
        {SDL_CONTROLLER_BUTTON_DPAD_UP, kPadUp},
        {SDL_CONTROLLER_BUTTON_DPAD_DOWN, kPadDown},
        {SDL_CONTROLLER_BUTTON_DPAD_LEFT, kPadLeft},
        {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, kPadRight},
    };
    uint64_t ms = 0;
    for (const Case& c : cases) {
        pad.Button(c.button, true);
        EXPECT_EQ(PassAndRead(ms += 10).buttons, c.bit)
            << SDL_GameControllerGetStringForButton(c.button);
        pad.Button(c.button, false);
        EXPECT_EQ(PassAndRead(ms += 10).buttons, 0u);
    }
}

TEST_F(ControllerTest, SticksAndTriggers) {
    VirtualController pad;
    struct Case {
        SDL_GameControllerAxis axis;
        int16_t reading;
        size_t offset;  // of the byte in the pad record
        uint8_t byte;
        uint32_t buttons;
    };
    const Case cases[] = {
        {SDL_CONTROLLER_AXIS_LEFTX, -32768, 4, 0, 0},
        {SDL_CONTROLLER_AXIS_LEFTX, 32767, 4, 255, 0},
        {SDL_CONTROLLER_AXIS_LEFTY, -256, 5, 127, 0},
        {SDL_CONTROLLER_AXIS_RIGHTX, 255, 6, 128, 0},
        {SDL_CONTROLLER_AXIS_RIGHTY, 256, 7, 129, 0},
        {SDL_CONTROLLER_AXIS_TRIGGERLEFT, 3968, 8, 255, kPadL2},  // 31: pressed, so full
        {SDL_CONTROLLER_AXIS_TRIGGERLEFT, 3840, 8, 30, 0},
        {SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 3968, 9, 255, kPadR2},
        {SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 3967, 9, 30, 0},
        {SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 32767, 9, 255, kPadR2},
    };
    uint64_t ms = 0;
    for (const Case& c : cases) {
        const bool trigger = c.axis == SDL_CONTROLLER_AXIS_TRIGGERLEFT ||
                             c.axis == SDL_CONTROLLER_AXIS_TRIGGERRIGHT;
        pad.Axis(c.axis, trigger ? pad.RawForReading(c.axis, c.reading) : c.reading);
        const PadState state = PassAndRead(ms += 10);
        uint8_t bytes[sizeof(PadState)];
        std::memcpy(bytes, &state, sizeof(state));
        EXPECT_EQ(bytes[c.offset], c.byte) << "axis " << c.axis << " reading " << c.reading;
        EXPECT_EQ(state.buttons, c.buttons) << "axis " << c.axis << " reading " << c.reading;
        pad.Axis(c.axis, trigger ? pad.RawForReading(c.axis, 0) : 0);
    }
}

// Back pressed and released at once: a touch at 960,471 for 200 ms from the first read that
// sees the tap, with the click bit from 50 to 100 ms.
TEST_F(ControllerTest, BackTapIsATouchPadClick) {
    VirtualController pad;
    PassAndRead(0);
    pad.Button(SDL_CONTROLLER_BUTTON_BACK, true);
    EXPECT_EQ(PassAndRead(10).touch_count, 0);
    pad.Button(SDL_CONTROLLER_BUTTON_BACK, false);
    At(20);
    Pass();
    for (uint64_t since = 0; since <= 260; since += 5) {
        const PadState state = PassAndRead(20 + since);
        const bool touching = since < 200;
        const bool clicking = since >= 50 && since < 100;
        ASSERT_EQ(state.touch_count, touching ? 1 : 0) << since << " ms after the tap";
        EXPECT_EQ(state.buttons, clicking ? kPadTouchClick : 0u) << since << " ms";
        if (touching) {
            EXPECT_EQ(state.touches[0].x, 960);
            EXPECT_EQ(state.touches[0].y, 471);
        }
    }
}

// The touch-pad button of a controller without touch points: a click with a touch of its own,
// lasting as long as the button is held and at least 100 ms, the touch 100 ms longer.
TEST_F(ControllerTest, TouchPadButtonWithoutTouchesIsAClickWithAPoint) {
    VirtualController pad(0, 0, "tp");
    pad.MapTouchPadButton();
    PassAndRead(0);
    pad.Button(SDL_CONTROLLER_BUTTON_TOUCHPAD, true);
    struct Moment {
        uint64_t ms;
        bool held;
        bool touching;
        bool clicking;
    };
    const Moment moments[] = {
        {10, true, true, false},  {59, true, true, false},   {60, true, true, true},
        {300, true, true, true},  {310, false, true, false}, {409, false, true, false},
        {410, false, false, false},
    };
    for (const Moment& m : moments) {
        pad.Button(SDL_CONTROLLER_BUTTON_TOUCHPAD, m.held);
        const PadState state = PassAndRead(m.ms);
        EXPECT_EQ(state.touch_count, m.touching ? 1 : 0) << m.ms << " ms";
        EXPECT_EQ(state.buttons, m.clicking ? kPadTouchClick : 0u) << m.ms << " ms";
    }
}

TEST_F(ControllerTest, BackHeldTwoSecondsOpensSettingsOnceWithoutATap) {
    VirtualController pad;
    PassAndRead(0);
    pad.Button(SDL_CONTROLLER_BUTTON_BACK, true);
    PassAndRead(10);
    PassAndRead(2009);
    EXPECT_EQ(world().settings_opened, 0);
    PassAndRead(2010);
    EXPECT_EQ(world().settings_opened, 1);
    world().settings_open = false;  // closed again while Back is still held
    PassAndRead(4500);
    EXPECT_EQ(world().settings_opened, 1);
    pad.Button(SDL_CONTROLLER_BUTTON_BACK, false);
    for (uint64_t ms = 4510; ms < 4700; ms += 10) {
        const PadState state = PassAndRead(ms);
        EXPECT_EQ(state.touch_count, 0) << ms;
        EXPECT_EQ(state.buttons, 0u) << ms;
    }
}

TEST_F(ControllerTest, BackWithStartNeverDeliversOptions) {
    VirtualController pad;
    PassAndRead(0);
    struct Step {
        bool back;
        bool start;
    };
    // Back first, Start first, Back released before Start.
    const Step steps[] = {{true, false}, {true, true}, {false, true}, {false, false},
                          {false, true}, {true, true}, {true, false}, {false, false}};
    uint64_t ms = 0;
    for (const Step& step : steps) {
        pad.Button(SDL_CONTROLLER_BUTTON_BACK, step.back);
        pad.Button(SDL_CONTROLLER_BUTTON_START, step.start);
        const PadState state = PassAndRead(ms += 10);
        const bool options_alone = step.start && ms == 50;
        EXPECT_EQ((state.buttons & kPadOptions) != 0, options_alone) << ms << " ms";
    }
    // Neither release produced a tap.
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(PassAndRead(ms += 10).touch_count, 0);
    }
}

TEST_F(ControllerTest, DetachAndReattachAreCounted) {
    auto first = std::make_unique<VirtualController>();
    EXPECT_EQ(PassAndRead(0).connection_count, 1);
    first.reset();
    PassAndRead(10);
    VirtualController second;
    EXPECT_EQ(PassAndRead(50).connection_count, 1);  // looked for every 100 ms only
    second.Button(SDL_CONTROLLER_BUTTON_A, true);
    const PadState state = PassAndRead(110);
    EXPECT_EQ(state.connection_count, 2);
    EXPECT_EQ(state.buttons, kPadCross);
    uint8_t info[28] = {};
    ASSERT_EQ(scePadGetControllerInformation(1, info), 0);
    EXPECT_EQ(info[11], 2);
}

TEST_F(ControllerTest, RumbleFollowsTheVibrationRequest) {
    VirtualController pad;
    PassAndRead(0);
    const uint32_t before = pad_rumbles_for_test();
    const uint8_t strong[2] = {10, 20};
    ASSERT_EQ(scePadSetVibration(1, strong), 0);
    PassAndRead(10);
    ASSERT_EQ(pad.rumbles.size(), 1u);
    EXPECT_EQ(pad.rumbles[0].low, 2570);
    EXPECT_EQ(pad.rumbles[0].high, 5140);

    // The same values again are no new request: nothing until the 500 ms renewal.
    ASSERT_EQ(scePadSetVibration(1, strong), 0);
    PassAndRead(20);
    PassAndRead(509);
    EXPECT_EQ(pad_rumbles_for_test() - before, 1u);
    PassAndRead(510);
    EXPECT_EQ(pad_rumbles_for_test() - before, 2u);
    PassAndRead(1010);
    EXPECT_EQ(pad_rumbles_for_test() - before, 3u);

    // A changed value reaches the controller at the next pass.
    const uint8_t weak[2] = {10, 0};
    ASSERT_EQ(scePadSetVibration(1, weak), 0);
    PassAndRead(1011);
    ASSERT_EQ(pad.rumbles.size(), 2u);
    EXPECT_EQ(pad.rumbles[1].high, 0);
    EXPECT_EQ(pad.rumbles[1].low, 2570);

    // Stopped: no renewal.
    const uint8_t off[2] = {0, 0};
    ASSERT_EQ(scePadSetVibration(1, off), 0);
    PassAndRead(1012);
    const uint32_t stopped = pad_rumbles_for_test();
    PassAndRead(3000);
    EXPECT_EQ(pad_rumbles_for_test(), stopped);
    EXPECT_EQ(pad.rumbles.back().low, 0);
}

// The menu closes on Back, and the window may see that press first: a Back press first seen at
// the pass after an overlay window closed is the closing press, neither a tap nor a hold.
TEST_F(ControllerTest, BackThatClosedAnOverlayIsNeitherTapNorHold) {
    struct Case {
        const char* name;
        bool modal_before_press;
        uint64_t held_ms;
        uint8_t touches;
        int settings_opened;
    };
    const Case cases[] = {
        {"closing press", true, 10, 0, 0},
        {"closing press held", true, 2500, 0, 0},
        {"tap", false, 10, 1, 0},
        {"hold", false, 2500, 0, 1},
    };
    VirtualController pad;
    uint64_t ms = 0;
    for (const Case& c : cases) {
        world().settings_opened = 0;
        world().settings_open = false;
        world().modal = c.modal_before_press;
        PassAndRead(ms += 10);
        world().modal = false;
        pad.Button(SDL_CONTROLLER_BUTTON_BACK, true);
        PassAndRead(ms += 10);
        PassAndRead(ms += c.held_ms);
        pad.Button(SDL_CONTROLLER_BUTTON_BACK, false);
        EXPECT_EQ(PassAndRead(ms += 10).touch_count, c.touches) << c.name;
        EXPECT_EQ(world().settings_opened, c.settings_opened) << c.name;
        PassAndRead(ms += 500);
    }
}

TEST_F(ControllerTest, ControllerStopsWhileAnOverlayTakesInputButBackStillCounts) {
    VirtualController pad;
    PassAndRead(0);
    world().modal = true;
    pad.Button(SDL_CONTROLLER_BUTTON_A, true);
    pad.Button(SDL_CONTROLLER_BUTTON_BACK, true);
    EXPECT_EQ(PassAndRead(10).buttons, 0u);
    // A Back press while the overlay is open is its own: no tap, no settings.
    PassAndRead(3000);
    pad.Button(SDL_CONTROLLER_BUTTON_BACK, false);
    world().modal = false;
    pad.Button(SDL_CONTROLLER_BUTTON_A, false);
    for (uint64_t ms = 3010; ms < 3300; ms += 10) {
        const PadState state = PassAndRead(ms);
        EXPECT_EQ(state.touch_count, 0);
        EXPECT_EQ(state.buttons, 0u);
    }
    EXPECT_EQ(world().settings_opened, 0);
}

} // namespace
