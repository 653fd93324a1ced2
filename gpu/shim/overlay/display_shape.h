#pragma once
// The shape rules the window and the display-settings menu share: naming a size's aspect ratio,
// cutting a size to a ratio, and the picture size a fullscreen mode takes.
#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "runtime/settings/settings_store.h"

namespace Frontend {

// Width / height of the aspect-ratio setting's values ("4:3", "16:10", "16:9", "21:9", "32:9").
inline constexpr std::array<double, 5> kAspectRatioValues{4.0 / 3.0, 1.6, 16.0 / 9.0, 7.0 / 3.0,
                                                          32.0 / 9.0};

// "5:4", "4:3", "16:10", "16:9", "21:9", "32:10", "32:9" within 3 %, else the ratio as "%.2f:1";
// empty for a size without area.
std::string AspectName(int32_t width, int32_t height);
// The aspect-ratio setting's index of a size's name; -1 for every other shape (5:4 included).
int32_t AspectIndex(int32_t width, int32_t height);
// The size cut to `ratio` keeping the longer-than-needed side's partner, rounded to even.
SettingsSize CutToAspect(SettingsSize size, double ratio);

// The picture a borderless (1) or fullscreen (2) window shows for an aspect index: in fullscreen
// the largest-area mode of that shape (the first on equal areas); otherwise, or without one, the
// desktop cut to the ratio unless it has that shape already or is unknown.
SettingsSize FullscreenPictureSize(int32_t display_mode, int32_t aspect,
                                   std::span<const SettingsSize> modes, SettingsSize desktop);

} // namespace Frontend
