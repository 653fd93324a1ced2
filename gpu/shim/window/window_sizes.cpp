/*
 * Works out window, picture and monitor choices from plain values, without calling the windowing
 * system or keeping state between calls, so results depend only on the arguments. Mode filtering
 * and list building share one sort step, which also removes duplicates. Sizes are put in lists by
 * shape through AspectIndex, and unusable input mostly leads to a default rather than an error.
 */
#include "gpu/shim/window/window_sizes.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstdio>

#include <fmt/format.h>

#include "gpu/shim/overlay/display_shape.h"

namespace Frontend {

namespace {

// One row per shape: 4:3, 16:9, the ultrawide sizes near 21:9, and 32:9. The order is free,
// because each entry is filed by AspectIndex and the lists are sorted later.
constexpr std::array<SettingsSize, 24> kFixedSizes{{
    {1024, 768}, {1280, 960}, {1440, 1080}, {1600, 1200}, {1920, 1440}, {2880, 2160},
    {1280, 720}, {1600, 900}, {1920, 1080}, {2560, 1440}, {3200, 1800}, {3840, 2160}, {5120, 2880},
    {1720, 720}, {2560, 1080}, {3440, 1440}, {3840, 1600}, {5120, 2160},
    {1920, 540}, {2560, 720}, {3200, 900}, {3840, 1080}, {5120, 1440}, {7680, 2160},
}};

// Equal sizes compare false both ways, the strict ordering std::stable_sort requires.
bool Larger(const SettingsSize& a, const SettingsSize& b) {
    return a.width != b.width ? a.width > b.width : a.height > b.height;
}

void SortLargestFirst(std::vector<SettingsSize>& sizes) {
    std::stable_sort(sizes.begin(), sizes.end(), Larger);
    // std::unique only drops neighbours, so this relies on the sort having brought equal sizes
    // together.
    sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
}

} // namespace

std::vector<SettingsSize> FullscreenModes(std::span<const SettingsSize> display_modes) {
    std::vector<SettingsSize> modes;
    for (const SettingsSize& mode : display_modes) {
        if (mode.width >= 640 && mode.height >= 360) {
            modes.push_back(mode);
        }
    }
    SortLargestFirst(modes);
    return modes;
}

SizeLists BuildSizeLists(std::span<const SettingsSize> fullscreen_modes, SettingsSize desktop,
                         SettingsSize output) {
    // With an unknown desktop the upper limit is skipped, since comparing against zero would
    // reject every real size.
    const bool desktop_known = desktop.width > 0 && desktop.height > 0;
    SizeLists lists;
    const auto add = [&](SettingsSize size) {
        const int32_t index = AspectIndex(size.width, size.height);
        // A negative index means the size fits no offered shape; it must not reach the array
        // access below.
        if (index < 0) {
            return;
        }
        if (desktop_known && (size.width > desktop.width || size.height > desktop.height)) {
            return;
        }
        lists[index].push_back(size);
    };
    for (const SettingsSize& mode : fullscreen_modes) {
        add(mode);
    }
    for (const SettingsSize& size : kFixedSizes) {
        add(size);
    }
    add(output);
    for (size_t index = 0; index < lists.size(); ++index) {
        std::vector<SettingsSize>& list = lists[index];
        // Runs after all sources are added, so no list stays empty. A desktop that already has
        // this shape is used uncut.
        if (list.empty()) {
            if (!desktop_known) {
                list.push_back({1920, 1080});
            } else if (AspectIndex(desktop.width, desktop.height) == static_cast<int32_t>(index)) {
                list.push_back(desktop);
            } else {
                list.push_back(CutToAspect(desktop, kAspectRatioValues[index]));
            }
        }
        SortLargestFirst(list);
    }
    return lists;
}

std::optional<SettingsSize> NearestHeight(std::span<const SettingsSize> list, int32_t height) {
    std::optional<SettingsSize> best;
    int64_t best_distance = 0;
    for (const SettingsSize& size : list) {
        // Widened to 64 bits so that the subtraction cannot overflow for extreme heights.
        const int64_t distance = std::abs(int64_t{size.height} - height);
        // The strict comparison keeps the earlier entry: for 1260, heights 1440 and 1080 are both
        // 180 away, and whichever comes first wins.
        if (!best || distance < best_distance) {
            best = size;
            best_distance = distance;
        }
    }
    return best;
}

SettingsSize PictureSizeFor(int32_t display_mode, int32_t aspect, SettingsSize output,
                            std::span<const SettingsSize> fullscreen_modes, SettingsSize desktop) {
    if (display_mode == 0) {
        return output;
    }
    return FullscreenPictureSize(display_mode, aspect, fullscreen_modes, desktop);
}

int32_t AspectWidthFor(SettingsSize picture) {
    if (picture.width <= 0 || picture.height <= 0) {
        return kAspectWidth16x9;
    }
    const double x = static_cast<double>(picture.width) / picture.height;
    int32_t sixteenths = 180;
    if (x >= 4.0 / 3.0) {
        // Counts in units of 16 pixels, rounded to nearest: 2160 / 16 is 135, so 16:9 gives 240
        // and the 32:9 cap gives 480, or 7680 pixels.
        sixteenths = static_cast<int32_t>(std::min(x, 32.0 / 9.0) * 2160 * 0.0625 + 0.5);
    }
    const int32_t width = sixteenths << 4;
    // Sizes a few pixels off 16:9 (window borders, odd modes) render as 16:9.
    return width >= 3802 && width <= 3878 ? kAspectWidth16x9 : width;
}

std::string DisplayPictureLine(bool fullscreen_picture, SettingsSize picture, int32_t aspect_width) {
    return fmt::format("Display: {} {}x{} ({}): the game's picture is {}x2160{}\n",
                       fullscreen_picture ? "fullscreen picture" : "window", picture.width,
                       picture.height, AspectName(picture.width, picture.height), aspect_width,
                       aspect_width > kAspectWidth16x9 ? ", wider than the PS4's" : "");
}

CreationSize FitToUsableArea(SettingsSize output, std::optional<SettingsSize> usable) {
    double width = output.width;
    double height = output.height;
    bool maximized = false;
    if (usable && usable->width > 0 && usable->height > 48 && width > 0 && height > 0) {
        // One factor for both sides keeps the shape, and the 1.0 prevents enlarging. A 3840x2160
        // output in a 1920x1128 area scales by 0.5 to 1920x1080 and is flagged maximized.
        const double scale = std::min({1.0, usable->width / width, (usable->height - 48) / height});
        width *= scale;
        height *= scale;
        maximized = scale < 1.0;
    }
    // Fractions are cut off, so rounding never exceeds the area; the minimum is applied last and
    // can exceed a very small one.
    return {{std::max(static_cast<int32_t>(width), 320), std::max(static_cast<int32_t>(height), 180)},
            maximized};
}

MonitorChoice ChooseMonitor(const char* text, int32_t display_count,
                            std::span<const uint32_t> monitor_indices) {
    MonitorChoice choice;
    if (!text || !*text) {
        return choice;
    }
    const std::string_view value{text};
    int32_t index = 0;
    // std::from_chars would accept a leading minus, so "-1" is caught here. This also keeps the
    // later cast to unsigned value-preserving.
    const bool digits_only = std::all_of(value.begin(), value.end(),
                                         [](char c) { return c >= '0' && c <= '9'; });
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), index);
    // A number too large for int32_t sets the error and gets this same warning, with out_of_range
    // left false.
    if (!digits_only || error != std::errc{} || end != value.data() + value.size()) {
        choice.warning = fmt::format(
            "DUSKREND_MONITOR \"{}\" is not a monitor index; using the primary display", value);
        return choice;
    }
    if (display_count <= 0) {
        choice.warning = "No displays available; using the primary display";
        return choice;
    }
    const bool listed = std::find(monitor_indices.begin(), monitor_indices.end(),
                                  static_cast<uint32_t>(index)) != monitor_indices.end();
    // Indices start at 0, so "2" with two displays fails. An index below the count must also be
    // among the usable monitors.
    if (index >= display_count || !listed) {
        choice.out_of_range = true;
        choice.warning =
            fmt::format("DUSKREND_MONITOR {} is out of range for {} display(s); using the primary "
                        "display",
                        value, display_count);
        return choice;
    }
    choice.display = index;
    return choice;
}

} // namespace Frontend
