// The read's rules: result codes, the neutral state, the keyboard map, the overlay's hold on
// input, the title-screen exit and the intro skip's presses.
#include <cstring>
#include <functional>

#include "runtime/game/intro_skip.h"
#include "runtime/services/pad/pad_testing.h"
#include "runtime/settings/settings_store.h"
#include "tests/services_pad/pad_fixture.h"

namespace {

using PadReadTest = PadTest;

// The steps share one pad and run in order, so a result depends on the state left by the steps
// above it. Moving or inserting a step can change the codes expected after it.
TEST_F(PadReadTest, ResultCodes) {
    // The fixture has already initialised and opened the pad; this takes it back to the state
    // before both.
    pad_reset_for_test();
    PadState states[8];
    // A recognisable fill shows which records a read leaves untouched.
    std::memset(states, 0xA5, sizeof(states));
    uint8_t info[28];
    const uint8_t vibration[2] = {1, 2};
    struct Step {
        const char* what;
        std::function<int32_t()> call;
        int32_t expected;
    };
    // Type 2 opens like type 0, while type 1 is refused. A read accepts 8 records but not 0 or 65.
    // A null pointer is an error for the vibration but not for the light bar. After the close,
    // handle 1 is refused until the pad is opened again.
    const Step steps[] = {
        {"open before init", [] { return scePadOpen(1, 0, 0, nullptr); }, kPadErrorNotInitialized},
        {"read before open", [&] { return scePadReadState(1, states); }, kPadErrorInvalidHandle},
        {"init", [] { return scePadInit(); }, 0},
        {"user 2", [] { return scePadOpen(2, 0, 0, nullptr); }, kPadErrorInvalidArg},
        {"type 1", [] { return scePadOpen(1, 1, 0, nullptr); }, kPadErrorInvalidArg},
        {"index 1", [] { return scePadOpen(1, 0, 1, nullptr); }, kPadErrorInvalidArg},
        {"open", [] { return scePadOpen(1, 2, 0, nullptr); }, 1},
        {"open twice", [] { return scePadOpen(1, 0, 0, nullptr); }, kPadErrorAlreadyOpened},
        {"handle 2", [&] { return scePadReadState(2, states); }, kPadErrorInvalidHandle},
        {"no buffer", [] { return scePadReadState(1, nullptr); }, kPadErrorInvalidArg},
        {"read 65", [&] { return scePadRead(1, states, 65); }, kPadErrorInvalidArg},
        {"read 0", [&] { return scePadRead(1, states, 0); }, kPadErrorInvalidArg},
        {"read 8", [&] { return scePadRead(1, states, 8); }, 1},
        {"info without buffer", [] { return scePadGetControllerInformation(1, nullptr); },
         kPadErrorInvalidArg},
        {"info", [&] { return scePadGetControllerInformation(1, info); }, 0},
        {"vibration without values", [] { return scePadSetVibration(1, nullptr); },
         kPadErrorInvalidArg},
        {"vibration", [&] { return scePadSetVibration(1, vibration); }, 0},
        {"light bar", [] { return scePadSetLightBar(1, nullptr); }, 0},
        {"light bar handle 2", [] { return scePadSetLightBar(2, nullptr); },
         kPadErrorInvalidHandle},
        {"close", [] { return scePadClose(1); }, 0},
        {"close twice", [] { return scePadClose(1); }, kPadErrorInvalidHandle},
        {"read after close", [&] { return scePadRead(1, states, 1); }, kPadErrorInvalidHandle},
        {"tilt after close", [] { return scePadSetTiltCorrectionState(1, true); },
         kPadErrorInvalidHandle},
        {"open again", [] { return scePadOpen(1, 0, 0, nullptr); }, 1},
    };
    for (const Step& step : steps) {
        // The calls run here, one after another, and not while the table is being built.
        EXPECT_EQ(step.call(), step.expected) << step.what;
    }
    // The read of 8 filled the first record only.
    EXPECT_EQ(states[0].connected, 1);
    EXPECT_EQ(states[1].connected, 0xA5);
    float density = 0;
    std::memcpy(&density, info, sizeof(density));
    EXPECT_FLOAT_EQ(density, 44.86f);
    // Bytes 4 to 12 are compared, after the four of the float; the remaining 15 of the 28 are not
    // checked.
    const uint8_t expected_info[] = {0x80, 0x07, 0xAF, 0x03, 2, 2, 0, 1, 1};
    EXPECT_EQ(std::memcmp(info + 4, expected_info, sizeof(expected_info)), 0);
}

TEST_F(PadReadTest, NeutralWithoutAGamepad) {
    // No virtual controller is attached either, so the pad has no source of input at all.
    world().keyboard = false;
    // The first round reads before any host pass has run in this test, the second after one. Both
    // must give the same neutral state, still reported as connected.
    for (const bool published : {false, true}) {
        if (published) {
            Pass();
        }
        At(7);
        const PadState state = Read();
        EXPECT_EQ(state.buttons, 0u);
        EXPECT_EQ(state.left_x, 128);
        EXPECT_EQ(state.left_y, 128);
        EXPECT_EQ(state.right_x, 128);
        EXPECT_EQ(state.right_y, 128);
        EXPECT_EQ(state.orientation[3], 1.0f);
        EXPECT_EQ(state.connected, 1);
        EXPECT_EQ(state.connection_count, 1);
        EXPECT_EQ(state.touch_count, 0);
        // 1,000,000 us at the start plus 7 ms.
        EXPECT_EQ(state.timestamp_us, 1'007'000u);
    }
}

TEST_F(PadReadTest, KeyboardMap) {
    struct Case {
        std::vector<SDL_Scancode> keys;
        uint32_t buttons;
        uint8_t sticks[4];
    };
    // Opposite keys together give 127, one less than the 128 of a stick at rest, so the two cases
    // can be told apart. Q and F9 must leave the pad neutral.
    const Case cases[] = {
        {{SDL_SCANCODE_A, SDL_SCANCODE_D}, 0, {127, 128, 128, 128}},
        {{SDL_SCANCODE_A}, 0, {0, 128, 128, 128}},
        {{SDL_SCANCODE_D}, 0, {255, 128, 128, 128}},
        {{SDL_SCANCODE_W}, 0, {128, 0, 128, 128}},
        {{SDL_SCANCODE_S}, 0, {128, 255, 128, 128}},
        {{SDL_SCANCODE_J, SDL_SCANCODE_K}, 0, {128, 128, 0, 255}},
        {{SDL_SCANCODE_I, SDL_SCANCODE_L}, 0, {128, 128, 255, 0}},
        {{SDL_SCANCODE_UP, SDL_SCANCODE_LEFT}, kPadUp | kPadLeft, {128, 128, 128, 128}},
        {{SDL_SCANCODE_DOWN, SDL_SCANCODE_RIGHT}, kPadDown | kPadRight, {128, 128, 128, 128}},
        {{SDL_SCANCODE_SPACE}, kPadCross, {128, 128, 128, 128}},
        {{SDL_SCANCODE_RETURN}, kPadCross, {128, 128, 128, 128}},
        {{SDL_SCANCODE_KP_ENTER}, kPadCross, {128, 128, 128, 128}},
        {{SDL_SCANCODE_ESCAPE}, kPadCircle, {128, 128, 128, 128}},
        {{SDL_SCANCODE_Q, SDL_SCANCODE_F9}, 0, {128, 128, 128, 128}},
    };
    uint64_t ms = 0;
    for (const Case& c : cases) {
        for (const SDL_Scancode key : c.keys) {
            Key(key, true);
        }
        // Time moves on by 10 ms per case, so the passes don't share a time.
        const PadState state = PassAndRead(ms += 10);
        const std::string name = SDL_GetScancodeName(c.keys[0]);
        EXPECT_EQ(state.buttons, c.buttons) << name;
        const uint8_t sticks[4] = {state.left_x, state.left_y, state.right_x, state.right_y};
        // The int conversions make the values print as numbers; a uint8_t would print as a
        // character.
        EXPECT_EQ(std::memcmp(sticks, c.sticks, 4), 0)
            << name << ": " << int(sticks[0]) << " " << int(sticks[1]) << " " << int(sticks[2])
            << " " << int(sticks[3]);
        // Without the release, keys of this case would still be down in the next one.
        for (const SDL_Scancode key : c.keys) {
            Key(key, false);
        }
    }
}

// Buttons held when an overlay window closes reach the game only once all were released.
TEST_F(PadReadTest, OverlayTakesInputAndHeldButtonsWaitForRelease) {
    Key(SDL_SCANCODE_SPACE, true);
    EXPECT_EQ(PassAndRead(0).buttons, kPadCross);
    // Space is already down when the window opens, and the game must see it released.
    world().modal = true;
    const PadState during = PassAndRead(10);
    EXPECT_EQ(during.buttons, 0u);
    EXPECT_EQ(during.left_x, 128);
    world().modal = false;
    // Up goes down after the window has closed but before Space is released. It is held back too,
    // because the wait lasts until nothing is down at all.
    Key(SDL_SCANCODE_UP, true);
    EXPECT_EQ(PassAndRead(20).buttons, 0u);
    Key(SDL_SCANCODE_SPACE, false);
    EXPECT_EQ(PassAndRead(30).buttons, 0u);  // Up still held
    Key(SDL_SCANCODE_UP, false);
    // The first pass with no button down ends the wait, so the next press of Up gets through.
    EXPECT_EQ(PassAndRead(40).buttons, 0u);
    Key(SDL_SCANCODE_UP, true);
    EXPECT_EQ(PassAndRead(50).buttons, kPadUp);
}

TEST_F(PadReadTest, CircleOnTheTitleScreenAsksToExit) {
    struct Case {
        bool title_screen;
        bool title_back_exits;
        int prompts;
        bool circle_delivered;
    };
    // The prompt needs both the title screen and the setting. When it is raised, Circle is kept
    // from the game; in the other two cases Circle arrives as a normal button.
    const Case cases[] = {
        {true, true, 1, false},
        {true, false, 0, true},
        {false, true, 0, true},
    };
    for (const Case& c : cases) {
        // Run by hand per case to clear the prompt counter and the held key. The two flags must be
        // set after it, since SetUp puts the setting back to true and resets the intro state.
        SetUp();
        intro_skip_state().title_screen = c.title_screen;
        GetSettingsStore().title_back_exits = c.title_back_exits;
        Key(SDL_SCANCODE_ESCAPE, true);
        const PadState first = PassAndRead(10);
        EXPECT_EQ((first.buttons & kPadCircle) != 0, c.circle_delivered);
        PassAndRead(20);  // still held: no second prompt
        EXPECT_EQ(world().exit_asked, c.prompts);
        TearDown();
    }
}

// The Circle that answers the exit prompt is still held when the prompt closes: it neither
// reaches the game nor opens the prompt again.
TEST_F(PadReadTest, CircleThatClosesTheExitPromptDoesNotReopenIt) {
    intro_skip_state().title_screen = true;
    // Asking to exit now also raises modal, so the same press that opens the prompt is followed by
    // a window that takes the input.
    world().exit_prompt_is_modal = true;
    Key(SDL_SCANCODE_ESCAPE, true);
    EXPECT_EQ(PassAndRead(10).buttons, 0u);
    EXPECT_EQ(world().exit_asked, 1);
    PassAndRead(20);
    // Closes the prompt with Escape still down, as when Circle was used to answer it.
    world().modal = false;
    EXPECT_EQ(PassAndRead(30).buttons, 0u);
    EXPECT_EQ(world().exit_asked, 1);
    Key(SDL_SCANCODE_ESCAPE, false);
    // This pass has to see the key up; without it the next press would look like the old one still
    // held, and no second prompt would follow.
    PassAndRead(40);
    Key(SDL_SCANCODE_ESCAPE, true);
    PassAndRead(50);
    EXPECT_EQ(world().exit_asked, 2);
}

// Counted from the last screen change, the button is up for 150 ms, then down for 150 ms, and so
// on. A time falls in a pressed stretch when ms / 150 is odd: 299 gives 1, 300 gives 2, 3150 gives
// 21 and 3300 gives 22.
TEST_F(PadReadTest, IntroSkipPressesInBursts) {
    struct Case {
        IntroAutoPress button;
        uint32_t bit;
    };
    const Case cases[] = {{kIntroPressCross, kPadCross}, {kIntroPressOptions, kPadOptions}};
    for (const Case& c : cases) {
        intro_skip_state().auto_press_button = c.button;
        // The change is placed at 100 ms on the test's clock, so the moment 150 is a pass at 250
        // ms. The second case takes the clock back to the same start.
        intro_skip_state().last_screen_change_us = 1'000'000 + 100 * kMs;
        struct Moment {
            uint64_t ms;  // since the screen change
            bool pressed;
        };
        const Moment moments[] = {{0, false},   {149, false}, {150, true},  {299, true},
                                  {300, false}, {449, false}, {450, true},  {599, true},
                                  {600, false}, {750, true},  {3150, true}, {3300, false}};
        for (const Moment& m : moments) {
            const PadState state = PassAndRead(100 + m.ms);
            EXPECT_EQ(state.buttons, m.pressed ? c.bit : 0u) << m.ms << " ms";
        }
    }
}

TEST_F(PadReadTest, SlowCallsAreCountedPerClass) {
    // Runs on the ordinary fake clock, before the stepping one is installed, so it uses up none of
    // the steps.
    Pass();
    uint64_t slow = 0;
    uint64_t longest = 0;
    // A read that took 3 ms: the clock moves while the read holds the lock.
    static std::atomic<int> calls{0};
    static PadHooks hooks;
    hooks = fake_pad_hooks();
    // Each look at the clock is 1.5 ms later: entry, the time stamp, the end.
    hooks.now_us = [] { return 1'000'000 + 1500 * static_cast<uint64_t>(calls.fetch_add(1)); };
    set_pad_hooks(&hooks);
    // Restarts the steps right before the read. Its three looks give 1,000,000, 1,001,500 and
    // 1,003,000 us, hence a longest call of 3000. One more look at the clock within the timed part
    // would make it 4500.
    calls = 0;
    PadState state{};
    ASSERT_EQ(scePadReadState(1, &state), 0);
    pad_timing_for_test(0, &slow, &longest);
    EXPECT_EQ(slow, 1u);
    EXPECT_EQ(longest, 3000u);
}

} // namespace
