// The peer of the hook-site benchmarks: a call the compiler cannot inline or drop.
#include <cstdint>

__attribute__((noinline)) uint64_t FrameCaptureBenchEmptyCall(uint64_t value) {
    asm volatile("" : "+r"(value));
    return value;
}
