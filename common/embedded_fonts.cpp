/*
 * Exposes each embedded font as a read-only span between its start and end symbols. Nothing is
 * copied, so the spans stay valid for the whole run.
 */
#include "common/embedded_fonts.h"

// Defined by the generated assembly that includes the font files.
extern "C" {
// Arrays, not pointers: the symbol's address is the data, and a pointer declaration would load
// font bytes as an address.
extern const unsigned char duskrend_font_dejavu_sans[], duskrend_font_dejavu_sans_end[];
extern const unsigned char duskrend_font_roboto_light[], duskrend_font_roboto_light_end[];
extern const unsigned char duskrend_font_roboto_bold[], duskrend_font_roboto_bold_end[];
}

namespace Common::Fonts {

namespace {
std::span<const unsigned char> Between(const unsigned char* begin, const unsigned char* end) {
    // end lies one past the last byte, so the difference is the exact size.
    return {begin, static_cast<size_t>(end - begin)};
}
} // namespace

std::span<const unsigned char> DejaVuSans() {
    return Between(duskrend_font_dejavu_sans, duskrend_font_dejavu_sans_end);
}

std::span<const unsigned char> RobotoCondensedLight() {
    return Between(duskrend_font_roboto_light, duskrend_font_roboto_light_end);
}

std::span<const unsigned char> RobotoCondensedBold() {
    return Between(duskrend_font_roboto_bold, duskrend_font_roboto_bold_end);
}

} // namespace Common::Fonts
