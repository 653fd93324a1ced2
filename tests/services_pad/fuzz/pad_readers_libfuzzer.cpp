// The pad file's words and the replay file's samples from arbitrary text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "runtime/services/pad/pad_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const PadFileWords words = parse_pad_file(text);
    for (const int32_t stick : words.sticks) {
        if (stick < -1 || stick > 255) {
            std::abort();
        }
    }
    // Every sample is one line of at least eight numbers: at least 16 bytes.
    const PadReplay replay = parse_pad_replay(text);
    if (replay.samples.size() > size / 16 + 1 || replay.stop_line > size + 1) {
        std::abort();
    }
    return 0;
}
