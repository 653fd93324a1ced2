// The pad and the IME dialog with the program's window and overlay: the text prompt the dialog
// shows, the display-settings menu and the exit prompt the pad opens, answered by events pushed
// into the window and by a virtual controller that the window thread's event pump refreshes.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <SDL.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gpu/shim/overlay/overlay.h"
#include "runtime/game/intro_skip.h"
#include "runtime/services/ime/ime_dialog.h"
#include "runtime/services/pad/pad_hooks.h"
#include "runtime/services/pad/pad_testing.h"
#include "runtime/settings/settings_store.h"
#include "tests/gpu_bridge/bridge_fixture.h"
#include "tests/services_pad/pad_fixture.h"
#include "tests/support/temp_file.h"
#include "tests/support/hang_bound.h"

namespace {

using testing::HasSubstr;

uint64_t screen_test_now() {
    return fake_pad_world().now_us.load();
}

// The keyboard the window thread keeps: the events the tests push do not press its keys.
const uint8_t* screen_test_keyboard(int* count) {
    return SDL_GetKeyboardState(count);
}

// The program's overlay bridges with the test's clock.
constexpr PadHooks kScreenHooks = {screen_test_now,
                                   duskrend_gpu_overlay_modal,
                                   duskrend_gpu_display_settings_open,
                                   duskrend_gpu_open_display_settings,
                                   Overlay::OpenDisplaySettingsAt,
                                   duskrend_gpu_ask_exit,
                                   screen_test_keyboard};

// Waits, without a sleep, for a condition that the window thread makes true; false once it hangs.
bool WaitUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + TestSupport::kHangBound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

// Returns once the window thread has handled every event pushed before the call: it handles
// them in order, so a marker pushed last is gone from the queue only after they were handled.
void SyncWithWindow() {
    static const Uint32 marker_type = SDL_RegisterEvents(1);
    SDL_Event marker{};
    marker.type = marker_type;
    ASSERT_EQ(SDL_PushEvent(&marker), 1) << SDL_GetError();
    ASSERT_TRUE(WaitUntil([] {
        return SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, marker_type, marker_type) == 0;
    })) << "the window thread does not pump its events";
}

void Push(SDL_Event event) {
    ASSERT_EQ(SDL_PushEvent(&event), 1) << SDL_GetError();
}

SDL_Event KeyDown(SDL_Keycode key) {
    SDL_Event event{};
    event.type = SDL_KEYDOWN;
    event.key.state = SDL_PRESSED;
    event.key.keysym.sym = key;
    return event;
}

SDL_Event TextInput(const char* text) {
    SDL_Event event{};
    event.type = SDL_TEXTINPUT;
    SDL_strlcpy(event.text.text, text, sizeof(event.text.text));
    return event;
}

// The IME dialog's parameter record as the game lays it out.
struct DialogParam {
    uint8_t bytes[160] = {};
    DialogParam(char16_t* text, uint32_t max_length, const char16_t* title) {
        const auto text_address = reinterpret_cast<uint64_t>(text);
        const auto title_address = reinterpret_cast<uint64_t>(title);
        std::memcpy(bytes + 36, &max_length, sizeof(max_length));
        std::memcpy(bytes + 40, &text_address, sizeof(text_address));
        std::memcpy(bytes + 72, &title_address, sizeof(title_address));
    }
};

class PadOnScreenTest : public BridgeTest::WindowBridgeTest {
protected:
    void SetUp() override {
        WindowBridgeTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        // The test's window never has the keyboard focus, without which SDL drops controller
        // presses.
        SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
        // Without a presenter the overlay takes no events until it is marked ready.
        Overlay::GetOverlay().InitWithoutRendererForTesting();
        pad_reset_for_test();
        reset_intro_skip_for_test();
        GetSettingsStore().title_back_exits = true;
        set_pad_host_thread_enabled_for_test(false);
        fake_pad_world().now_us = 1'000'000;
        set_pad_hooks(&kScreenHooks);
        ASSERT_EQ(scePadInit(), 0);
        ASSERT_EQ(scePadOpen(1, 0, 0, nullptr), 1);
        reset_ime_for_test();
        set_ime_prompt_for_test(nullptr);
        unsetenv("DUSKREND_IME_TEXT");
    }

    void TearDown() override {
        // Escape closes whatever overlay window a failed test left open.
        for (int i = 0; i < 4 && duskrend_gpu_overlay_modal(); ++i) {
            Push(KeyDown(SDLK_ESCAPE));
            SyncWithWindow();
        }
        EXPECT_FALSE(duskrend_gpu_overlay_modal());
        reset_ime_for_test();
        pad_reset_for_test();
        set_pad_hooks(nullptr);
        reset_intro_skip_for_test();
    }

    // A host pass, then the game's read, both at `ms` on the test's clock.
    PadState PassAndRead(uint64_t ms) {
        fake_pad_world().now_us = 1'000'000 + ms * kMs;
        run_pad_host_pass_for_test(fake_pad_world().now_us);
        PadState state{};
        EXPECT_EQ(scePadReadState(1, &state), 0);
        return state;
    }

    // Host passes and reads, a millisecond apart from `*ms` on, until `done` holds.
    bool ReadUntil(uint64_t* ms, const std::function<bool(const PadState&)>& done) {
        return WaitUntil([&] { return done(PassAndRead(++*ms)); });
    }

    static uint32_t DialogResult() {
        uint8_t result[4] = {0xFF, 0xFF, 0xFF, 0xFF};
        EXPECT_EQ(sceImeDialogGetResult(result), 0);
        uint32_t value = 0;
        std::memcpy(&value, result, sizeof(value));
        return value;
    }
};

TEST_F(PadOnScreenTest, TextPromptWaitsForTheKeyboardsAnswer) {
    const SDL_Event backspace = KeyDown(SDLK_BACKSPACE);
    struct Case {
        const char* name;
        std::vector<SDL_Event> answer;
        uint32_t result;
        std::u16string buffer;
    };
    const Case cases[] = {
        {"Escape", {KeyDown(SDLK_ESCAPE)}, 1, u"Kim"},
        {"typed text and Enter",
         {backspace, backspace, backspace, TextInput("Zo\xC3\xAB"), KeyDown(SDLK_RETURN)},
         0,
         u"Zo\u00EB"},
        {"typed after the text, keypad Enter", {TextInput("!"), KeyDown(SDLK_KP_ENTER)}, 0,
         u"Kim!"},
    };
    const char16_t title[] = u"Your name";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_ime_for_test();
        char16_t text[9] = u"Kim";
        const DialogParam param(text, 8, title);
        std::fflush(stdout);
        testing::internal::CaptureStdout();
        ASSERT_EQ(sceImeDialogInit(param.bytes, nullptr), 0);
        std::fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "Runtime: ImeDialog opened: shown on screen; keyboard Enter or Cross accepts, "
                  "Esc or Circle cancels\n");
        ASSERT_TRUE(WaitUntil(duskrend_gpu_overlay_modal)) << "the window shows no prompt";
        SyncWithWindow();
        for (int poll = 0; poll < 3; ++poll) {
            EXPECT_EQ(sceImeDialogGetStatus(), kImeDialogStatusRunning);
            EXPECT_EQ(sceImeDialogGetResult(nullptr), kImeDialogErrorNotFinished);
        }
        EXPECT_EQ(std::u16string(text), u"Kim");
        for (const SDL_Event& event : c.answer) {
            Push(event);
        }
        ASSERT_TRUE(WaitUntil([] { return sceImeDialogGetStatus() != kImeDialogStatusRunning; }));
        EXPECT_EQ(sceImeDialogGetStatus(), kImeDialogStatusFinished);
        EXPECT_EQ(DialogResult(), c.result);
        EXPECT_EQ(std::u16string(text), c.buffer);
        EXPECT_FALSE(duskrend_gpu_overlay_modal());
        EXPECT_EQ(sceImeDialogTerm(), 0);
    }
}

// Cross accepts and Circle cancels; the game, which kept reading the pad while the prompt was
// open, gets the answering button only after it was released.
TEST_F(PadOnScreenTest, ControllerAnswersThePromptAndTheGameNeverSeesTheAnswer) {
    VirtualController pad;
    struct Case {
        SDL_GameControllerButton button;
        uint32_t bit;
        uint32_t result;
    };
    const Case cases[] = {
        {SDL_CONTROLLER_BUTTON_A, kPadCross, 0},
        {SDL_CONTROLLER_BUTTON_B, kPadCircle, 1},
    };
    uint64_t ms = 0;
    PassAndRead(ms);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bit);
        reset_ime_for_test();
        char16_t text[9] = u"";
        const DialogParam param(text, 8, nullptr);
        ASSERT_EQ(sceImeDialogInit(param.bytes, nullptr), 0);
        ASSERT_TRUE(WaitUntil(duskrend_gpu_overlay_modal));
        EXPECT_EQ(PassAndRead(ms += 10).buttons, 0u);

        pad.Button(c.button, true);
        ASSERT_TRUE(WaitUntil([] { return sceImeDialogGetStatus() != kImeDialogStatusRunning; }));
        EXPECT_EQ(DialogResult(), c.result);
        // An empty buffer is shown as "Player", which Cross accepts.
        EXPECT_EQ(std::u16string(text), c.result == 0 ? u"Player" : u"");
        ASSERT_TRUE(pad.Held(c.button));
        for (int read = 0; read < 3; ++read) {
            EXPECT_EQ(PassAndRead(ms += 10).buttons, 0u) << "the answer reached the game";
        }
        pad.Button(c.button, false);
        ASSERT_TRUE(WaitUntil([&] { return !pad.Held(c.button); }));
        EXPECT_EQ(PassAndRead(ms += 10).buttons, 0u);
        pad.Button(c.button, true);
        ASSERT_TRUE(WaitUntil([&] { return pad.Held(c.button); }));
        EXPECT_EQ(PassAndRead(ms += 10).buttons, c.bit) << "a fresh press is the game's";
        pad.Button(c.button, false);
        ASSERT_TRUE(WaitUntil([&] { return !pad.Held(c.button); }));
        PassAndRead(ms += 10);
        EXPECT_EQ(sceImeDialogTerm(), 0);
    }
}

// The game reads Cross and opens a prompt in answer: that press is not the prompt's answer.
TEST_F(PadOnScreenTest, PressTheGameReadDoesNotAnswerThePromptItOpens) {
    char16_t text[9] = u"Kim";
    const DialogParam param(text, 8, nullptr);
    const char* const labels[] = {"New save", "Save 1"};
    struct Case {
        const char* name;
        std::function<void()> open;
        std::function<bool()> answered;
        std::function<void()> close;
    };
    const Case cases[] = {
        {"text prompt", [&] { ASSERT_EQ(sceImeDialogInit(param.bytes, nullptr), 0); },
         [] { return sceImeDialogGetStatus() != kImeDialogStatusRunning; },
         [] {
             Push(KeyDown(SDLK_ESCAPE));
             ASSERT_TRUE(WaitUntil([] { return !duskrend_gpu_overlay_modal(); }));
             sceImeDialogTerm();
         }},
        {"choice list", [&] { ASSERT_EQ(duskrend_gpu_choice_begin("Saves", labels, nullptr, 2, 1),
                                        1); },
         [] { return duskrend_gpu_choice_result() != -1; }, [] { duskrend_gpu_choice_cancel(); }},
    };
    VirtualController pad;
    uint64_t ms = 0;
    PassAndRead(ms);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_ime_for_test();
        pad.Button(SDL_CONTROLLER_BUTTON_A, true);
        ASSERT_TRUE(
            ReadUntil(&ms, [](const PadState& state) { return state.buttons == kPadCross; }));
        c.open();
        ASSERT_TRUE(WaitUntil(duskrend_gpu_overlay_modal));
        SyncWithWindow();
        EXPECT_FALSE(c.answered());
        pad.Button(SDL_CONTROLLER_BUTTON_A, false);
        ASSERT_TRUE(WaitUntil([&] { return !pad.Held(SDL_CONTROLLER_BUTTON_A); }));
        SyncWithWindow();
        EXPECT_FALSE(c.answered());
        c.close();
        PassAndRead(ms += 10);
    }
}

// The game ends the dialog while its prompt is open: the prompt leaves the screen and the pad
// takes the controller again.
TEST_F(PadOnScreenTest, DialogEndedWhileShownTakesThePromptOffTheScreen) {
    VirtualController pad;
    PassAndRead(0);
    char16_t text[9] = u"Kim";
    const DialogParam param(text, 8, nullptr);
    ASSERT_EQ(sceImeDialogInit(param.bytes, nullptr), 0);
    ASSERT_TRUE(WaitUntil(duskrend_gpu_overlay_modal));
    EXPECT_EQ(sceImeDialogTerm(), 0);
    ASSERT_TRUE(WaitUntil([] { return !duskrend_gpu_overlay_modal(); }));
    pad.Button(SDL_CONTROLLER_BUTTON_Y, true);
    ASSERT_TRUE(WaitUntil([&] { return pad.Held(SDL_CONTROLLER_BUTTON_Y); }));
    EXPECT_EQ(PassAndRead(10).buttons, kPadTriangle);
    EXPECT_EQ(std::u16string(text), u"Kim");
    EXPECT_EQ(sceImeDialogGetStatus(), kImeDialogStatusNone);
}

TEST_F(PadOnScreenTest, BackHeldTwoSecondsOpensTheDisplaySettingsOnce) {
    VirtualController pad;
    PassAndRead(0);
    pad.Button(SDL_CONTROLLER_BUTTON_BACK, true);
    ASSERT_TRUE(WaitUntil([&] { return pad.Held(SDL_CONTROLLER_BUTTON_BACK); }));
    // The press must reach the overlay before the menu opens, or the menu would take it as the
    // press that closes it.
    SyncWithWindow();
    PassAndRead(10);
    PassAndRead(2009);
    EXPECT_FALSE(duskrend_gpu_display_settings_open());
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    PassAndRead(2010);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Runtime: Select held; Display Settings opened\n");
    EXPECT_TRUE(duskrend_gpu_display_settings_open());
    EXPECT_EQ(Overlay::GetOverlay().MenuRowIndex(), 0);

    // The menu takes the controller: Square reaches neither the game nor a menu row.
    pad.Button(SDL_CONTROLLER_BUTTON_X, true);
    ASSERT_TRUE(WaitUntil([&] { return pad.Held(SDL_CONTROLLER_BUTTON_X); }));
    EXPECT_EQ(PassAndRead(2020).buttons, 0u);
    pad.Button(SDL_CONTROLLER_BUTTON_X, false);
    // Circle closes the menu while Back is still held: the hold does not open it again.
    pad.Button(SDL_CONTROLLER_BUTTON_B, true);
    ASSERT_TRUE(WaitUntil([] { return !duskrend_gpu_display_settings_open(); }));
    pad.Button(SDL_CONTROLLER_BUTTON_B, false);
    ASSERT_TRUE(WaitUntil([&] { return !pad.Held(SDL_CONTROLLER_BUTTON_B); }));
    PassAndRead(4500);
    EXPECT_FALSE(duskrend_gpu_display_settings_open());

    pad.Button(SDL_CONTROLLER_BUTTON_BACK, false);
    ASSERT_TRUE(WaitUntil([&] { return !pad.Held(SDL_CONTROLLER_BUTTON_BACK); }));
    for (uint64_t ms = 4510; ms < 4800; ms += 10) {
        const PadState state = PassAndRead(ms);
        EXPECT_EQ(state.touch_count, 0) << ms << " ms: the released hold tapped";
        EXPECT_EQ(state.buttons, 0u) << ms << " ms";
    }
    EXPECT_FALSE(duskrend_gpu_overlay_modal());
}

// Back closes the menu; the window sees the press before the pad does here, and the press is
// still no touch-pad tap for the game.
TEST_F(PadOnScreenTest, BackThatClosesTheMenuIsNoTap) {
    VirtualController pad;
    PassAndRead(0);
    duskrend_gpu_open_display_settings();
    EXPECT_EQ(PassAndRead(10).buttons, 0u);
    pad.Button(SDL_CONTROLLER_BUTTON_BACK, true);
    ASSERT_TRUE(WaitUntil([] { return !duskrend_gpu_display_settings_open(); }));
    PassAndRead(20);
    pad.Button(SDL_CONTROLLER_BUTTON_BACK, false);
    ASSERT_TRUE(WaitUntil([&] { return !pad.Held(SDL_CONTROLLER_BUTTON_BACK); }));
    for (uint64_t ms = 30; ms < 300; ms += 10) {
        const PadState state = PassAndRead(ms);
        EXPECT_EQ(state.touch_count, 0) << ms << " ms: the closing press tapped";
        EXPECT_EQ(state.buttons, 0u) << ms << " ms";
    }
}

// The pad file's settings words open the menu on screen at their row, kept within the menu.
TEST_F(PadOnScreenTest, PadFileOpensTheDisplaySettingsAtItsRow) {
    struct Case {
        const char* words;
        int32_t row;
    };
    const Case cases[] = {
        {"settings=3", 3},
        {"settings=12", 7},
        {"settings", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words);
        pad_reset_for_test();
        ASSERT_EQ(scePadInit(), 0);
        ASSERT_EQ(scePadOpen(1, 0, 0, nullptr), 1);
        const std::string words = c.words;
        const TempFile file(std::vector<uint8_t>(words.begin(), words.end()), ".txt");
        setenv("DUSKREND_PAD_FILE", file.path().c_str(), 1);
        PassAndRead(0);
        unsetenv("DUSKREND_PAD_FILE");
        EXPECT_TRUE(duskrend_gpu_display_settings_open());
        EXPECT_EQ(Overlay::GetOverlay().MenuRowIndex(), c.row);
        EXPECT_EQ(PassAndRead(10).buttons, 0u);
        Push(KeyDown(SDLK_ESCAPE));
        ASSERT_TRUE(WaitUntil([] { return !duskrend_gpu_display_settings_open(); }));
    }
}

// Circle on the title screen asks whether to close the game, on screen; the press that asked
// does not answer, and Circle reaches the game neither then nor while it is still held.
TEST_F(PadOnScreenTest, CircleOnTheTitleScreenOpensTheExitPrompt) {
    intro_skip_state().title_screen = true;
    VirtualController pad;
    uint64_t ms = 0;
    PassAndRead(ms);
    for (int ask = 0; ask < 2; ++ask) {
        SCOPED_TRACE(ask);
        pad.Button(SDL_CONTROLLER_BUTTON_B, true);
        std::fflush(stdout);
        testing::internal::CaptureStdout();
        PadState asked{};
        ASSERT_TRUE(ReadUntil(&ms, [&](const PadState& state) {
            asked = state;
            return duskrend_gpu_overlay_modal();
        }));
        std::fflush(stdout);
        EXPECT_THAT(testing::internal::GetCapturedStdout(),
                    HasSubstr("Runtime: Back on the title screen; asking whether to close the "
                              "game\n"));
        EXPECT_EQ(asked.buttons, 0u);
        EXPECT_EQ(Overlay::GetOverlay().ExitSelection(), 0);
        SyncWithWindow();
        EXPECT_TRUE(duskrend_gpu_overlay_modal()) << "the asking press answered the prompt";
        EXPECT_EQ(PassAndRead(ms += 10).buttons, 0u);

        Push(KeyDown(SDLK_ESCAPE));  // No
        ASSERT_TRUE(WaitUntil([] { return !duskrend_gpu_overlay_modal(); }));
        for (int read = 0; read < 3; ++read) {
            EXPECT_EQ(PassAndRead(ms += 10).buttons, 0u) << "the held Circle reached the game";
        }
        EXPECT_FALSE(duskrend_gpu_overlay_modal()) << "the held Circle asked again";
        pad.Button(SDL_CONTROLLER_BUTTON_B, false);
        ASSERT_TRUE(WaitUntil([&] { return !pad.Held(SDL_CONTROLLER_BUTTON_B); }));
        EXPECT_EQ(PassAndRead(ms += 10).buttons, 0u);
    }
}

} // namespace
