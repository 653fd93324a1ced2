// The window under a private Xvfb display (no window manager): one display for the whole
// program, since SDL's video stays up once started.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <SDL.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gpu/shim/window/window.h"
#include "runtime/settings/settings_store.h"
#include "tests/support/counted_looks.h"
#include "tests/window/xvfb_environment.h"

namespace {

using testing::HasSubstr;
using testing::Not;

// Drives a real SDL window through its pump and checks the window state, the printed lines, the
// settings store and the calls made to the overlay. The fixture resets the shared settings and
// points a global at its own record; a test then creates the window, whose two overlay callbacks
// write into that record. Tests queue SDL events, change settings or make requests, and call
// PumpEvents on their own thread to have them handled. Two tests add a second thread to check that
// a waiting side sleeps until it is woken.
struct OverlayRecord {
    std::vector<SDL_Event> events;
    std::vector<std::string> prompts;  // "open|title|text" per mirror
};
// The overlay callbacks are plain functions with no context argument, so they reach the running
// test's record through this pointer. It is null between tests, and both callbacks use it
// unchecked, so a window must not outlive it.
OverlayRecord* g_overlay = nullptr;

// Only the input the tests push; SDL adds window and keymap events of its own.
bool RecordEvent(const SDL_Event& event) {
    if (event.type == SDL_KEYDOWN || event.type == SDL_TEXTINPUT ||
        event.type == SDL_CONTROLLERBUTTONDOWN) {
        g_overlay->events.push_back(event);
    }
    return false;
}

void RecordPrompt(bool open, std::string title, std::string text) {
    // One string per call lets a test compare the state, title and text together: opening "Name"
    // with the text "ab" is stored as "open|Name|ab".
    g_overlay->prompts.push_back((open ? "open|" : "closed|") + title + "|" + text);
}

// The zeroed event leaves key.repeat at 0, which makes this a fresh press; a test that wants a
// held key sets repeat itself.
SDL_Event KeyDown(SDL_Keycode key) {
    SDL_Event event{};
    event.type = SDL_KEYDOWN;
    event.key.keysym.sym = key;
    return event;
}

SDL_Event TextInput(const char* text) {
    SDL_Event event{};
    event.type = SDL_TEXTINPUT;
    // The event holds its text in a fixed array. Longer input is cut to fit and still ends in a
    // zero byte, so keep test strings short.
    SDL_strlcpy(event.text.text, text, sizeof(event.text.text));
    return event;
}

SDL_Event Button(SDL_GameControllerButton button) {
    SDL_Event event{};
    event.type = SDL_CONTROLLERBUTTONDOWN;
    event.cbutton.button = static_cast<uint8_t>(button);
    return event;
}

class WindowSdlTest : public testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here makes GoogleTest skip the test body, but TearDown still runs; it
        // copes, because window is then still null.
        ASSERT_TRUE(WindowTest::XvfbReady());
        g_overlay = &overlay;
        SettingsStore& store = GetSettingsStore();
        // The store outlives each test, so the values that tests change are put back here:
        // windowed, 16:9, no monitor chosen, and an output that is itself 16:9.
        store.display_mode = 0;
        store.aspect_ratio = 2;
        store.monitor = -1;
        store.output_width = 960;
        store.output_height = 540;
    }
    void TearDown() override {
        // The order matters. The window goes first, while its callbacks still have a record to
        // write to. SDL's queue lives on between tests, so the flush keeps leftover events from
        // the next test's window.
        window.reset();
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
        g_overlay = nullptr;
    }

    // Kept out of SetUp so that a test can change settings or the environment before the window is
    // created.
    void Open() {
        window = std::make_unique<Frontend::WindowSDL>(960, 540, "Duskrend",
                                                       Frontend::OverlaySink{RecordEvent,
                                                                             RecordPrompt});
    }

    // Pumps until `done` holds, waiting on SDL's event queue between passes; false after 5 s.
    bool PumpUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            window->PumpEvents();
            if (done()) {
                return true;
            }
            // With a null event pointer SDL leaves the event in the queue for the next PumpEvents.
            // The short timeout has `done` checked again even when no event arrives.
            SDL_WaitEventTimeout(nullptr, 20);
        }
        return false;
    }

    // SDL_PushEvent copies the event and returns 1 when it was queued, 0 when a filter dropped it.
    // A failed assertion here marks the test as failed but returns only from Push, so the test
    // carries on.
    void Push(SDL_Event event) { ASSERT_EQ(SDL_PushEvent(&event), 1) << SDL_GetError(); }

    // Returns what this one pass printed; output of earlier passes is not in it.
    std::string PumpCapturingStdout() {
        testing::internal::CaptureStdout();
        window->PumpEvents();
        return testing::internal::GetCapturedStdout();
    }

    // Declared before window, so that on destruction the record outlives the window that reports
    // to it.
    OverlayRecord overlay;
    std::unique_ptr<Frontend::WindowSDL> window;
};

TEST_F(WindowSdlTest, OpensHiddenAndShowsOnRequest) {
    Open();
    EXPECT_EQ(window->GetWindowSystem(), Frontend::WindowSystem::x11);
    EXPECT_EQ(window->GetNativeInfo().kind, Frontend::NativeWindowKind::X11);
    EXPECT_TRUE(SDL_GetWindowFlags(window->GetSdlWindow()) & SDL_WINDOW_HIDDEN);
    EXPECT_TRUE(window->PumpEvents());
    EXPECT_TRUE(window->IsMinimized()) << "a hidden window is not drawn to";
    EXPECT_FALSE(window->shown);

    // Set directly because this thread does the pumping itself. From another thread the request
    // has to wake the window thread too, which is what RequestShow is tested for below.
    window->show_requested = true;
    // Showing goes through the X server, so its effect may need more than one pass to arrive.
    ASSERT_TRUE(PumpUntil([&] { return !window->IsMinimized(); }));
    EXPECT_TRUE(window->shown);
    EXPECT_TRUE(window->visible) << "nothing to uncloak here: visible comes with shown";
    EXPECT_EQ(window->GetWidth(), 960);
    EXPECT_EQ(window->GetHeight(), 540);

    // Hidden through SDL, not through the window object, which has to notice the change while
    // pumping. IsMinimized answers for hidden windows as well.
    SDL_HideWindow(window->GetSdlWindow());
    ASSERT_TRUE(PumpUntil([&] { return window->IsMinimized(); }));
}

TEST_F(WindowSdlTest, FollowsTheSettingsAtTheNextPump) {
    Open();
    window->show_requested = true;
    window->PumpEvents();
    SettingsStore& store = GetSettingsStore();

    store.output_width = 1280;
    store.output_height = 720;
    // The output is compared whole, so a second line or a repeated one would fail the test as
    // surely as a missing one.
    EXPECT_EQ(PumpCapturingStdout(), "Window: resolution 1280x720\n");
    ASSERT_TRUE(PumpUntil([&] { return window->GetWidth() == 1024; }))
        << "fitted to the 1024x768 screen: " << window->GetWidth();
    // The passes inside PumpUntil are not captured; this checks that one more pass stays silent.
    EXPECT_EQ(PumpCapturingStdout(), "") << "an applied change is not applied again";

    store.aspect_ratio = 3;
    EXPECT_EQ(PumpCapturingStdout(), "") << "windowed: the aspect ratio leaves the mode alone";

    store.display_mode = 1;
    EXPECT_EQ(PumpCapturingStdout(), "Window: Borderless\n");
    {
        // The lock is confined to this block so that it is released before the next pump, which
        // updates picture_size.
        std::scoped_lock lock{store.mutex};
        // 1024 * 9 / 21 is 438.86, and the nearest even number is 438.
        EXPECT_EQ(store.picture_size, (SettingsSize{1024, 438})) << "the desktop cut to 21:9";
    }
    // Unlike in windowed mode, a new ratio is applied at once in borderless mode, so the mode line
    // is printed again.
    store.aspect_ratio = 2;
    EXPECT_EQ(PumpCapturingStdout(), "Window: Borderless\n");
    {
        std::scoped_lock lock{store.mutex};
        EXPECT_EQ(store.picture_size, (SettingsSize{1024, 576}));
    }
    // Xvfb's one mode is 4:3: fullscreen 4:3 takes it, fullscreen 16:9 has none.
    store.aspect_ratio = 0;
    // The ratio and the mode change before the same pump, and one line covers both.
    store.display_mode = 2;
    EXPECT_EQ(PumpCapturingStdout(), "Window: Fullscreen\n");
    {
        std::scoped_lock lock{store.mutex};
        EXPECT_EQ(store.picture_size, (SettingsSize{1024, 768}));
    }
    store.display_mode = 0;
    EXPECT_EQ(PumpCapturingStdout(), "Window: Windowed\n");
}

TEST_F(WindowSdlTest, StartFillsTheListsAndFixesAnOutputOfAnotherShape) {
    SettingsStore& store = GetSettingsStore();
    // Index 3 is 21:9 while the output set by the fixture is 16:9, so creation has to replace the
    // output size.
    store.aspect_ratio = 3;
    store.monitor = 1;
    store.monitor_at_start = 1;
    // Display 5 does not exist under Xvfb's single screen, and neither does monitor 1 in the
    // store; both monitor fields are expected to fall back to -1.
    setenv("DUSKREND_MONITOR", "5", 1);
    // The lines are printed during creation, so the capture has to start before Open.
    testing::internal::CaptureStdout();
    Open();
    const std::string out = testing::internal::GetCapturedStdout();
    // The environment belongs to the whole process; left set, the variable would reach the windows
    // of later tests.
    unsetenv("DUSKREND_MONITOR");
    // No 21:9 size fits the 1024x768 screen: the screen cut to 21:9 is the only one.
    EXPECT_THAT(out, HasSubstr("Display: window size 960x540 is not 21:9; using 1024x438\n"));
    EXPECT_THAT(out, HasSubstr("Display: window 1024x438 (21:9): the game's picture is "
                               "5056x2160, wider than the PS4's\n"));
    EXPECT_EQ(store.output_width, 1024u);
    EXPECT_EQ(store.output_height, 438u);
    // 1024 * 2160 / 438 is about 5049.9, and the nearest multiple of 16 is 316 * 16 = 5056.
    EXPECT_EQ(GetAspectWidth(), 5056) << "1024/438 at 2160 lines, to a multiple of 16";
    EXPECT_EQ(store.monitor, -1) << "the display named is not there";
    EXPECT_EQ(store.monitor_at_start, -1);
    // Held to the end of the body, so do not add a pump below it. TearDown destroys the window
    // after the lock is released.
    std::scoped_lock lock{store.mutex};
    EXPECT_THAT(store.monitor_indices, testing::ElementsAre(0u));
    ASSERT_EQ(store.monitor_names.size(), 1u);
    EXPECT_FALSE(store.monitor_names[0].empty());
    EXPECT_EQ(store.desktop_size, (SettingsSize{1024, 768}));
    EXPECT_THAT(store.sizes_by_aspect[3], testing::ElementsAre(SettingsSize{1024, 438}));
    EXPECT_EQ(store.sizes_by_aspect[0].front(), (SettingsSize{1024, 768}));
}

TEST_F(WindowSdlTest, TextPromptTakesKeysAndButtonsBeforeTheOverlay) {
    Open();
    // This only asks for the prompt; the pump opens it, reports it to the overlay and changes the
    // title.
    window->BeginTextInput("ab", "Name");
    window->PumpEvents();
    ASSERT_EQ(overlay.prompts.size(), 1u);
    EXPECT_EQ(overlay.prompts.back(), "open|Name|ab");
    EXPECT_THAT(SDL_GetWindowTitle(window->GetSdlWindow()),
                HasSubstr("Duskrend \u2014 Name: ab_  (Enter = OK, Esc = cancel)"));

    Push(TextInput("\xc3\xa9"));  // two bytes
    Push(KeyDown(SDLK_F10));
    Push(Button(SDL_CONTROLLER_BUTTON_X));
    window->PumpEvents();
    std::string text;
    // Status 0 means the prompt is still open, 1 accepted and 2 cancelled. The text is filled in
    // for all three.
    EXPECT_EQ(window->GetTextInput(text), 0);
    EXPECT_EQ(text, "ab\xc3\xa9");
    ASSERT_EQ(overlay.events.size(), 1u) << "F10 stays with the prompt; other buttons go on";
    EXPECT_EQ(overlay.events[0].type, SDL_CONTROLLERBUTTONDOWN);

    // One pass handles the three keys in order: the first Backspace removes the two-byte letter,
    // the second removes "b", and Return accepts the "a" that is left.
    Push(KeyDown(SDLK_BACKSPACE));
    Push(KeyDown(SDLK_BACKSPACE));
    Push(KeyDown(SDLK_RETURN));
    window->PumpEvents();
    EXPECT_EQ(window->GetTextInput(text), 1);
    EXPECT_EQ(text, "a") << "both bytes of the last character go at once";
    EXPECT_EQ(overlay.prompts.back(), "closed|Name|a");
    EXPECT_STREQ(SDL_GetWindowTitle(window->GetSdlWindow()), "Duskrend");

    Push(KeyDown(SDLK_F10));
    window->PumpEvents();
    ASSERT_EQ(overlay.events.size(), 2u) << "after the prompt keys reach the overlay again";

    // Backspace on nothing, then the other ends of the prompt.
    struct Case {
        std::vector<SDL_Event> events;
        int32_t status;
        std::string text;
    };
    // SDL sets key.repeat on the key-downs it generates while a key is held.
    SDL_Event repeated_return = KeyDown(SDLK_RETURN);
    repeated_return.key.repeat = 1;
    SDL_Event repeated_escape = KeyDown(SDLK_ESCAPE);
    repeated_escape.key.repeat = 1;
    SDL_Event repeated_backspace = KeyDown(SDLK_BACKSPACE);
    repeated_backspace.key.repeat = 1;
    // In the second case Return and Escape are ignored as repeats, while the repeated Backspace
    // turns "zq" into "z" and the prompt stays open.
    const Case cases[] = {
        {{KeyDown(SDLK_BACKSPACE), KeyDown(SDLK_KP_ENTER)}, 1, ""},
        // The repeats of a key held from before the prompt do not answer it; Backspace's do.
        {{TextInput("zq"), repeated_return, repeated_escape, repeated_backspace}, 0, "z"},
        {{TextInput("x"), KeyDown(SDLK_ESCAPE)}, 2, "x"},
        {{TextInput("y"), Button(SDL_CONTROLLER_BUTTON_A)}, 1, "y"},
        {{Button(SDL_CONTROLLER_BUTTON_B)}, 2, ""},
    };
    for (const Case& c : cases) {
        // The second case leaves its prompt open, so this call also has to replace an open prompt;
        // the next case ending with "x" alone shows that the old text is dropped.
        window->BeginTextInput("", "T");
        // The prompt must be open before the events are pushed, so it gets a pass of its own.
        window->PumpEvents();
        for (const SDL_Event& event : c.events) {
            Push(event);
        }
        window->PumpEvents();
        EXPECT_EQ(window->GetTextInput(text), c.status);
        EXPECT_EQ(text, c.text);
    }
    // Still the two events from before the loop: the prompt kept A and B for itself, unlike X
    // earlier.
    EXPECT_EQ(overlay.events.size(), 2u);
}

// A prompt its caller gave up on: one never shown ends at once, an open one at the next pump;
// a prompt asked for after the cancel is not cancelled by it.
TEST_F(WindowSdlTest, CancelledPromptLeavesTheScreen) {
    Open();
    struct Case {
        const char* name;
        bool pump_before;   // the prompt was shown before the cancel
        bool begin_after;   // a new prompt is asked for after the cancel
        // Read between the cancel and the next pump; status is read after that pump.
        int32_t status_at_once;
        int32_t status;
        std::vector<std::string> prompts;
    };
    // A shown prompt still reads 0 right after the cancel, because the pump does the closing. In
    // the last case the new prompt takes over the open one, so two opens are recorded with no
    // close between them.
    const Case cases[] = {
        {"never shown", false, false, 2, 2, {}},
        {"shown", true, false, 0, 2, {"open|T|ab", "closed|T|ab"}},
        {"shown, then asked again", true, true, 0, 0, {"open|T|ab", "open|U|cd"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        overlay.prompts.clear();
        window->BeginTextInput("ab", "T");
        if (c.pump_before) {
            window->PumpEvents();
        }
        window->CancelTextInput();
        std::string text;
        EXPECT_EQ(window->GetTextInput(text), c.status_at_once);
        if (c.begin_after) {
            window->BeginTextInput("cd", "U");
        }
        window->PumpEvents();
        EXPECT_EQ(window->GetTextInput(text), c.status);
        EXPECT_EQ(overlay.prompts, c.prompts);
        // The last case ends with "U" open. Closing it here gives each case, and the check after
        // the loop, a start with no prompt; the clear at the top of the loop drops the record this
        // leaves.
        window->CancelTextInput();
        window->PumpEvents();
    }
    // Nothing open: nothing happens.
    overlay.prompts.clear();
    window->CancelTextInput();
    window->PumpEvents();
    EXPECT_TRUE(overlay.prompts.empty());
}

TEST_F(WindowSdlTest, CloseRequestEndsThePump) {
    Open();
    EXPECT_TRUE(window->PumpEvents());
    SDL_Event close{};
    close.type = SDL_WINDOWEVENT;
    close.window.event = SDL_WINDOWEVENT_CLOSE;
    // The zeroed event has window ID 0, which is no SDL window, so the real ID is filled in.
    close.window.windowID = SDL_GetWindowID(window->GetSdlWindow());
    Push(close);
    EXPECT_FALSE(window->PumpEvents());
    EXPECT_FALSE(window->IsOpen());
}

TEST_F(WindowSdlTest, ShowWaiterSleepsUntilThePumpPassThatAnswers) {
    Open();
    window->PumpEvents();
    TestSupport::CountedLooks counted;
    // A plain bool is enough: the waiter writes it and this thread reads it only after join.
    bool answered = false;
    std::thread waiter([&] {
        answered = window->WaitForPass(
            [&] {
                // Counting each evaluation of the condition is what tells a sleeping waiter from a
                // polling one.
                counted.Look();
                return window->shown.load();
            },
            std::chrono::seconds(5));
    });
    // Waits for the first look, which finds `shown` false. If the request came earlier, the waiter
    // could succeed at once and never sleep.
    ASSERT_TRUE(counted.WaitFor(1, std::chrono::seconds(5)));
    // A slow window thread: no pass for a while. A waiter that polls looks again meanwhile.
    EXPECT_FALSE(counted.WaitFor(2, TestSupport::kPollShowsWithin))
        << "the waiter looked again with no pump pass";
    window->RequestShow();
    window->PumpEvents();
    waiter.join();
    EXPECT_TRUE(answered);
    EXPECT_EQ(counted.Looks(), 2) << "one look at the start, one after the pass that answered";
}

TEST_F(WindowSdlTest, RequestsFromOtherThreadsWakeTheWaitingWindowThread) {
    Open();
    window->PumpEvents();
    struct Case {
        const char* name;
        std::function<void()> request;
    };
    const Case cases[] = {
        {"show", [&] { window->RequestShow(); }},
        {"text prompt", [&] { window->BeginTextInput("Player", "Name"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With a null pointer SDL_PollEvent only reports whether an event is pending; PumpEvents
        // removes it. An event left over here would end the wait below without any wake from the
        // request.
        while (SDL_PollEvent(nullptr) != 0) {
            window->PumpEvents();
        }
        // The request may run before or after the wait begins, and the wait has to answer true in
        // either order.
        std::jthread asker(c.request);
        // Without a wake the window thread would sleep the whole bound and answer false.
        EXPECT_TRUE(window->WaitForEvents(10'000));
        // Joined before the pump so that the request is complete when the pass handles it.
        asker.join();
        window->PumpEvents();
    }
    EXPECT_TRUE(window->shown);
    ASSERT_FALSE(overlay.prompts.empty()) << "the prompt opens at the pump after the wake";
    EXPECT_EQ(overlay.prompts.front(), "open|Name|Player");
}

TEST_F(WindowSdlTest, RefreshRateOfTheWindowsDisplay) {
    Open();
    // Without a window the primary display answers; the window is on it.
    EXPECT_GE(Frontend::DisplayRefreshHz(window->GetSdlWindow()), 0.0);
    EXPECT_EQ(Frontend::DisplayRefreshHz(nullptr), Frontend::DisplayRefreshHz(window->GetSdlWindow()));
    // The test expects false here: under Xvfb there is no real screen whose vblank could be waited
    // for.
    EXPECT_FALSE(Frontend::WaitVblank(window->GetSdlWindow()));
}

} // namespace
