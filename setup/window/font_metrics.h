#pragma once
// Font sizes given as em heights (as the window's 96-DPI sizes are) turned into the
// line heights Dear ImGui sizes its fonts by.
#include <span>

namespace setup::window {

// The line height in pixels of a TrueType font whose em is `em_pixels` high; the em size
// itself when the font cannot be read.
float line_height_for_em(std::span<const unsigned char> ttf, float em_pixels);

} // namespace setup::window
