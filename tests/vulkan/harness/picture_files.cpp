/*
 * Writes RGBA8 pixels to a PNG and compares two such pictures channel by channel, alpha included.
 */
#include "tests/vulkan/harness/picture_files.h"

#include <algorithm>
#include <cstdlib>

#include <stb_image_write.h>

namespace VulkanTest {

bool WritePng(const std::filesystem::path& path, uint32_t width, uint32_t height,
              std::span<const uint8_t> rgba) {
    if (rgba.size() < size_t{width} * height * 4) {
        return false;
    }
    std::error_code error;
    // The error is not examined here; if the folder is missing, the write below fails and returns
    // false.
    std::filesystem::create_directories(path.parent_path(), error);
    return stbi_write_png(path.c_str(), static_cast<int>(width), static_cast<int>(height), 4,
                          rgba.data(), static_cast<int>(width * 4)) != 0;
}

PixelDifference ComparePixels(uint32_t width, uint32_t height, std::span<const uint8_t> actual,
                              std::span<const uint8_t> expected, uint32_t tolerance) {
    PixelDifference result;
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            // Both spans must hold width * height * 4 bytes, as nothing checks it here.
            const size_t at = (size_t{y} * width + x) * 4;
            uint32_t worst = 0;
            for (int c = 0; c < 4; ++c) {
                worst = std::max<uint32_t>(worst, std::abs(int{actual[at + c]} - int{expected[at + c]}));
            }
            result.largest = std::max(result.largest, worst);
            // The count is tested before it is incremented, so only the first pixel over the
            // tolerance, in row order, stores its position. A difference equal to the tolerance
            // passes.
            if (worst > tolerance && result.over_tolerance++ == 0) {
                result.first_x = x;
                result.first_y = y;
            }
        }
    }
    return result;
}

} // namespace VulkanTest
