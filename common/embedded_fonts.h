#pragma once
// The fonts the overlay and the setup window draw with, embedded in the program at build time
// from the system's font packages (fonts-dejavu-core and fonts-roboto-unhinted).
#include <cstddef>
#include <span>

namespace Common::Fonts {

std::span<const unsigned char> DejaVuSans();             // 2.37, the default font
std::span<const unsigned char> RobotoCondensedLight();   // weight 300
std::span<const unsigned char> RobotoCondensedBold();    // weight 700

} // namespace Common::Fonts
