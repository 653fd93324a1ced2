// The IME dialog's two text conversions from arbitrary units and bytes, into buffers of every
// small size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/services/ime/ime_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    const size_t room = data[0];
    const size_t output_size = data[1];
    data += 2;
    size -= 2;

    // UTF-8 into a buffer of `room` units and its terminator, exactly as large.
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    std::vector<char16_t> units(room + 1, u'#');
    const size_t written = utf8_to_utf16(text.data(), units.data(), room);
    if (written > room || units[written] != 0) {
        std::abort();
    }

    // UTF-16 into `output_size` bytes, exactly as large.
    std::vector<char16_t> source(size / 2);
    if (!source.empty()) {
        std::memcpy(source.data(), data, source.size() * 2);
    }
    std::vector<char> output(output_size);
    utf16_to_utf8(source.data(), source.size(), output.data(), output.size());
    if (output_size != 0 && std::memchr(output.data(), 0, output.size()) == nullptr) {
        std::abort();
    }
    return 0;
}
