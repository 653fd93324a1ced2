// The overlay's event handling for each surface: the choice list, the exit prompt and nothing
// open (the menu's own cases are in settings_menu_test.cpp).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/gpu_services/gpu_services.h"
#include "tests/overlay/overlay_fixture.h"

namespace {

using namespace OverlayTest;

// The rig builds the overlay without initialising it, so F10, which opens the menu in the cases
// below, must be passed over here.
TEST(OverlayInput, NothingIsConsumedBeforeInit) {
    OverlayRig rig;
    EXPECT_FALSE(rig.overlay->HandleEvent(KeyDown(SDLK_F10)));
    EXPECT_FALSE(rig.overlay->IsDisplaySettingsOpen());
    EXPECT_FALSE(rig.overlay->HasContent());
}

// One row sends its events to a fresh overlay; held lists the pad and button pairs already down
// when they arrive.
struct IdleCase {
    const char* name;
    std::vector<SDL_Event> events;
    bool text_prompt;
    bool consumed;  // of the last event
    bool menu, exit;
    std::set<std::pair<int32_t, int32_t>> held = {};
};

// With nothing open, a key press acts only if it is fresh, not a repeat, and no text prompt is up.
// Select+Start needs both buttons on the same pad, in either order, and still works under a text
// prompt, where the function keys are left alone.
TEST(OverlayInput, NothingOpen) {
    const int32_t kBack = SDL_CONTROLLER_BUTTON_BACK;
    const int32_t kStart = SDL_CONTROLLER_BUTTON_START;
    const IdleCase cases[] = {
        {"F10 opens the menu", {KeyDown(SDLK_F10)}, false, true, true, false},
        {"F10 repeat", {KeyDown(SDLK_F10, KMOD_NONE, true)}, false, false, false, false},
        {"F10 under a text prompt", {KeyDown(SDLK_F10)}, true, false, false, false},
        {"F4 asks to exit", {KeyDown(SDLK_F4)}, false, true, false, true},
        {"Alt+F4 is the window's", {KeyDown(SDLK_F4, KMOD_LALT)}, false, false, false, false},
        {"right Alt+F4 too", {KeyDown(SDLK_F4, KMOD_RALT)}, false, false, false, false},
        {"F4 under a text prompt", {KeyDown(SDLK_F4)}, true, false, false, false},
        {"F9 under a text prompt", {KeyDown(SDLK_F9)}, true, false, false, false},
        {"other keys", {KeyDown(SDLK_RETURN)}, false, false, false, false},
        {"key up", {KeyUp(SDLK_F10)}, false, false, false, false},
        {"Start alone", {ButtonDown(SDL_CONTROLLER_BUTTON_START)}, false, false, false, false},
        {"Select then Start on one pad", {ButtonDown(SDL_CONTROLLER_BUTTON_START, 3)}, false,
         true, false, true, {{3, kBack}}},
        {"Start then Select on one pad", {ButtonDown(SDL_CONTROLLER_BUTTON_BACK, 3)}, false, true,
         false, true, {{3, kStart}}},
        {"Select and Start on two pads", {ButtonDown(SDL_CONTROLLER_BUTTON_START, 3)}, false,
         false, false, false, {{4, kBack}}},
        {"Select+Start under a text prompt", {ButtonDown(SDL_CONTROLLER_BUTTON_START, 3)}, true,
         true, false, true, {{3, kBack}}},
        {"south", {ButtonDown(SDL_CONTROLLER_BUTTON_A)}, false, false, false, false},
    };
    for (const IdleCase& c : cases) {
        OverlayRig rig;
        // The button sent in the event is not listed as held. For Start on pad 3 with {3, Back}
        // held, the overlay must combine the event with the held state.
        rig.held = c.held;
        // Sets up the input side without a renderer, so these cases need no Vulkan device.
        rig.overlay->InitWithoutRendererForTesting();
        rig.overlay->SetTextPrompt(c.text_prompt, "Name", "Player");
        bool consumed = false;
        for (const SDL_Event& event : c.events) {
            // Overwritten on each pass, so the last event's answer is the one compared.
            consumed = rig.overlay->HandleEvent(event);
        }
        EXPECT_EQ(consumed, c.consumed) << c.name;
        EXPECT_EQ(rig.overlay->IsDisplaySettingsOpen(), c.menu) << c.name;
        if (c.exit) {
            // The prompt opens on "No": Enter answers it without quitting.
            EXPECT_EQ(rig.overlay->ExitSelection(), 0) << c.name;
        }
        // A text prompt counts as modal by itself. In rows with no menu, exit or text prompt, this
        // also proves that no exit prompt opened.
        EXPECT_EQ(rig.overlay->IsModalOpen(), c.menu || c.exit || c.text_prompt) << c.name;
    }
}

// Sharpening starts on, so the first press turns it off. Each accepted press saves once and
// replaces the notice.
TEST(OverlayInput, F9SwitchesSharpeningWithANoticeAndASave) {
    OverlayRig rig;
    rig.overlay->InitWithoutRendererForTesting();
    EXPECT_TRUE(rig.overlay->HandleEvent(KeyDown(SDLK_F9)));
    EXPECT_FALSE(rig.store.sharpening.load());
    EXPECT_EQ(rig.overlay->NoticeText(), "Sharpening: Off");
    EXPECT_EQ(rig.saves, 1);
    EXPECT_TRUE(rig.overlay->HandleEvent(KeyDown(SDLK_F9)));
    EXPECT_EQ(rig.overlay->NoticeText(), "Sharpening: On");
    // The notice lasts 1500 ms from the press: still shown at 1499, gone at exactly 1500.
    rig.now += 1499;
    EXPECT_EQ(rig.overlay->NoticeText(), "Sharpening: On");
    rig.now += 1;
    EXPECT_EQ(rig.overlay->NoticeText(), "");
    // A held key must not flip the setting again, and the save count of 2 confirms that it did
    // not.
    EXPECT_FALSE(rig.overlay->HandleEvent(KeyDown(SDLK_F9, KMOD_NONE, true)));
    EXPECT_EQ(rig.saves, 2);

    // While pad input is being recorded F9 belongs to the recorder.
    OverlayRig recording{false, true};
    recording.overlay->InitWithoutRendererForTesting();
    EXPECT_FALSE(recording.overlay->HandleEvent(KeyDown(SDLK_F9)));
    // Still at its starting value, so the key was not merely reported as unconsumed but had no
    // effect.
    EXPECT_TRUE(recording.store.sharpening.load());
}

// Requests are counted, not merged: two presses give two. The key repeat adds none, and neither
// does a press under a text prompt.
TEST(OverlayInput, F12AsksTheNextPresentForAScreenshot) {
    OverlayRig rig;
    rig.overlay->InitWithoutRendererForTesting();
    // The count lives outside the rig, so one left by an earlier test in the same process is
    // drained first.
    duskrend_gpu_take_flag_count();
    EXPECT_TRUE(rig.overlay->HandleEvent(KeyDown(SDLK_F12)));
    EXPECT_TRUE(rig.overlay->HandleEvent(KeyDown(SDLK_F12)));
    EXPECT_FALSE(rig.overlay->HandleEvent(KeyDown(SDLK_F12, KMOD_NONE, true)));
    EXPECT_EQ(duskrend_gpu_take_flag_count(), 2u);
    // Taking the count also clears it, so the second read gives 0.
    EXPECT_EQ(duskrend_gpu_take_flag_count(), 0u);
    rig.overlay->SetTextPrompt(true, "Name", "Player");
    EXPECT_FALSE(rig.overlay->HandleEvent(KeyDown(SDLK_F12)));
    EXPECT_EQ(duskrend_gpu_take_flag_count(), 0u);
}

// The selection is 0 for No and 1 for Yes, and quits is how often the overlay asked the program to
// close.
struct ExitCase {
    const char* name;
    std::vector<SDL_Event> events;
    bool open_after;
    int32_t selection_after;
    int quits;
};

// The selection stops at both ends instead of wrapping, and up or left means No while down or
// right means Yes. Moves accept key repeats but an answer needs a fresh press, so an Enter held
// down cannot confirm. Cancelling leaves the selection where it was: Down then Escape ends with
// selection 1 but 0 quits, so the quit count tells the real answer.
TEST(OverlayInput, ExitPrompt) {
    const ExitCase cases[] = {
        {"up from No stays", {KeyDown(SDLK_UP)}, true, 0, 0},
        {"down to Yes", {KeyDown(SDLK_DOWN)}, true, 1, 0},
        {"down twice stays on Yes", {KeyDown(SDLK_s), KeyDown(SDLK_RIGHT)}, true, 1, 0},
        {"back to No", {KeyDown(SDLK_d), KeyDown(SDLK_a)}, true, 0, 0},
        {"moves repeat", {KeyDown(SDLK_DOWN, KMOD_NONE, true)}, true, 1, 0},
        {"Enter on No", {KeyDown(SDLK_RETURN)}, false, 0, 0},
        {"Enter on Yes quits", {KeyDown(SDLK_DOWN), KeyDown(SDLK_RETURN)}, false, 1, 1},
        {"repeated Enter does not answer", {KeyDown(SDLK_DOWN), KeyDown(SDLK_RETURN, 0, true)},
         true, 1, 0},
        {"Space on Yes", {KeyDown(SDLK_DOWN), KeyDown(SDLK_SPACE)}, false, 1, 1},
        {"keypad Enter on Yes", {KeyDown(SDLK_DOWN), KeyDown(SDLK_KP_ENTER)}, false, 1, 1},
        {"Escape answers No", {KeyDown(SDLK_DOWN), KeyDown(SDLK_ESCAPE)}, false, 1, 0},
        {"F4 answers No", {KeyDown(SDLK_DOWN), KeyDown(SDLK_F4)}, false, 1, 0},
        {"Backspace answers No", {KeyDown(SDLK_DOWN), KeyDown(SDLK_BACKSPACE)}, false, 1, 0},
        {"d-pad right then south", {ButtonDown(SDL_CONTROLLER_BUTTON_DPAD_RIGHT),
                                    ButtonDown(SDL_CONTROLLER_BUTTON_A)}, false, 1, 1},
        {"d-pad down then up", {ButtonDown(SDL_CONTROLLER_BUTTON_DPAD_DOWN),
                                ButtonDown(SDL_CONTROLLER_BUTTON_DPAD_UP)}, true, 0, 0},
        {"d-pad left", {ButtonDown(SDL_CONTROLLER_BUTTON_DPAD_LEFT)}, true, 0, 0},
        {"east answers No", {ButtonDown(SDL_CONTROLLER_BUTTON_DPAD_DOWN),
                             ButtonDown(SDL_CONTROLLER_BUTTON_B)}, false, 1, 0},
        {"Start answers No", {ButtonDown(SDL_CONTROLLER_BUTTON_DPAD_DOWN),
                              ButtonDown(SDL_CONTROLLER_BUTTON_START)}, false, 1, 0},
    };
    for (const ExitCase& c : cases) {
        OverlayRig rig;
        rig.overlay->InitWithoutRendererForTesting();
        // Opened directly, so the rows hold just the events sent to the open prompt.
        rig.overlay->OpenExitPrompt();
        for (const SDL_Event& event : c.events) {
            // Each event must be consumed, including moves that change nothing and the press that
            // closes the prompt.
            EXPECT_TRUE(rig.overlay->HandleEvent(event)) << c.name;
        }
        EXPECT_EQ(rig.overlay->IsModalOpen(), c.open_after) << c.name;
        EXPECT_EQ(rig.overlay->ExitSelection(), c.selection_after) << c.name;
        EXPECT_EQ(rig.quits, c.quits) << c.name;
    }
}

// Compares the whole output, so the move to Yes between the two lines must print nothing.
TEST(OverlayInput, ExitLinesOnStandardOutput) {
    OverlayRig rig;
    // Select is already down on pad 2, so the Start press below completes the pair.
    rig.held = {{2, SDL_CONTROLLER_BUTTON_BACK}};
    rig.overlay->InitWithoutRendererForTesting();
    // Capturing starts after initialisation, so anything printed there stays out of the
    // comparison.
    testing::internal::CaptureStdout();
    rig.overlay->HandleEvent(ButtonDown(SDL_CONTROLLER_BUTTON_START, 2));
    rig.overlay->HandleEvent(KeyDown(SDLK_DOWN));
    rig.overlay->HandleEvent(KeyDown(SDLK_RETURN));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Overlay: Select+Start; asking whether to close the game\n"
              "Overlay: exit confirmed; closing the game\n");
    EXPECT_EQ(rig.quits, 1);
}

// The open prompt swallows keys and buttons it has no use for, releases included, so they do not
// reach the game behind it. Mouse motion still passes through.
TEST(OverlayInput, ExitPromptConsumesEveryPressAndReleaseOnly) {
    OverlayRig rig;
    rig.overlay->InitWithoutRendererForTesting();
    rig.overlay->OpenExitPrompt();
    EXPECT_TRUE(rig.overlay->HandleEvent(KeyDown(SDLK_q)));
    EXPECT_TRUE(rig.overlay->HandleEvent(KeyUp(SDLK_q)));
    EXPECT_TRUE(rig.overlay->HandleEvent(ButtonUp(SDL_CONTROLLER_BUTTON_A)));
    EXPECT_FALSE(rig.overlay->HandleEvent(MouseMotion()));
    // A second request leaves the open prompt's selection alone.
    rig.overlay->HandleEvent(KeyDown(SDLK_DOWN));
    // If this reopened the prompt from the start, the selection would fall back to 0.
    rig.overlay->OpenExitPrompt();
    EXPECT_EQ(rig.overlay->ExitSelection(), 1);
}

// The result is -1 while the list is open, -2 when it was cancelled and otherwise the chosen
// index.
struct ChoiceCase {
    const char* name;
    int32_t labels;
    int32_t initial;
    std::vector<SDL_Event> events;
    int32_t selection_after;
    int32_t result;
};

// Unlike the exit prompt this list wraps: with 3 labels, up from 0 gives 2 and down from 2 gives
// 0. A starting index out of range becomes 0 and is not clamped to the nearest end, so 7 gives 0
// and not 2. An empty list still opens and takes keys, but choosing from it gives -2, as there is
// no index to return.
TEST(OverlayInput, ChoiceList) {
    const ChoiceCase cases[] = {
        {"initial index past the end starts at 0", 3, 7, {}, 0, -1},
        {"negative initial index", 3, -1, {}, 0, -1},
        {"initial index kept", 3, 2, {}, 2, -1},
        {"down", 3, 0, {KeyDown(SDLK_DOWN)}, 1, -1},
        {"up wraps", 3, 0, {KeyDown(SDLK_w)}, 2, -1},
        {"down wraps", 3, 2, {ButtonDown(SDL_CONTROLLER_BUTTON_DPAD_DOWN)}, 0, -1},
        {"repeats move", 3, 0, {KeyDown(SDLK_s, 0, true), KeyDown(SDLK_s, 0, true)}, 2, -1},
        {"Enter chooses", 3, 1, {KeyDown(SDLK_RETURN)}, 1, 1},
        {"Space chooses", 3, 0, {KeyDown(SDLK_DOWN), KeyDown(SDLK_SPACE)}, 1, 1},
        {"keypad Enter chooses", 3, 2, {KeyDown(SDLK_KP_ENTER)}, 2, 2},
        {"south chooses", 3, 0, {ButtonDown(SDL_CONTROLLER_BUTTON_DPAD_UP),
                                 ButtonDown(SDL_CONTROLLER_BUTTON_A)}, 2, 2},
        {"Escape cancels", 3, 1, {KeyDown(SDLK_ESCAPE)}, 1, -2},
        {"Backspace cancels", 3, 1, {KeyDown(SDLK_BACKSPACE)}, 1, -2},
        {"east cancels", 3, 1, {ButtonDown(SDL_CONTROLLER_BUTTON_B)}, 1, -2},
        {"no labels: no move, OK answers -2", 0, 0, {KeyDown(SDLK_DOWN), KeyDown(SDLK_RETURN)},
         0, -2},
    };
    for (const ChoiceCase& c : cases) {
        OverlayRig rig;
        rig.overlay->InitWithoutRendererForTesting();
        std::vector<std::string> labels;
        // The rows depend on the number of labels, not their text; a count of 0 leaves the list
        // empty.
        for (int32_t i = 0; i < c.labels; ++i) {
            labels.push_back("Save " + std::to_string(i));
        }
        rig.overlay->BeginChoice("Load", labels, {}, c.initial, "", {});
        // A newly opened list has no answer yet, whatever its starting index.
        EXPECT_EQ(rig.overlay->ChoiceResult(), -1) << c.name;
        for (const SDL_Event& event : c.events) {
            EXPECT_TRUE(rig.overlay->HandleEvent(event)) << c.name;
        }
        EXPECT_EQ(rig.overlay->ChoiceSelection(), c.selection_after) << c.name;
        EXPECT_EQ(rig.overlay->ChoiceResult(), c.result) << c.name;
        // The list stays modal exactly as long as its result is pending; choosing and cancelling
        // both close it.
        EXPECT_EQ(rig.overlay->IsModalOpen(), c.result == -1) << c.name;
    }
}

// All three surfaces are open at once, and opening one does not close another. Keys go to the
// front one alone, in the order list, menu, exit prompt.
TEST(OverlayInput, ChoiceListComesBeforeTheMenuAndTheExitPrompt) {
    OverlayRig rig;
    rig.overlay->InitWithoutRendererForTesting();
    rig.overlay->OpenDisplaySettings();
    rig.overlay->OpenExitPrompt();
    rig.overlay->BeginChoice("Save", {"New save", "Slot 1"}, {}, 0, "", {});
    EXPECT_TRUE(rig.overlay->HandleEvent(KeyDown(SDLK_DOWN)));
    EXPECT_TRUE(rig.overlay->HandleEvent(KeyUp(SDLK_DOWN)));
    EXPECT_FALSE(rig.overlay->HandleEvent(MouseMotion()));
    EXPECT_EQ(rig.overlay->ChoiceSelection(), 1);
    // Row 0 shows that the Down above moved the list and did not reach the menu behind it.
    EXPECT_EQ(rig.overlay->MenuRowIndex(), 0);
    EXPECT_TRUE(rig.overlay->HandleEvent(KeyDown(SDLK_RETURN)));
    // The answer can still be read after the list has closed.
    EXPECT_EQ(rig.overlay->ChoiceResult(), 1);
    // Then the menu takes the keys, and after it the exit prompt.
    EXPECT_TRUE(rig.overlay->HandleEvent(KeyDown(SDLK_DOWN)));
    EXPECT_EQ(rig.overlay->MenuRowIndex(), 1);
    // Escape closes the menu alone, so the next Down reaches the exit prompt and moves it from No
    // to Yes.
    EXPECT_TRUE(rig.overlay->HandleEvent(KeyDown(SDLK_ESCAPE)));
    EXPECT_TRUE(rig.overlay->HandleEvent(KeyDown(SDLK_DOWN)));
    EXPECT_EQ(rig.overlay->ExitSelection(), 1);
}

} // namespace
