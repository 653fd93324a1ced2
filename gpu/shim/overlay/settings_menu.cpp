/*
 * Turns the display settings into the text of the menu's rows, and key or button presses into new
 * settings. An event goes through MenuHandleEvent to MenuMove or MenuChange, and the next
 * MenuRow::Build shows the outcome, preferring a pending value to the stored one. Aspect ratio and
 * window size wait in MenuState until MenuCommitPending writes them, so closing has to commit
 * before it saves. The store's lists are read under its mutex, which these functions lock
 * themselves, so callers should not hold it already.
 */
#include "gpu/shim/overlay/settings_menu.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <SDL2/SDL_events.h>
#include <SDL2/SDL_gamecontroller.h>

#include "gpu/shim/overlay/display_shape.h"

namespace Overlay {

namespace {

// The position in this table is the row number. kHelp and the switches in MenuRow::Build and
// MenuChange use the same numbers, and MenuMove singles out row 2, so a reordered row must move in
// all of them.
constexpr const char* kLabels[kMenuRows] = {"Aspect ratio", "Window mode", "Windowed resolution",
                                            "Monitor",      "VSync",       "Max FPS",
                                            "Render resolution", "Sharpening"};

constexpr const char* kHelp[kMenuRows] = {
    "The picture's shape. 21:9 and 32:9 show more of the level to the sides, for ultrawide "
    "screens; the menus and HUD stay 16:9 in the middle. 4:3 and 16:10 show more above and "
    "below. A window takes sizes of this shape; fullscreen picks one from the screen. The game "
    "takes a new shape after a restart.",
    "Windowed, a borderless window covering the screen, or exclusive fullscreen.",
    "The window's size, among those of the aspect ratio that fit the screen.",
    "The display the game window is on.",
    "On waits for the monitor: no tearing, slightly more input delay. Off shows the newest frame "
    "at each refresh, still without tearing. Off, tearing allowed shows each frame at once: the "
    "least delay, and the only way past twice the refresh rate.",
    "The game's frame rate, at normal game speed: 30 is the PS4's. Applies at once. It is held "
    "to what the display refreshes at, and the PC must keep up with it: when it cannot, the game "
    "runs slower instead of skipping frames.",
    "The size the game renders at, filtered to the window. 1080p is the PS4's; 720p is lighter "
    "for weak GPUs and softer. 1440p and 4K are sharper and cost much more GPU (4K about three "
    "times 1080p). Best matched to the window: 1440p for a 1440p screen. Applies after a "
    "restart.",
    "AMD FSR 1 RCAS sharpening of the picture at the window's size: crisper edges and detail, "
    "without halos. Costs well under a millisecond a frame. Applies at once; F9 switches it over "
    "the game.",
};

constexpr const char* kDisplayModeTexts[3] = {"Windowed", "Borderless windowed", "Fullscreen"};
constexpr const char* kRenderResolutionTexts[4] = {"720p (1280 x 720)", "1080p",
                                                   "1440p (2560 x 1440)", "4K (3840 x 2160)"};

// Brings any value into 0 to count - 1, also when stepping below zero. C++ keeps the sign of the
// dividend in %, hence the second step: Wrap(-1, 8) gives -1, then 7, then 7. The count must be
// positive.
int32_t Wrap(int32_t value, int32_t count) {
    return ((value % count) + count) % count;
}

// A pending choice wins over the stored one. Wrapping keeps the result usable as an index into
// kAspectRatioNames even when the stored number is out of range.
int32_t CurrentAspect(const SettingsStore& store, const MenuState& menu) {
    const int32_t aspect = menu.pending_aspect >= 0 ? menu.pending_aspect : store.aspect_ratio.load();
    return Wrap(aspect, static_cast<int32_t>(kAspectRatioNames.size()));
}

SettingsSize OutputSize(const SettingsStore& store) {
    return {static_cast<int32_t>(store.output_width.load()),
            static_cast<int32_t>(store.output_height.load())};
}

// A width of 0 marks the pending size as unset, so the stored output size is used then.
SettingsSize CurrentSize(const SettingsStore& store, const MenuState& menu) {
    return menu.pending_size.width > 0 ? menu.pending_size : OutputSize(store);
}

std::string SizeText(SettingsSize size) {
    return std::to_string(size.width) + " x " + std::to_string(size.height);
}

bool Windowed(const SettingsStore& store) {
    return store.display_mode.load() == 0;
}

// The sizes of an aspect ratio, largest first.
std::vector<SettingsSize> SizesFor(SettingsStore& store, int32_t aspect) {
    std::vector<SettingsSize> sizes;
    {
        // The list is copied under the lock and sorted after its release, which leaves the store's
        // own order untouched and keeps the lock short.
        std::scoped_lock lock{store.mutex};
        sizes = store.sizes_by_aspect[aspect];
    }
    std::stable_sort(sizes.begin(), sizes.end(), [](SettingsSize a, SettingsSize b) {
        return a.width != b.width ? a.width > b.width : a.height > b.height;
    });
    return sizes;
}

// Looks the stored monitor up by its index value, not by its place in the list. People see numbers
// from 1, so index 0 is shown as "1: " and its name. An index that is not listed, such as -1,
// falls through to the primary display, and a missing name leaves the text after the colon empty.
std::string MonitorText(SettingsStore& store) {
    const int32_t monitor = store.monitor.load();
    std::scoped_lock lock{store.mutex};
    for (size_t i = 0; i < store.monitor_indices.size(); ++i) {
        if (static_cast<int32_t>(store.monitor_indices[i]) == monitor) {
            const std::string name = i < store.monitor_names.size() ? store.monitor_names[i] : "";
            return std::to_string(store.monitor_indices[i] + 1) + ": " + name;
        }
    }
    return "Primary display";
}

} // namespace

// Holds the store's mutex for the whole call, since the mode list and both sizes are read here.
// CurrentAspect takes no lock of its own, so calling it inside is fine. A pending aspect ratio
// bypasses the applied picture size because that size still belongs to the old shape.
SettingsSize MenuFullscreenSize(SettingsStore& store, const MenuState& menu) {
    std::scoped_lock lock{store.mutex};
    if (menu.pending_aspect < 0 && store.picture_size.width > 0) {
        return store.picture_size;
    }
    return Frontend::FullscreenPictureSize(store.display_mode.load(), CurrentAspect(store, menu),
                                           store.display_modes, store.desktop_size);
}

MenuRow MenuRow::Build(int32_t row, const MenuContext& context) {
    MenuRow result;
    if (row < 0 || row >= kMenuRows) {
        return result;
    }
    SettingsStore& store = context.store;
    const MenuState& menu = context.menu;
    result.label = kLabels[row];
    result.help = kHelp[row];
    switch (row) {
    case 0: {
        const int32_t aspect = CurrentAspect(store, menu);
        result.value = kAspectRatioNames[aspect];
        if (aspect == 2) {
            result.value += "  (PS4)";
        }
        // Compared with the value the game started with, not with the last stored one, so going
        // back to the starting shape removes the note.
        if (aspect != store.aspect_ratio_at_start) {
            result.value += "  (after restart)";
        }
        break;
    }
    case 1: {
        const int32_t mode = Wrap(store.display_mode.load(), 3);
        result.value = kDisplayModeTexts[mode];
        // Only the two fullscreen modes get the extra sentence; in windowed mode the size comes
        // from row 2 instead.
        if (mode != 0) {
            result.help += " Fullscreen picks its size from the screen and the aspect ratio, now " +
                           SizeText(MenuFullscreenSize(store, menu)) +
                           ", with black bars when the screen is of another shape.";
        }
        break;
    }
    case 2: {
        const SettingsSize size = CurrentSize(store, menu);
        result.value = SizeText(size) + "  " + Frontend::AspectName(size.width, size.height);
        // The window size means something only in windowed mode. MenuMove makes the same check to
        // step over this row, so the two must stay in agreement.
        result.enabled = result.selectable = Windowed(store);
        break;
    }
    case 3:
        result.value = MonitorText(store);
        break;
    case 4:
        result.value = store.vsync.load() ? "On" : (store.tearing.load() ? "Off, tearing allowed" : "Off");
        break;
    case 5: {
        const int32_t rate = store.frame_rate.load();
        result.value = std::to_string(rate) + " FPS";
        // The rate the game will really run at under the current sync settings; the chosen rate
        // stays in the store unchanged. The environment override is tested first, so its note
        // replaces the one about the display. Adding 0.5 before the cast rounds the refresh rate:
        // 59.94 becomes 60.44 and shows as 60 Hz.
        const int32_t effective =
            CapFrameRate(rate, store.vsync.load(), store.tearing.load(), context.refresh_hz);
        if (context.vblank_hz_override) {
            result.value += "  (DUSKREND_VBLANK_HZ overrides)";
        } else if (effective != rate) {
            result.value += "  (display is " +
                            std::to_string(static_cast<int32_t>(context.refresh_hz + 0.5)) +
                            " Hz: runs at " + std::to_string(effective) + ")";
        }
        break;
    }
    case 6: {
        const int32_t resolution = Wrap(store.render_resolution.load(), 4);
        result.value = kRenderResolutionTexts[resolution];
        if (resolution != store.render_resolution_at_start) {
            result.value += "  (after restart)";
        }
        break;
    }
    case 7:
        result.value = store.sharpening.load() ? "On" : "Off";
        break;
    }
    return result;
}

// Steps at least once and goes on past row 2 unless windowed. In fullscreen, moving down from row
// 1 lands on 2, is refused, and ends on 3; moving up from row 0 wraps to 7. The count of tries
// bounds the loop.
void MenuMove(MenuState& menu, SettingsStore& store, int32_t step) {
    for (int32_t tries = 0; tries < kMenuRows; ++tries) {
        menu.row = Wrap(menu.row + step, kMenuRows);
        if (menu.row != 2 || Windowed(store)) {
            return;
        }
    }
}

// Applies one step to the selected row. Branches that break reach the dirty flag at the end, while
// those that return early changed nothing and so cause no save.
void MenuChange(MenuState& menu, SettingsStore& store, int32_t step, int64_t now_ms) {
    switch (menu.row) {
    case 0: {
        const int32_t count = static_cast<int32_t>(kAspectRatioNames.size());
        const int32_t aspect = Wrap(CurrentAspect(store, menu) + step, count);
        // Read before the pending size is replaced below, so the new shape is matched to the
        // height the user sees now.
        const int32_t height = CurrentSize(store, menu).height;
        const std::vector<SettingsSize> sizes = [&] {
            std::scoped_lock lock{store.mutex};
            return store.sizes_by_aspect[aspect];
        }();
        // Picks the size whose height is closest to the current one. For a height of 1080 and
        // candidates 720, 1050 and 1200 the distances are 360, 30 and 120, so 1050 wins. On a tie
        // the earlier entry stays, because the comparison is strict.
        SettingsSize nearest{};
        for (const SettingsSize& size : sizes) {
            if (nearest.width == 0 ||
                std::abs(size.height - height) < std::abs(nearest.height - height)) {
                nearest = size;
            }
        }
        menu.pending_aspect = aspect;
        // With no sizes listed for this shape, nearest keeps width 0, which means no pending size;
        // a commit then changes the aspect ratio alone.
        menu.pending_size = nearest;
        menu.pending_since_ms = now_ms;
        break;
    }
    case 1:
        store.display_mode.store(Wrap(store.display_mode.load() + step, 3));
        break;
    case 2: {
        if (!Windowed(store)) {
            return;
        }
        const std::vector<SettingsSize> sizes = SizesFor(store, CurrentAspect(store, menu));
        if (sizes.empty()) {
            return;
        }
        const int32_t n = static_cast<int32_t>(sizes.size());
        const SettingsSize current = CurrentSize(store, menu);
        // Finds the first entry that is not larger than the current size, falling back to the last
        // one. With widths 1920, 1600 and 1280 and a current width of 1600, the first is larger
        // and the second is not, so position is 1.
        int32_t position = n - 1;
        for (int32_t i = 0; i < n - 1; ++i) {
            const SettingsSize s = sizes[i];
            const bool larger = s.width != current.width ? s.width > current.width
                                                         : s.height > current.height;
            if (!larger) {
                position = i;
                break;
            }
        }
        // The list runs from largest to smallest, so a step of +1 lowers the index and picks a
        // larger size: position 1 goes to 0. Clamping stops at either end instead of wrapping
        // round.
        menu.pending_size = sizes[std::clamp(position - step, 0, n - 1)];
        menu.pending_since_ms = now_ms;
        break;
    }
    case 3: {
        std::vector<uint32_t> monitors;
        {
            std::scoped_lock lock{store.mutex};
            monitors = store.monitor_indices;
        }
        const int32_t n = static_cast<int32_t>(monitors.size());
        const int32_t monitor = store.monitor.load();
        // Slot 0 stands for the primary display (-1) and slots 1 to n for the listed monitors.
        // With monitors 0 and 1 and monitor 1 stored, k is 2; a step of +1 gives Wrap(3, 3) = 0,
        // which stores -1. A monitor no longer listed also counts as slot 0.
        int32_t k = 0;
        for (int32_t i = 0; i < n; ++i) {
            if (static_cast<int32_t>(monitors[i]) == monitor) {
                k = i + 1;
            }
        }
        const int32_t next = Wrap(k + step, n + 1);
        store.monitor.store(next == 0 ? -1 : static_cast<int32_t>(monitors[next - 1]));
        break;
    }
    case 4: {
        // Two flags make one three-way choice: 0 is VSync on, 1 is off, 2 is off with tearing.
        // VSync takes precedence when read, and writing both flags from the new state keeps them
        // from being set together.
        const int32_t state = store.vsync.load() ? 0 : (store.tearing.load() ? 2 : 1);
        const int32_t next = Wrap(state + step, 3);
        store.vsync.store(next == 0);
        store.tearing.store(next == 2);
        break;
    }
    case 5: {
        const int32_t count = static_cast<int32_t>(kFrameRates.size());
        // A stored rate that is not in the table yields a negative index, which max turns into 0,
        // so stepping starts from the first rate.
        const int32_t index = std::max(FindFrameRate(store.frame_rate.load()), 0);
        store.frame_rate.store(kFrameRates[Wrap(index + step, count)]);
        break;
    }
    case 6:
        store.render_resolution.store(Wrap(store.render_resolution.load() + step, 4));
        break;
    case 7:
        // With two states either direction does the same, so the step is ignored.
        store.sharpening.store(!store.sharpening.load());
        break;
    default:
        return;
    }
    // Set for pending values as well, although they have not reached the store yet; MenuClose
    // commits them before it looks at this flag.
    menu.settings_dirty = true;
}

// Aspect ratio and size are checked separately because either can be pending alone. Clearing both
// at the end makes a second call harmless. The dirty flag stays set, so values committed while the
// menu is open are still saved on closing.
void MenuCommitPending(MenuState& menu, SettingsStore& store) {
    if (menu.pending_size.width > 0) {
        store.output_width.store(static_cast<uint32_t>(menu.pending_size.width));
        store.output_height.store(static_cast<uint32_t>(menu.pending_size.height));
    }
    if (menu.pending_aspect >= 0) {
        store.aspect_ratio.store(menu.pending_aspect);
    }
    menu.pending_aspect = -1;
    menu.pending_size = {};
}

// The commit has to come first, or the save would miss a value still pending. The flag is cleared
// before saving, so closing again without a change does not save twice.
void MenuClose(MenuState& menu, SettingsStore& store, const std::function<void()>& save) {
    MenuCommitPending(menu, store);
    if (menu.settings_dirty) {
        menu.settings_dirty = false;
        if (save) {
            save();
        }
    }
}

// Translates the event into at most one move, change or close request. Closing is only reported
// here: the caller has to run MenuClose to commit and save.
MenuEventResult MenuHandleEvent(MenuState& menu, SettingsStore& store, const SDL_Event& event,
                                int64_t now_ms) {
    int32_t move = 0;
    int32_t change = 0;
    bool close = false;
    switch (event.type) {
    case SDL_CONTROLLERBUTTONDOWN:
        switch (event.cbutton.button) {
        case SDL_CONTROLLER_BUTTON_DPAD_UP:
            move = -1;
            break;
        case SDL_CONTROLLER_BUTTON_DPAD_DOWN:
            move = 1;
            break;
        case SDL_CONTROLLER_BUTTON_DPAD_LEFT:
            change = -1;
            break;
        case SDL_CONTROLLER_BUTTON_A:
        case SDL_CONTROLLER_BUTTON_DPAD_RIGHT:
            change = 1;
            break;
        case SDL_CONTROLLER_BUTTON_B:
        case SDL_CONTROLLER_BUTTON_START:
        case SDL_CONTROLLER_BUTTON_BACK:
            close = true;
            break;
        }
        break;
    case SDL_KEYDOWN:
        switch (event.key.keysym.sym) {
        case SDLK_UP:
        case SDLK_w:
            move = -1;
            break;
        case SDLK_DOWN:
        case SDLK_s:
            move = 1;
            break;
        case SDLK_LEFT:
        case SDLK_a:
            change = -1;
            break;
        case SDLK_RIGHT:
        case SDLK_d:
        case SDLK_RETURN:
        case SDLK_KP_ENTER:
        case SDLK_SPACE:
            change = 1;
            break;
        case SDLK_ESCAPE:
        case SDLK_BACKSPACE:
        case SDLK_F10:
            // A held key sends repeated key-down events. Those may go on moving or changing rows,
            // but only the first press may close the menu.
            close = event.key.repeat == 0;
            break;
        }
        break;
    case SDL_KEYUP:
    case SDL_CONTROLLERBUTTONUP:
        // Releases are consumed without effect, as are presses of keys or buttons with no mapping,
        // which reach the final return.
        return {true, false};
    default:
        return {false, false};
    }
    if (move != 0) {
        MenuMove(menu, store, move);
    }
    if (change != 0) {
        MenuChange(menu, store, change, now_ms);
    }
    return {true, close};
}

} // namespace Overlay
