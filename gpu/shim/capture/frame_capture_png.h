#pragma once
// The picture a flip shows, as a PNG a person or a test can look at: DUSKREND_CAPTURE_PNG names
// the file, rewritten at every flip so that it holds the last presented frame when the run ends.
#include <cstdint>
#include <span>
#include <string>
#include <utility>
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
// sees half a file. False when it cannot, with a "Frame capture:" line put in `failure`, or on
// stderr when that is null.
bool WritePng(const std::string& path, uint32_t width, uint32_t height,
              std::span<const uint8_t> rgba, std::string* failure = nullptr);

// One file written again and again (at every flip): each kind of failure is said once on
// stderr, not at every write.
class RepeatedPng {
public:
    explicit RepeatedPng(std::string path_) : path{std::move(path_)} {}
    bool Write(uint32_t width, uint32_t height, std::span<const uint8_t> rgba);
    const std::string& Path() const {
        return path;
    }

private:
    std::string path;
    std::vector<std::string> said;
};

} // namespace FrameCapture
