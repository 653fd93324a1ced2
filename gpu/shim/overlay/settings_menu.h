#pragma once
// The display-settings menu's model: its eight rows built from the settings and the values
// chosen but not yet stored, and what a key or button does to them. The overlay owns the state
// and calls these under its mutex; drawing is in settings_panel.
#include <cstdint>
#include <functional>
#include <string>

#include "runtime/settings/settings_store.h"

union SDL_Event;

namespace Overlay {

inline constexpr int32_t kMenuRows = 8;

struct MenuState {
    int32_t row = 0;
    int32_t pending_aspect = -1;   // -1: none
    SettingsSize pending_size{};   // width 0: none
    int64_t pending_since_ms = 0;  // last change of a pending value (steady clock)
    bool settings_dirty = false;
};

// What a row shows needs beside the settings store.
struct MenuContext {
    SettingsStore& store;
    const MenuState& menu;
    bool vblank_hz_override = false;  // DUSKREND_VBLANK_HZ gives the rate
    double refresh_hz = 0.0;          // DisplayRefreshRateCached
};

struct MenuRow {
    const char* label = "";
    std::string value;
    std::string help;
    bool enabled = true;
    bool selectable = true;

    // Row 0 to 7 as it is now; any other index gives an empty, selectable row.
    static MenuRow Build(int32_t row, const MenuContext& context);
};

// The fullscreen picture row 1's help names: the applied one while no aspect ratio is pending,
// else the one the pending or set aspect ratio will give.
SettingsSize MenuFullscreenSize(SettingsStore& store, const MenuState& menu);

// The menu's answer to an event: whether it was consumed and whether it closes the menu.
struct MenuEventResult {
    bool consumed = false;
    bool close = false;
};

// Moves, changes and the close request of one event (the menu being open). Changes go to the
// settings store at once except the aspect ratio and window size, which become pending.
MenuEventResult MenuHandleEvent(MenuState& menu, SettingsStore& store, const SDL_Event& event,
                                int64_t now_ms);

void MenuMove(MenuState& menu, SettingsStore& store, int32_t step);
void MenuChange(MenuState& menu, SettingsStore& store, int32_t step, int64_t now_ms);
// Stores the pending aspect ratio and size (those set) and clears them.
void MenuCommitPending(MenuState& menu, SettingsStore& store);
// Commits the pending values and saves once when anything changed.
void MenuClose(MenuState& menu, SettingsStore& store, const std::function<void()>& save);

} // namespace Overlay
