#pragma once
// The window's size rules as pure functions: the display's fullscreen modes, the window sizes
// offered per aspect ratio, the picture width the game renders at, the size the window is
// created at, and the display that DUSKREND_MONITOR names.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "runtime/settings/settings_store.h"

namespace Frontend {

using SizeLists = std::array<std::vector<SettingsSize>, kAspectRatioNames.size()>;

// Modes at least 640x360, largest first (by width, then height), adjacent repeats dropped.
std::vector<SettingsSize> FullscreenModes(std::span<const SettingsSize> display_modes);

// The window sizes of each aspect ratio: the display's modes, the fixed sizes and the output
// resolution, each in the list of its shape and no larger than a known desktop; a list left
// empty holds the desktop cut to its ratio (1920x1080 while the desktop is unknown).
SizeLists BuildSizeLists(std::span<const SettingsSize> fullscreen_modes, SettingsSize desktop,
                         SettingsSize output);

// The size of `list` whose height is nearest `height`; the first on a tie. None when empty.
std::optional<SettingsSize> NearestHeight(std::span<const SettingsSize> list, int32_t height);

// The picture the window shows: the output resolution in windowed mode (0), else the
// fullscreen picture of the aspect ratio.
SettingsSize PictureSizeFor(int32_t display_mode, int32_t aspect, SettingsSize output,
                            std::span<const SettingsSize> fullscreen_modes, SettingsSize desktop);

// The picture's width at 2160 lines, a multiple of 16 (3840 for 16:9 and for a size without
// area); 4:3 and narrower give 2880, wider than 32:9 counts as 32:9.
int32_t AspectWidthFor(SettingsSize picture);

// "Display: ..." line of the picture the game renders for.
std::string DisplayPictureLine(bool fullscreen_picture, SettingsSize picture, int32_t aspect_width);

struct CreationSize {
    SettingsSize size;
    bool maximized = false;
};
// The output resolution scaled down to fit a usable area (less 48 lines of title bar) when
// that area is known; never below 320x180.
CreationSize FitToUsableArea(SettingsSize output, std::optional<SettingsSize> usable);

struct MonitorChoice {
    int32_t display = 0;        // SDL display index
    bool out_of_range = false;  // the monitor settings fall back to automatic
    std::string warning;        // empty when none
};
// The display DUSKREND_MONITOR (`text`, null when unset) names among `display_count` displays
// whose usable ones are `monitor_indices`; the primary display (0) otherwise.
MonitorChoice ChooseMonitor(const char* text, int32_t display_count,
                            std::span<const uint32_t> monitor_indices);

} // namespace Frontend
