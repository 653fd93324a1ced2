/*
 * Names the shape of a picture size and fits sizes to a wanted shape. AspectName matches a size
 * against a table of known ratios, AspectIndex turns that name into an index of the aspect-ratio
 * setting, and FullscreenPictureSize uses the index to choose a mode or to cut the desktop through
 * CutToAspect. The functions share constant tables but no changing state.
 */
#include "gpu/shim/overlay/display_shape.h"

#include <cmath>
#include <cstdio>

namespace Frontend {

namespace {

struct NamedRatio {
    double ratio;
    const char* name;
};

// In the order they are tried: 4:3 is within 3 % of 5:4's neighbours only after 5:4 missed.
constexpr std::array<NamedRatio, 7> kNamedRatios{{{1.25, "5:4"},
                                                  {4.0 / 3.0, "4:3"},
                                                  {1.6, "16:10"},
                                                  {16.0 / 9.0, "16:9"},
                                                  {7.0 / 3.0, "21:9"},
                                                  {3.2, "32:10"},
                                                  {32.0 / 9.0, "32:9"}}};

} // namespace

std::string AspectName(int32_t width, int32_t height) {
    if (width <= 0 || height <= 0) {
        return {};
    }
    const double x = static_cast<double>(width) / height;
    for (const NamedRatio& named : kNamedRatios) {
        // The tolerance is relative to the named ratio: 3440x1440 is 2.389, about 2.4 % above 7:3,
        // and so counts as 21:9.
        if (std::abs(x / named.ratio - 1.0) <= 0.03) {
            return named.name;
        }
    }
    char text[16];
    // The widest result, 2147483647.00:1, has 15 characters and just fits with its terminator.
    std::snprintf(text, sizeof(text), "%.2f:1", x);
    return text;
}

int32_t AspectIndex(int32_t width, int32_t height) {
    const std::string name = AspectName(width, height);
    for (size_t i = 0; i < kAspectRatioNames.size(); ++i) {
        if (name == kAspectRatioNames[i]) {
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

// Halving before the rounding and doubling after it gives an even number: 1920x1080 cut to 4:3
// becomes 1440x1080, and 1280x1024 cut to 16:9 becomes 1280x720. The height must not be zero.
SettingsSize CutToAspect(SettingsSize size, double ratio) {
    if (static_cast<double>(size.width) / size.height > ratio) {
        size.width = static_cast<int32_t>(ratio * size.height * 0.5 + 0.5) * 2;
    } else {
        size.height = static_cast<int32_t>(size.width / ratio * 0.5 + 0.5) * 2;
    }
    return size;
}

SettingsSize FullscreenPictureSize(int32_t display_mode, int32_t aspect,
                                   std::span<const SettingsSize> modes, SettingsSize desktop) {
    if (display_mode == 2) {
        const SettingsSize* best = nullptr;
        for (const SettingsSize& mode : modes) {
            if (AspectIndex(mode.width, mode.height) != aspect) {
                continue;
            }
            // The 64-bit products keep large mode sizes from overflowing.
            if (!best || int64_t{mode.width} * mode.height > int64_t{best->width} * best->height) {
                best = &mode;
            }
        }
        if (best) {
            return *best;
        }
    }
    // An index outside the table, such as -1, must be caught here because it would index
    // kAspectRatioValues below.
    if (desktop.width <= 0 || desktop.height <= 0 || aspect < 0 ||
        aspect >= static_cast<int32_t>(kAspectRatioValues.size()) ||
        AspectIndex(desktop.width, desktop.height) == aspect) {
        return desktop;
    }
    return CutToAspect(desktop, kAspectRatioValues[aspect]);
}

} // namespace Frontend
