/*
 * Converts an em height into a line height using the proportions stored in the font itself.
 */
#include "setup/window/font_metrics.h"

#include <stb_truetype.h>

namespace setup::window {

float line_height_for_em(std::span<const unsigned char> ttf, float em_pixels) {
    stbtt_fontinfo info;
    if (ttf.empty() || stbtt_InitFont(&info, ttf.data(), stbtt_GetFontOffsetForIndex(ttf.data(), 0)) == 0) {
        return em_pixels;
    }
    const float per_height = stbtt_ScaleForPixelHeight(&info, em_pixels);
    const float per_em = stbtt_ScaleForMappingEmToPixels(&info, em_pixels);
    // With 1000 units per em and 1200 from ascent to descent, an em of 20 pixels gives 20 *
    // (20/1000) / (20/1200) = 24.
    return per_height > 0.0f ? em_pixels * per_em / per_height : em_pixels;
}

} // namespace setup::window
