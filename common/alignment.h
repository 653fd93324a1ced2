#pragma once
#include <cstdint>

// Round to a multiple of alignment (any non-zero value, not only powers of two).
constexpr uint64_t align_up(uint64_t value, uint64_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}
constexpr uint64_t align_down(uint64_t value, uint64_t alignment) {
    return value / alignment * alignment;
}
