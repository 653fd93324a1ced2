/*
 * Checks the pixel format helpers in three groups: names and bit counts of formats, selection of
 * one colour component, and conversion of packed numbers to float. Format tests walk tables of
 * literal rows, while the unorm and small float tests run whole input ranges against a value
 * computed separately in double precision. Results are compared as bits where float equality would
 * hide a difference. Inputs that end the process are run in death tests, which expect exit code 23
 * and a message on stderr. The tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "video_core/amdgpu/pixel_format.h"

namespace {

using AmdGpu::DataFormat;
using AmdGpu::NumberFormat;

// Float comparison cannot tell -0.0f from 0.0f and fails for two equal NaNs; comparing the bits
// does both.
uint32_t Bits(float value) {
    return std::bit_cast<uint32_t>(value);
}

// For the block-compressed rows a block is 4x4 texels and an element is one texel, so Bc1 has 64 /
// 16 = 4 bits per element and Bc7 has 128 / 16 = 8. In the other rows both numbers are the same.
struct DataFormatCase {
    uint32_t value;
    std::string_view name;
    uint32_t components;
    uint32_t bits_per_block;
    uint32_t bits_per_element;
};

TEST(PixelFormat, DataFormatCountsAndNames) {
    // The block-compressed rows are where block and element differ.
    const DataFormatCase cases[] = {
        {0, "FormatInvalid", 0, 0, 0},
        {1, "Format8", 1, 8, 8},
        {6, "Format10_11_11", 3, 32, 32},
        {13, "Format32_32_32", 3, 96, 96},
        {14, "Format32_32_32_32", 4, 128, 128},
        {17, "Format1_5_5_5", 4, 16, 16},
        {22, "FormatX24_8_32", 2, 64, 64},
        {32, "FormatGB_GR", 3, 16, 16},
        {34, "Format5_9_9_9", 4, 32, 32},
        {35, "FormatBc1", 4, 64, 4},
        {38, "FormatBc4", 1, 64, 4},
        {39, "FormatBc5", 2, 128, 8},
        {41, "FormatBc7", 4, 128, 8},
    };
    for (const DataFormatCase& c : cases) {
        SCOPED_TRACE(c.value);
        const auto format = static_cast<DataFormat>(c.value);
        EXPECT_EQ(AmdGpu::NameOf(format), c.name);
        EXPECT_EQ(fmt::format("{}", format), c.name);
        EXPECT_EQ(AmdGpu::NumComponents(format), c.components);
        EXPECT_EQ(AmdGpu::NumBitsPerBlock(format), c.bits_per_block);
        EXPECT_EQ(AmdGpu::NumBitsPerElement(format), c.bits_per_element);
    }
}

// These values are gaps inside the accepted range: the count helpers answer with a marker and
// return, while NameOf stops on such a value, as the death test shows for 15.
TEST(PixelFormat, UnnamedDataFormatsBelow42HaveNoCountsAndDoNotStop) {
    for (uint32_t value : {15u, 23u, 27u, 31u}) {
        SCOPED_TRACE(value);
        const auto format = static_cast<DataFormat>(value);
        EXPECT_EQ(AmdGpu::NumComponents(format), 0u);
        // The marker for the bit counts is all ones, not 0 as for the components, so a caller
        // testing for zero would miss it and go on to compute with a huge size.
        EXPECT_EQ(AmdGpu::NumBitsPerBlock(format), 0xFFFFFFFFu);
        EXPECT_EQ(AmdGpu::NumBitsPerElement(format), 0xFFFFFFFFu);
    }
}

TEST(PixelFormat, NumberFormatNames) {
    const std::pair<uint32_t, std::string_view> cases[] = {
        {0, "Unorm"}, {5, "Sint"},      {6, "SnormNz"},   {7, "Float"},
        {9, "Srgb"},  {11, "UbnormNz"}, {13, "Unscaled"},
    };
    for (const auto& [value, name] : cases) {
        EXPECT_EQ(AmdGpu::NameOf(static_cast<NumberFormat>(value)), name);
        EXPECT_EQ(fmt::format("{}", static_cast<NumberFormat>(value)), name);
    }
}

// EXPECT_EXIT runs each statement in a child process, so ending that process does not end the test
// run. The text is a pattern searched for in the child's stderr.
TEST(PixelFormatDeathTest, UnnamedValuesAndOutOfRangeFormatsStop) {
    EXPECT_EXIT(AmdGpu::NameOf(static_cast<NumberFormat>(8)), testing::ExitedWithCode(23),
                "Unreachable code!");
    EXPECT_EXIT(AmdGpu::NameOf(static_cast<NumberFormat>(15)), testing::ExitedWithCode(23),
                "Unreachable code!");
    EXPECT_EXIT(AmdGpu::NameOf(static_cast<DataFormat>(15)), testing::ExitedWithCode(23),
                "Unreachable code!");
    // 42 is the first value past the range: 41 (FormatBc7) still returns its counts in the table
    // test, and the gap at 31 returns markers without stopping.
    EXPECT_EXIT(AmdGpu::NumComponents(static_cast<DataFormat>(42)), testing::ExitedWithCode(23),
                "Assertion Failed!\nInvalid data format = 42");
    EXPECT_EXIT(AmdGpu::NumBitsPerBlock(static_cast<DataFormat>(63)), testing::ExitedWithCode(23),
                "Invalid data format = 63");
    EXPECT_EXIT(AmdGpu::NumBitsPerElement(static_cast<DataFormat>(50)), testing::ExitedWithCode(23),
                "Invalid data format = 50");
}

TEST(PixelFormat, ApplySingleCopiesBits) {
    // An integer colour: One still yields the bits of 1.0f, not the integer 1.
    const AmdGpu::ColorWords colour{11, 22, 33, 44};
    using S = AmdGpu::ComponentSelect;
    EXPECT_EQ(AmdGpu::ApplySingle(colour, S::Zero), 0u);
    EXPECT_EQ(AmdGpu::ApplySingle(colour, S::One), 0x3F800000u);
    EXPECT_EQ(AmdGpu::ApplySingle(colour, S::X), 11u);
    EXPECT_EQ(AmdGpu::ApplySingle(colour, S::Y), 22u);
    EXPECT_EQ(AmdGpu::ApplySingle(colour, S::Z), 33u);
    EXPECT_EQ(AmdGpu::ApplySingle(colour, S::W), 44u);
}

TEST(PixelFormatDeathTest, ApplySingleInvalidSelectStops) {
    const AmdGpu::ColorWords colour{};
    // The list has small values as well as large ones, because the valid selects are not one
    // unbroken run from 0: 2 and 3 must stop just as 255 does.
    for (uint8_t select : {2, 3, 8, 255}) {
        EXPECT_EXIT(AmdGpu::ApplySingle(colour, static_cast<AmdGpu::ComponentSelect>(select)),
                    testing::ExitedWithCode(23), "Unreachable code!");
    }
}

struct UnormCase {
    const char* name;
    float (*convert)(uint32_t);
    uint32_t bits;
};

// Gives converters with different argument types one signature, so that they fit in one table. The
// converter is a template argument, so each instance is a plain function pointer with nothing to
// capture. The cast narrows, so the value must fit Arg; the loop below stays within the format's
// width, at most 8 bits for uint8_t and 16 for uint16_t.
template <typename Arg, float (*F)(Arg)>
float Call(uint32_t value) {
    return F(static_cast<Arg>(value));
}

TEST(PixelFormat, UnormConversionsCoverZeroToOne) {
    const UnormCase cases[] = {
        {"Unorm2", Call<uint8_t, AmdGpu::Unorm2ToFloat>, 2},
        {"Unorm4", Call<uint8_t, AmdGpu::Unorm4ToFloat>, 4},
        {"Unorm5", Call<uint8_t, AmdGpu::Unorm5ToFloat>, 5},
        {"Unorm6", Call<uint8_t, AmdGpu::Unorm6ToFloat>, 6},
        {"Unorm8", Call<uint8_t, AmdGpu::Unorm8ToFloat>, 8},
        {"Unorm10", Call<uint16_t, AmdGpu::Unorm10ToFloat>, 10},
        {"Unorm16", Call<uint16_t, AmdGpu::Unorm16ToFloat>, 16},
    };
    for (const UnormCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The largest code has all bits set and must map to exactly 1.0f: 31 for Unorm5, 65535 for
        // Unorm16.
        const uint32_t max = (1u << c.bits) - 1;
        EXPECT_EQ(Bits(c.convert(0)), 0u);
        EXPECT_EQ(c.convert(max), 1.0f);
        for (uint32_t v = 0; v <= max; ++v) {
            const double exact = static_cast<double>(v) / max;
            // The tolerance is relative, the exact value times 2^-22, or about two to four float
            // steps. At v = 0 it shrinks to 0, so zero must be exact. ASSERT leaves at the first
            // miss instead of printing thousands.
            ASSERT_NEAR(c.convert(v), exact, std::ldexp(exact, -22)) << v;
        }
    }
}

// Two's complement has one more negative code than positive, and dividing by the positive maximum
// takes that code below -1: -128 / 127 is about -1.008, and the 2-bit -2 gives -2.0. Code using
// these results cannot assume a range of -1 to 1.
TEST(PixelFormat, SnormConversionsHaveNoClamp) {
    EXPECT_EQ(AmdGpu::Snorm2ToFloat(1), 1.0f);
    EXPECT_EQ(AmdGpu::Snorm2ToFloat(-1), -1.0f);
    EXPECT_EQ(AmdGpu::Snorm2ToFloat(-2), -2.0f);
    EXPECT_EQ(AmdGpu::Snorm8ToFloat(127), 1.0f);
    EXPECT_EQ(AmdGpu::Snorm8ToFloat(-127), -1.0f);
    EXPECT_FLOAT_EQ(AmdGpu::Snorm8ToFloat(-128), -128.0f / 127.0f);
    EXPECT_EQ(AmdGpu::Snorm10ToFloat(511), 1.0f);
    EXPECT_FLOAT_EQ(AmdGpu::Snorm10ToFloat(-512), -512.0f / 511.0f);
    EXPECT_FLOAT_EQ(AmdGpu::Snorm10ToFloat(-1), -1.0f / 511.0f);
    EXPECT_EQ(AmdGpu::Snorm16ToFloat(32767), 1.0f);
    EXPECT_FLOAT_EQ(AmdGpu::Snorm16ToFloat(-32768), -32768.0f / 32767.0f);
    EXPECT_EQ(Bits(AmdGpu::Snorm16ToFloat(0)), 0u);
}

// Unsigned small float with a 5-bit exponent (bias 15) and an m-bit mantissa,
// written straight from the definition.
uint32_t SmallFloatReference(uint32_t bits, uint32_t mantissa_bits) {
    const uint32_t m = bits & ((1u << mantissa_bits) - 1);
    // The mask also drops input bits above the format. With 6 mantissa bits, 0xFFFF gives exponent
    // 31 and mantissa 63, the same as 0x7FF.
    const uint32_t e = (bits >> mantissa_bits) & 0x1F;
    if (e == 31) {
        // Exponent 31 is infinity when the mantissa is 0 and NaN otherwise. The mantissa goes into
        // the low bits of the float unshifted, so 0x7C1 with 6 mantissa bits becomes 0x7F800001.
        return 0x7F800000u + m;
    }
    const double mantissa = static_cast<double>(m) / (1u << mantissa_bits);
    // Exponent 0 means a subnormal: no implied leading 1, and a fixed scale of 2^-14. Otherwise
    // 0x3C0 with 6 mantissa bits has exponent 15 and mantissa 0, giving 1.0 * 2^0 = 1.
    const double value =
        e == 0 ? std::ldexp(mantissa, -14) : std::ldexp(1.0 + mantissa, static_cast<int>(e) - 15);
    // The narrowing is exact: a value has at most 7 significant bits, and the smallest nonzero
    // one, 2^-20, is far above the float subnormals.
    return Bits(static_cast<float>(value));
}

TEST(PixelFormat, SmallFloatsMatchReferenceForEveryInput) {
    // Every 16-bit input: the bits above the format's width must be ignored.
    for (uint32_t bits = 0; bits <= 0xFFFF; ++bits) {
        const auto input = static_cast<uint16_t>(bits);
        // Comparing bits lets NaN inputs be checked too, including the mantissa they carry over.
        ASSERT_EQ(Bits(AmdGpu::Uf11ToFloat(input)), SmallFloatReference(bits, 6)) << bits;
        ASSERT_EQ(Bits(AmdGpu::Uf10ToFloat(input)), SmallFloatReference(bits, 5)) << bits;
    }
}

TEST(PixelFormat, SmallFloatLandmarks) {
    EXPECT_EQ(AmdGpu::Uf11ToFloat(0x7C0), INFINITY);
    EXPECT_TRUE(std::isnan(AmdGpu::Uf11ToFloat(0x7C1)));
    EXPECT_EQ(AmdGpu::Uf11ToFloat(0x3C0), 1.0f);
    EXPECT_EQ(AmdGpu::Uf11ToFloat(0x001), std::ldexp(1.0f, -20));
    // The largest finite value has exponent 30 and a full mantissa: (1 + 63/64) * 2^15 = 65024.
    // With the 5-bit mantissa of Uf10 it is (1 + 31/32) * 2^15 = 64512.
    EXPECT_EQ(AmdGpu::Uf11ToFloat(0x7BF), 65024.0f);
    EXPECT_EQ(AmdGpu::Uf10ToFloat(0x001), std::ldexp(1.0f, -19));
    EXPECT_EQ(AmdGpu::Uf10ToFloat(0x3E0), INFINITY);
    EXPECT_EQ(AmdGpu::Uf10ToFloat(0x1E0), 1.0f);
    EXPECT_EQ(AmdGpu::Uf10ToFloat(0x3DF), 64512.0f);
}

} // namespace
