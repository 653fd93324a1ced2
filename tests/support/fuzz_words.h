#pragma once
// The fuzz targets' reader of their input as little-endian words; past the end it reads zeros,
// so every input decodes to something.
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace TestSupport {

struct FuzzWords {
    const uint8_t* data;
    size_t size;
    size_t at = 0;

    uint32_t Word() {
        uint32_t value = 0;
        const size_t n = size - at < 4 ? size - at : 4;
        std::memcpy(&value, data + at, n);
        at += n;
        return value;
    }
    // A value below `bound`; 0 when the bound is.
    uint32_t Below(uint32_t bound) { return bound == 0 ? 0 : Word() % bound; }
    bool Bit() { return (Word() & 1) != 0; }
};

} // namespace TestSupport
