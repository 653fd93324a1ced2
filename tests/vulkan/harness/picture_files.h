#pragma once
// Pictures of GPU tests as PNG files a person can look at, and the pixel comparison the tests
// make against their CPU references.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace VulkanTest {

// RGBA8 rows without padding; the folders are made as needed. False when it cannot be written.
bool WritePng(const std::filesystem::path& path, uint32_t width, uint32_t height,
              std::span<const uint8_t> rgba);

struct PixelDifference {
    uint64_t over_tolerance = 0;  // pixels with a channel further than the tolerance
    uint32_t largest = 0;         // the largest channel difference
    uint32_t first_x = 0, first_y = 0;  // the first pixel over the tolerance
};

PixelDifference ComparePixels(uint32_t width, uint32_t height, std::span<const uint8_t> actual,
                              std::span<const uint8_t> expected, uint32_t tolerance);

} // namespace VulkanTest
