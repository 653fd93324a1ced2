// The display-settings menu: each row's text, and what keys and buttons change, driven through
// the overlay's event handling as the window hands events over.
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/shim/overlay/settings_menu.h"
#include "tests/overlay/overlay_fixture.h"

namespace {

using namespace OverlayTest;
using Overlay::MenuRow;
using Overlay::MenuState;

// Checks the text and flags MenuRow::Build gives for a row, then sends SDL events to an open menu
// and reads the store back. The text tests hand a SettingsStore and a MenuState straight to Build,
// without an overlay. The input tests go through HandleEvent: aspect ratio and window size stay
// pending in the menu until more than a second passes or the menu closes, while the other rows
// write to the store at each press. Saving is separate from storing: rig.saves is expected to rise
// once at close, and only if something changed.
struct RowCase {
    const char* name;
    int32_t row;
    // Alters a default store and menu before the row is built. Whatever it leaves alone keeps its
    // default, such as aspect_ratio_at_start, which decides whether the restart note appears.
    std::function<void(SettingsStore&, MenuState&)> setup;
    const char* value;
    // Expected for both enabled and selectable, which have to agree in these cases.
    bool enabled = true;
    bool vblank_override = false;
    // Left at zero by the cases of other rows; each frame-rate case sets it.
    double refresh_hz = 0.0;
};

TEST(MenuRowText, ValuesByRow) {
    // The restart note compares the shown value with the one at start: aspect_ratio 0 alone gives
    // the note, and with aspect_ratio_at_start also 0 it goes away. For the frame rate, 144 on a
    // 59.94 Hz display reads as capped at 60, the rounded rate. The override note takes the place
    // of the cap note, and vsync off with tearing allowed removes the cap.
    const RowCase cases[] = {
        {"16:9 is the PS4's", 0, [](auto& s, auto&) { s.aspect_ratio = 2; }, "16:9  (PS4)"},
        {"pending aspect differs from the start", 0, [](auto&, auto& m) { m.pending_aspect = 3; },
         "21:9  (after restart)"},
        {"set aspect differs from the start", 0,
         [](auto& s, auto&) { s.aspect_ratio = 0; }, "4:3  (after restart)"},
        {"started at 4:3", 0,
         [](auto& s, auto&) { s.aspect_ratio = 0; s.aspect_ratio_at_start = 0; }, "4:3"},
        {"windowed", 1, [](auto& s, auto&) { s.display_mode = 0; }, "Windowed"},
        {"borderless", 1, [](auto& s, auto&) { s.display_mode = 1; }, "Borderless windowed"},
        {"fullscreen", 1, [](auto& s, auto&) { s.display_mode = 2; }, "Fullscreen"},
        {"window size", 2, [](auto& s, auto&) { s.display_mode = 0; }, "1920 x 1080  16:9"},
        {"pending window size", 2,
         [](auto& s, auto& m) { s.display_mode = 0; m.pending_size = {2560, 1080}; },
         "2560 x 1080  21:9"},
        {"window size outside windowed mode", 2, [](auto& s, auto&) { s.display_mode = 1; },
         "1920 x 1080  16:9", false},
        {"primary display", 3, [](auto&, auto&) {}, "Primary display"},
        {"second monitor", 3,
         [](auto& s, auto&) {
             // Indices and names are parallel lists. The label counts from one, so monitor 1 reads
             // as 2.
             s.monitor_indices = {0, 1};
             s.monitor_names = {"DELL U2720Q", "LG HDR"};
             s.monitor = 1;
         },
         "2: LG HDR"},
        {"monitor not listed", 3,
         [](auto& s, auto&) {
             // Monitor 4 is missing from the list, so the row falls back to the primary display
             // and not to the nearest entry.
             s.monitor_indices = {0};
             s.monitor_names = {"A"};
             s.monitor = 4;
         },
         "Primary display"},
        {"vsync on", 4, [](auto& s, auto&) { s.vsync = true; s.tearing = true; }, "On"},
        {"vsync off", 4, [](auto& s, auto&) { s.vsync = false; }, "Off"},
        {"tearing", 4, [](auto& s, auto&) { s.vsync = false; s.tearing = true; },
         "Off, tearing allowed"},
        {"rate the display keeps", 5, [](auto& s, auto&) { s.frame_rate = 60; }, "60 FPS", true,
         false, 60.0},
        {"rate above the display", 5, [](auto& s, auto&) { s.frame_rate = 144; },
         "144 FPS  (display is 60 Hz: runs at 60)", true, false, 59.94},
        {"vblank override", 5, [](auto& s, auto&) { s.frame_rate = 144; },
         "144 FPS  (DUSKREND_VBLANK_HZ overrides)", true, true, 59.94},
        {"tearing lifts the cap", 5,
         [](auto& s, auto&) { s.frame_rate = 240; s.vsync = false; s.tearing = true; },
         "240 FPS", true, false, 60.0},
        {"1080p", 6, [](auto&, auto&) {}, "1080p"},
        {"4K after restart", 6, [](auto& s, auto&) { s.render_resolution = 3; },
         "4K (3840 x 2160)  (after restart)"},
        {"720p", 6,
         [](auto& s, auto&) { s.render_resolution = 0; s.render_resolution_at_start = 0; },
         "720p (1280 x 720)"},
        {"sharpening on", 7, [](auto&, auto&) {}, "On"},
        {"sharpening off", 7, [](auto& s, auto&) { s.sharpening = false; }, "Off"},
    };
    for (const RowCase& c : cases) {
        SettingsStore store;
        MenuState menu;
        c.setup(store, menu);
        const MenuRow row =
            MenuRow::Build(c.row, {store, menu, c.vblank_override, c.refresh_hz});
        EXPECT_EQ(row.value, c.value) << c.name;
        EXPECT_EQ(row.enabled, c.enabled) << c.name;
        EXPECT_EQ(row.selectable, c.enabled) << c.name;
    }
}

// The frame-rate row notes DUSKREND_VBLANK_HZ only when the variable's rate is in force: a value
// the pacing refuses (outside 1 to 1000), empty text or garbage leaves the frame rate in charge.
TEST(MenuRowText, TheVblankNoteOnlyWhenTheOverrideIsInForce) {
    const struct {
        const char* value;
        bool noted;
    } rows[] = {
        {nullptr, false}, {"", false},    {"garbage", false}, {"0", false},  {"-5", false},
        {"1001", false},  {"99999999999", false}, {"1", true}, {"120", true}, {"1000", true},
    };
    const char* const previous = std::getenv("DUSKREND_VBLANK_HZ");
    // Copied because setenv and unsetenv in the loop may invalidate the pointer from getenv.
    // Afterwards the pointer serves just to tell an unset variable from an empty one.
    const std::string kept = previous ? previous : "";
    for (const auto& row : rows) {
        // A null value cannot be used as trace text, so the unset case gets a word of its own.
        SCOPED_TRACE(row.value ? row.value : "unset");
        if (row.value) {
            setenv("DUSKREND_VBLANK_HZ", row.value, 1);
        } else {
            unsetenv("DUSKREND_VBLANK_HZ");
        }
        // Read again in each round, after the variable has been changed.
        const Overlay::Environment env = Overlay::Environment::FromProcess();
        SettingsStore store;
        store.frame_rate = 60;
        MenuState menu;
        // 60 FPS on a 60 Hz display gives no cap note, so the override note is the one thing that
        // can change the text.
        const MenuRow rate = MenuRow::Build(5, {store, menu, env.vblank_hz_override, 60.0});
        EXPECT_EQ(rate.value, row.noted ? "60 FPS  (DUSKREND_VBLANK_HZ overrides)" : "60 FPS");
    }
    // Puts the variable back for later tests in the same process. One that was set but empty
    // becomes empty again, not unset.
    if (previous) {
        setenv("DUSKREND_VBLANK_HZ", kept.c_str(), 1);
    } else {
        unsetenv("DUSKREND_VBLANK_HZ");
    }
}

TEST(MenuRowText, OutOfRangeRowsAreEmptyAndSelectable) {
    SettingsStore store;
    MenuState menu;
    // One below the first row, one past the last row, 7, and one far outside.
    for (const int32_t index : {-1, 8, 100}) {
        const MenuRow row = MenuRow::Build(index, {store, menu});
        EXPECT_STREQ(row.label, "");
        EXPECT_TRUE(row.value.empty());
        EXPECT_TRUE(row.selectable);
    }
}

TEST(MenuRowText, WindowModeHelpNamesTheFullscreenSize) {
    SettingsStore store;
    MenuState menu;
    const std::string base =
        "Windowed, a borderless window covering the screen, or exclusive fullscreen.";
    store.display_mode = 0;
    EXPECT_EQ(MenuRow::Build(1, {store, menu}).help, base);

    store.display_mode = 1;
    // The 21:9 picture on a 3840 wide screen: 3840 * 9 / 21 is about 1645.7, so 1646 lines. In
    // borderless mode the help quotes this size while no aspect ratio is pending.
    store.picture_size = {3840, 1646};
    store.desktop_size = {3840, 2160};
    EXPECT_EQ(MenuRow::Build(1, {store, menu}).help,
              base + " Fullscreen picks its size from the screen and the aspect ratio, now 3840 x "
                     "1646, with black bars when the screen is of another shape.");
    // A pending aspect ratio: what it will give, not the applied picture.
    menu.pending_aspect = 0;
    // 4:3 on a 3840 x 2160 screen is limited by the height: 2160 * 4 / 3 = 2880. The comma in the
    // search text ends the number, so a longer height does not match.
    EXPECT_NE(MenuRow::Build(1, {store, menu}).help.find("now 2880 x 2160,"), std::string::npos);
    // Fullscreen takes the largest mode of the shape.
    store.display_mode = 2;
    // Both modes are 4:3, the aspect ratio still pending from above. The larger one is named and
    // no longer the 2880 x 2160 worked out from the desktop.
    store.display_modes = {{1600, 1200}, {1024, 768}};
    EXPECT_NE(MenuRow::Build(1, {store, menu}).help.find("now 1600 x 1200,"), std::string::npos);
}

class MenuInput : public ::testing::Test {
protected:
    void SetUp() override {
        rig.overlay->InitWithoutRendererForTesting();
        // Windowed mode makes the window size row selectable; in the other modes navigation skips
        // it.
        rig.store.display_mode = 0;
        // Index 2 is 16:9 and index 3 is 21:9. Sizes run from largest to smallest, an order that
        // the stepping and tie tests rely on.
        rig.store.sizes_by_aspect[2] = {{3840, 2160}, {2560, 1440}, {1920, 1080}, {1280, 720}};
        rig.store.sizes_by_aspect[3] = {{3440, 1440}, {2560, 1080}, {1720, 720}};
        ASSERT_TRUE(Send(KeyDown(SDLK_F10)));
        ASSERT_TRUE(rig.overlay->IsDisplaySettingsOpen());
    }

    // Returns whether the overlay consumed the event.
    bool Send(const SDL_Event& event) { return rig.overlay->HandleEvent(event); }
    // The menu is already open in this fixture, so this moves the selection.
    void GoToRow(int32_t row) { rig.overlay->OpenDisplaySettingsAt(row); }
    // The row as drawn once no value is pending.
    std::string Value(int32_t row) { return MenuRow::Build(row, {rig.store, {}}).value; }
    SettingsSize Output() {
        return {static_cast<int32_t>(rig.store.output_width.load()),
                static_cast<int32_t>(rig.store.output_height.load())};
    }

    OverlayRig rig;
};

TEST_F(MenuInput, EventsOfEveryKindWhileOpen) {
    struct Case {
        const char* name;
        SDL_Event event;
        bool consumed;
        int32_t row_after;
        bool open_after;
    };
    // Each case starts on row 0 of rows 0 to 7, so one step up wraps to 7. Keys and buttons are
    // consumed even when the menu has no use for them, and mouse motion passes through. A repeated
    // key may move the selection but does not close the menu.
    const Case cases[] = {
        {"down", KeyDown(SDLK_DOWN), true, 1, true},
        {"s", KeyDown(SDLK_s), true, 1, true},
        {"up wraps", KeyDown(SDLK_UP), true, 7, true},
        {"w wraps", KeyDown(SDLK_w), true, 7, true},
        {"d-pad down", ButtonDown(SDL_CONTROLLER_BUTTON_DPAD_DOWN), true, 1, true},
        {"d-pad up", ButtonDown(SDL_CONTROLLER_BUTTON_DPAD_UP), true, 7, true},
        {"unused key", KeyDown(SDLK_q), true, 0, true},
        {"unused button", ButtonDown(SDL_CONTROLLER_BUTTON_X), true, 0, true},
        {"key up", KeyUp(SDLK_DOWN), true, 0, true},
        {"button up", ButtonUp(SDL_CONTROLLER_BUTTON_A), true, 0, true},
        {"mouse", MouseMotion(), false, 0, true},
        {"repeated down moves", KeyDown(SDLK_DOWN, KMOD_NONE, true), true, 1, true},
        {"repeated escape stays", KeyDown(SDLK_ESCAPE, KMOD_NONE, true), true, 0, true},
        {"escape", KeyDown(SDLK_ESCAPE), true, 0, false},
        {"backspace", KeyDown(SDLK_BACKSPACE), true, 0, false},
        {"F10", KeyDown(SDLK_F10), true, 0, false},
        {"east", ButtonDown(SDL_CONTROLLER_BUTTON_B), true, 0, false},
        {"start", ButtonDown(SDL_CONTROLLER_BUTTON_START), true, 0, false},
        {"back", ButtonDown(SDL_CONTROLLER_BUTTON_BACK), true, 0, false},
    };
    for (const Case& c : cases) {
        // A new rig for each case, since several events close the menu and others move the row.
        OverlayRig fresh;
        fresh.overlay->InitWithoutRendererForTesting();
        fresh.store.display_mode = 0;
        fresh.overlay->OpenDisplaySettings();
        EXPECT_EQ(fresh.overlay->HandleEvent(c.event), c.consumed) << c.name;
        EXPECT_EQ(fresh.overlay->MenuRowIndex(), c.row_after) << c.name;
        EXPECT_EQ(fresh.overlay->IsDisplaySettingsOpen(), c.open_after) << c.name;
        EXPECT_EQ(fresh.saves, 0) << c.name << ": nothing changed, nothing saved";
    }
}

TEST_F(MenuInput, WindowSizeRowIsSkippedOutsideWindowedMode) {
    // Changed in the store while the menu is open: each press must look at the current mode, not
    // at the one the menu opened with.
    rig.store.display_mode = 1;
    GoToRow(1);
    Send(KeyDown(SDLK_DOWN));
    EXPECT_EQ(rig.overlay->MenuRowIndex(), 3);
    Send(KeyDown(SDLK_UP));
    EXPECT_EQ(rig.overlay->MenuRowIndex(), 1);
    rig.store.display_mode = 0;
    Send(KeyDown(SDLK_DOWN));
    EXPECT_EQ(rig.overlay->MenuRowIndex(), 2);
}

TEST_F(MenuInput, AspectCycleAndItsRestartNote) {
    // Starts from 16:9 and goes once round all five ratios. The last has no restart note because
    // it is the ratio from the start.
    const char* expected[] = {"21:9  (after restart)", "32:9  (after restart)",
                              "4:3  (after restart)", "16:10  (after restart)", "16:9  (PS4)"};
    for (const char* value : expected) {
        Send(KeyDown(SDLK_RIGHT));
        // Stored after a second: then the row shows it as set.
        rig.now += 1001;
        rig.overlay->AdvanceWithoutDrawing();
        // Value builds the row with an empty MenuState, so a change still pending in the overlay
        // would not show here.
        EXPECT_EQ(Value(0), value);
    }
    // Five values were stored without a save; closing the menu writes them all with one.
    EXPECT_EQ(rig.saves, 0);
    Send(KeyDown(SDLK_ESCAPE));
    EXPECT_EQ(rig.saves, 1);
}

TEST_F(MenuInput, PendingValuesAreStoredAfterASecondOrAtClose) {
    Send(KeyDown(SDLK_RIGHT));  // 16:9 -> 21:9, nearest height to 1080: 2560 x 1080
    // Exactly 1000 ms is not enough. The extra millisecond below crosses the limit, and the aspect
    // ratio and its window size are then stored together.
    rig.now += 1000;
    rig.overlay->AdvanceWithoutDrawing();
    EXPECT_EQ(rig.store.aspect_ratio.load(), 2) << "not before more than a second";
    rig.now += 1;
    rig.overlay->AdvanceWithoutDrawing();
    EXPECT_EQ(rig.store.aspect_ratio.load(), 3);
    EXPECT_EQ(Output(), (SettingsSize{2560, 1080}));
    EXPECT_EQ(rig.saves, 0);

    // Changed and closed within the second: both stored at once, one save.
    Send(KeyDown(SDLK_LEFT));
    // Closing stores the pending values without waiting for the clock.
    Send(KeyDown(SDLK_ESCAPE));
    EXPECT_EQ(rig.store.aspect_ratio.load(), 2);
    EXPECT_EQ(Output(), (SettingsSize{1920, 1080}));
    EXPECT_EQ(rig.saves, 1);
}

TEST_F(MenuInput, AspectChangeTakesTheNearestHeightFirstOnTies) {
    rig.store.output_width = 1600;
    rig.store.output_height = 900;
    rig.store.sizes_by_aspect[3] = {{2800, 1200}, {1400, 600}};  // both 300 lines away
    Send(KeyDown(SDLK_RIGHT));
    Send(KeyDown(SDLK_ESCAPE));
    // |1200 - 900| and |600 - 900| are both 300, so the earlier entry in the list is kept.
    EXPECT_EQ(Output(), (SettingsSize{2800, 1200}));
}

TEST_F(MenuInput, AspectWithoutSizesLeavesTheWindowSize) {
    // With no sizes for 21:9 the aspect ratio still changes, but there is no window size to pick
    // and the old one stays.
    rig.store.sizes_by_aspect[3].clear();
    Send(KeyDown(SDLK_RIGHT));
    Send(KeyDown(SDLK_ESCAPE));
    EXPECT_EQ(rig.store.aspect_ratio.load(), 3);
    EXPECT_EQ(Output(), (SettingsSize{1920, 1080}));
}

TEST_F(MenuInput, WindowSizeStepsAndStopsAtTheEnds) {
    GoToRow(2);
    // Right steps towards larger sizes, the front of the list. The third press is already at the
    // end and stays there instead of wrapping.
    const SettingsSize larger[] = {{2560, 1440}, {3840, 2160}, {3840, 2160}};
    for (const SettingsSize& size : larger) {
        Send(KeyDown(SDLK_RIGHT));
        rig.now += 1001;
        rig.overlay->AdvanceWithoutDrawing();
        EXPECT_EQ(Output(), size);
    }
    // The clock stands still, so each press must step from the pending size, not the stored one:
    // 2560, 1920, 1280 wide, then two presses at the end.
    for (int i = 0; i < 5; ++i) {
        Send(KeyDown(SDLK_a));
    }
    Send(KeyDown(SDLK_ESCAPE));
    EXPECT_EQ(Output(), (SettingsSize{1280, 720}));
    EXPECT_EQ(rig.saves, 1);
}

TEST_F(MenuInput, WindowSizeNotInTheListStepsFromTheNextSmaller) {
    // 1600 x 900 lies between two listed sizes. Stepping counts from 1280 x 720, so one press to
    // the right gives 1920 x 1080.
    rig.store.output_width = 1600;
    rig.store.output_height = 900;
    GoToRow(2);
    Send(KeyDown(SDLK_RIGHT));
    Send(KeyDown(SDLK_ESCAPE));
    EXPECT_EQ(Output(), (SettingsSize{1920, 1080}));
}

TEST_F(MenuInput, RefusedWindowSizeChangeIsNotSaved) {
    rig.store.display_mode = 1;
    GoToRow(2);  // only the pad module can put the selection here outside windowed mode
    Send(KeyDown(SDLK_RIGHT));
    // The first press was refused for the window mode. This one is in windowed mode but finds an
    // empty list, the second ground for refusal. Neither counts as a change, so closing does not
    // save.
    rig.store.display_mode = 0;
    rig.store.sizes_by_aspect[2].clear();
    Send(KeyDown(SDLK_RIGHT));
    Send(KeyDown(SDLK_ESCAPE));
    EXPECT_EQ(Output(), (SettingsSize{1920, 1080}));
    EXPECT_EQ(rig.saves, 0);
}

TEST_F(MenuInput, CyclesOfTheImmediateRows) {
    struct Case {
        const char* name;
        int32_t row;
        std::function<void(SettingsStore&)> setup;
        SDL_Event event;
        std::vector<std::string> values;  // after each press
    };
    // From the unlisted 75 FPS a press does not go to the nearest rate: forward gives 60 and then
    // 90, back gives 240 and then 180. Vsync steps through three states made of two flags. The
    // monitor rows go round the primary display and both monitors.
    const Case cases[] = {
        {"window mode", 1, [](auto& s) { s.display_mode = 0; }, KeyDown(SDLK_RIGHT),
         {"Borderless windowed", "Fullscreen", "Windowed"}},
        {"window mode back", 1, [](auto& s) { s.display_mode = 0; },
         ButtonDown(SDL_CONTROLLER_BUTTON_DPAD_LEFT),
         {"Fullscreen", "Borderless windowed", "Windowed"}},
        {"two monitors", 3,
         [](auto& s) {
             s.monitor_indices = {0, 1};
             s.monitor_names = {"Left", "Right"};
         },
         KeyDown(SDLK_RETURN), {"1: Left", "2: Right", "Primary display"}},
        {"two monitors back", 3,
         [](auto& s) {
             s.monitor_indices = {0, 1};
             s.monitor_names = {"Left", "Right"};
         },
         KeyDown(SDLK_LEFT), {"2: Right", "1: Left", "Primary display"}},
        {"vsync", 4, [](auto&) {}, ButtonDown(SDL_CONTROLLER_BUTTON_A),
         {"Off", "Off, tearing allowed", "On"}},
        {"max fps up from an unlisted rate", 5, [](auto& s) { s.frame_rate = 75; },
         KeyDown(SDLK_SPACE), {"60 FPS", "90 FPS"}},
        {"max fps down from an unlisted rate", 5, [](auto& s) { s.frame_rate = 75; },
         KeyDown(SDLK_LEFT), {"240 FPS", "180 FPS"}},
        {"render resolution", 6, [](auto&) {}, KeyDown(SDLK_KP_ENTER),
         {"1440p (2560 x 1440)  (after restart)", "4K (3840 x 2160)  (after restart)",
          "720p (1280 x 720)  (after restart)", "1080p"}},
        {"sharpening either way", 7, [](auto&) {}, KeyDown(SDLK_LEFT), {"Off", "On"}},
        {"sharpening d", 7, [](auto&) {}, KeyDown(SDLK_d), {"Off", "On"}},
    };
    for (const Case& c : cases) {
        OverlayRig fresh;
        fresh.overlay->InitWithoutRendererForTesting();
        c.setup(fresh.store);
        fresh.overlay->OpenDisplaySettingsAt(c.row);
        // Stays empty, so the text comes from the store alone. The clock does not move either, so
        // each value must be stored by the press itself.
        Overlay::MenuState view;
        for (const std::string& value : c.values) {
            EXPECT_TRUE(fresh.overlay->HandleEvent(c.event)) << c.name;
            EXPECT_EQ(MenuRow::Build(c.row, {fresh.store, view}).value, value) << c.name;
        }
        fresh.overlay->HandleEvent(KeyDown(SDLK_ESCAPE));
        // One save covers several presses, even where they lead back to the starting value, as in
        // the window mode cases.
        EXPECT_EQ(fresh.saves, 1) << c.name << ": one save at close";
        EXPECT_FALSE(fresh.overlay->IsDisplaySettingsOpen());
    }
}

TEST_F(MenuInput, PadModuleOpensAtAClampedRow) {
    // The fixture opened the menu, so it is closed first to test opening at a given row. 12 is
    // clamped to the last row, 7, and -3 to row 0.
    Send(KeyDown(SDLK_ESCAPE));
    rig.overlay->OpenDisplaySettingsAt(12);
    EXPECT_EQ(rig.overlay->MenuRowIndex(), 7);
    rig.overlay->OpenDisplaySettingsAt(-3);
    EXPECT_EQ(rig.overlay->MenuRowIndex(), 0);
    rig.overlay->OpenDisplaySettingsAt(5);
    rig.overlay->OpenDisplaySettings();  // already open: the row stays
    EXPECT_EQ(rig.overlay->MenuRowIndex(), 5);
}

} // namespace
