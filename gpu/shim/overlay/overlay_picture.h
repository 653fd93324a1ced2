#pragma once
// Pictures the overlay draws (the splash, save icons): PNG bytes decoded to RGBA.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace Overlay {

// RGBA, 8 bits a channel, rows of width x 4 bytes without padding. Empty: no pixels.
struct Picture {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> pixels;

    bool Empty() const { return pixels.empty(); }
};

inline constexpr size_t kMaxPictureBytes = 64u << 20;
inline constexpr int32_t kMaxPictureSide = 4096;

// One PNG from memory. False, with an empty picture, for a null pointer, a length of 0 or
// above 64 MiB, bytes that do not decode, or a side of 0 or above 4096 pixels.
bool DecodePicture(const void* bytes, size_t length, Picture& picture);
// Reads the file (stopping past 64 MiB, which then fails) and decodes it.
bool LoadPicture(const char* path, Picture& picture);

} // namespace Overlay
