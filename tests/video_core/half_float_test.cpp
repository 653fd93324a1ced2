// Compiled with -mf16c: the CPU's own conversion is the reference.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <immintrin.h>

#include "video_core/amdgpu/pixel_format.h"

namespace {

TEST(HalfToFloat, MatchesF16cForEveryInput) {
    ASSERT_TRUE(__builtin_cpu_supports("f16c"))
        << "this CPU lacks F16C: the reference conversion cannot run";
    int mismatches = 0;
    for (uint32_t bits = 0; bits <= 0xFFFF; ++bits) {
        uint32_t expected = std::bit_cast<uint32_t>(_cvtsh_ss(static_cast<uint16_t>(bits)));
        // The instruction quiets signalling NaNs; ours keeps the payload as it
        // is, so the two differ in the float's quiet bit alone.
        const bool signalling_nan =
            (bits & 0x7C00) == 0x7C00 && (bits & 0x3FF) != 0 && (bits & 0x200) == 0;
        if (signalling_nan) {
            expected &= ~0x00400000u;
        }
        const uint32_t actual =
            std::bit_cast<uint32_t>(AmdGpu::HalfToFloat(static_cast<uint16_t>(bits)));
        if (expected != actual) {
            ADD_FAILURE() << std::hex << "half 0x" << bits << ": expected 0x" << expected
                          << ", got 0x" << actual;
            if (++mismatches == 16) {
                break;
            }
        }
    }
}

TEST(HalfToFloat, Landmarks) {
    EXPECT_EQ(AmdGpu::HalfToFloat(0x3C00), 1.0f);
    EXPECT_EQ(AmdGpu::HalfToFloat(0x0001), std::ldexp(1.0f, -24));
    EXPECT_EQ(AmdGpu::HalfToFloat(0xFC00), -INFINITY);
    EXPECT_EQ(std::bit_cast<uint32_t>(AmdGpu::HalfToFloat(0x8000)), 0x80000000u);
    EXPECT_EQ(std::bit_cast<uint32_t>(AmdGpu::HalfToFloat(0x03FF)), 0x387FC000u);
    // NaN payloads carry over unchanged, signalling ones included.
    EXPECT_EQ(std::bit_cast<uint32_t>(AmdGpu::HalfToFloat(0x7C01)), 0x7F802000u);
    EXPECT_EQ(std::bit_cast<uint32_t>(AmdGpu::HalfToFloat(0xFE00)), 0xFFC00000u);
}

} // namespace
