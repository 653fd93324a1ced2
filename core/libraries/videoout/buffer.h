/*
 * Defines the format and tiling codes of display buffers and the attribute record that carries
 * them, plus a group record pairing those attributes with an in-use flag.
 */
#pragma once
// The game's display-buffer records as libSceVideoOut lays them out.
#include <cstdint>

namespace Libraries::VideoOut {

// Pixel format codes of a display buffer.
inline constexpr uint32_t kPixelFormatA8R8G8B8Srgb = 0x80000000;
inline constexpr uint32_t kPixelFormatA8B8G8R8Srgb = 0x80002200;
inline constexpr uint32_t kPixelFormatA2R10G10B10Srgb = 0x88000000;
inline constexpr uint32_t kPixelFormatA2R10G10B10 = 0x88060000;
inline constexpr uint32_t kPixelFormatA2R10G10B10Bt2020Pq = 0x88740000;
inline constexpr uint32_t kPixelFormatA16R16G16B16Float = 0xC1060000;

inline constexpr uint32_t kTilingModeTile = 0;
inline constexpr uint32_t kTilingModeLinear = 1;

struct BufferAttribute {
    uint32_t pixel_format;
    uint32_t tiling_mode;
    uint32_t aspect_ratio;
    uint32_t width;
    uint32_t height;
    uint32_t pitch_in_pixel;
    uint32_t option;
    uint32_t reserved0;
    uint64_t reserved1;
};
// Eight 32-bit fields followed by one 64-bit field: 32 + 8 bytes, with no padding between them.
static_assert(sizeof(BufferAttribute) == 40);

struct BufferAttributeGroup {
    bool occupied;
    BufferAttribute attrib;
};
// The 64-bit field aligns attrib to 8, so seven padding bytes follow the flag: 8 + 40 = 48.
static_assert(sizeof(BufferAttributeGroup) == 48);

} // namespace Libraries::VideoOut
