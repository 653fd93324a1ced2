#pragma once
// The overlay's fonts, embedded in the program at build time from the system's font packages
// (fonts-dejavu-core and fonts-roboto-unhinted).
#include <cstddef>
#include <span>

namespace Overlay::Fonts {

std::span<const unsigned char> DejaVuSans();             // 2.37, the default font
std::span<const unsigned char> RobotoCondensedLight();   // weight 300
std::span<const unsigned char> RobotoCondensedBold();    // weight 700

} // namespace Overlay::Fonts
