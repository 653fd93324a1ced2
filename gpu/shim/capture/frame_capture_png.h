#pragma once
// The picture a flip shows, as a PNG a person or a test can look at: DUSKREND_CAPTURE_PNG names
// the file, rewritten at every flip so that it holds the last presented frame when the run ends.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace FrameCapture {

// DUSKREND_CAPTURE_PNG as read once; empty when unset.
const std::string& PresentedFramePngPath();

// RGBA8 rows (alpha 255) from a display buffer's linear bytes: pitch in pixels, 4-byte pixels
// of pixel format 0x80002200 (bytes R, G, B, A) or 0x80000000 (B, G, R, A). False, out empty,
// for any other format or a pitch below the width.
bool DisplayBytesToRgba(std::span<const uint8_t> bytes, uint32_t width, uint32_t height,
                        uint32_t pitch, uint32_t pixel_format, std::vector<uint8_t>& out);

// Encodes rgba (width x height) into path.tmp and renames it to path, so that a reader never
// sees half a file. False with a "Frame capture:" line on stderr when it cannot.
bool WritePng(const std::string& path, uint32_t width, uint32_t height,
              std::span<const uint8_t> rgba);

} // namespace FrameCapture
