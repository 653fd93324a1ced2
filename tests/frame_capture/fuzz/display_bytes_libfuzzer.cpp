// Display-buffer bytes of any size and any description: the conversion reads only the bytes it
// was given and either fills width x height RGBA pixels or refuses with nothing.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "gpu/shim/capture/frame_capture_png.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8) {
        return 0;
    }
    const uint32_t width = data[0] % 40;
    const uint32_t height = data[1] % 40;
    const uint32_t pitch = data[2] % 48;
    static constexpr uint32_t kFormats[] = {0x80002200, 0x80000000, 0x88060000, 0};
    const uint32_t format = kFormats[data[3] % 4];
    // An exact-size copy, so that a read past the end is caught.
    std::vector<uint8_t> bytes(data + 8, data + size);
    std::vector<uint8_t> out;
    if (FrameCapture::DisplayBytesToRgba(bytes, width, height, pitch, format, out)) {
        if (out.size() != uint64_t{width} * height * 4) {
            std::abort();
        }
        for (size_t i = 3; i < out.size(); i += 4) {
            if (out[i] != 255) {
                std::abort();
            }
        }
    } else if (!out.empty()) {
        std::abort();
    }
    return 0;
}
