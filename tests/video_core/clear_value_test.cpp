/*
 * Checks how a colour buffer's register fields turn into a Vulkan clear value. Each case packs
 * format, number type and swap into an info word and adds two raw clear words. The conversion
 * splits those words into components by format, converts them by number type and then reorders
 * them with the swizzle, which is also tested alone. Formats it cannot convert must log an error
 * and fall back to a start value.
 */
#include <gtest/gtest.h>

#include <bit>
#include <string>

#include "video_core/amdgpu/color_buffer.h"
#include "video_core/renderer_vulkan/formats/liverpool_to_vk.h"

namespace {

namespace L = Vulkan::LiverpoolToVK;
using AmdGpu::ComponentSelect;
using AmdGpu::DataFormat;

// Register number types; 6 is sRGB on this register.
constexpr uint32_t kUnorm = 0, kSnorm = 1, kUint = 4, kSint = 5, kSrgb = 6, kFloat = 7;

// Packs the format from bit 2, the number type from bit 8 and the swap from bit 11, leaving the
// other info bits zero. Nothing is masked, so a format of 64 or more, or a number type of 8 or
// more, would spill into the next field.
AmdGpu::ColorBuffer MakeColorBuffer(DataFormat format, uint32_t number_type, uint32_t swap,
                                    uint32_t w0, uint32_t w1 = 0) {
    AmdGpu::ColorBuffer cb;
    cb.info = (static_cast<uint32_t>(format) << 2) | (number_type << 8) | (swap << 11);
    cb.clear_word0 = w0;
    cb.clear_word1 = w1;
    return cb;
}

// Expected floats are written as bit patterns, so one integer array serves float and integer
// formats alike and the comparison is exact, with no tolerance.
uint32_t B(float value) {
    return std::bit_cast<uint32_t>(value);
}

struct SwizzleCase {
    DataFormat format;
    uint32_t swap;
    const char* selects; // x, y, z, w: '0' Zero, '1' One, or a component letter
};

// Letters other than X, Y and Z fall through to W, so a selects string should hold only the six
// characters 0, 1, X, Y, Z and W.
ComponentSelect SelectOf(char c) {
    switch (c) {
    case '0':
        return ComponentSelect::Zero;
    case '1':
        return ComponentSelect::One;
    case 'X':
        return ComponentSelect::X;
    case 'Y':
        return ComponentSelect::Y;
    case 'Z':
        return ComponentSelect::Z;
    default:
        return ComponentSelect::W;
    }
}

TEST(ColorBufferSwizzle, SwapAndPackingAdjustments) {
    // The swap picks a base order, which some packed formats then rearrange. For 4_4_4_4, swap 1
    // starts from ZYXW and moves each select one place forward, giving YXWZ. For 10_10_10_2, swap
    // 3 starts from WXYZ and is reversed to ZYXW. Positions beyond the format's channel count read
    // Zero.
    const SwizzleCase cases[] = {
        {DataFormat::Format8_8_8_8, 0, "XYZW"},
        {DataFormat::Format8_8_8_8, 1, "ZYXW"},
        {DataFormat::Format8_8_8_8, 2, "WZYX"},
        {DataFormat::Format8_8_8_8, 3, "WXYZ"},
        {DataFormat::Format8_8, 1, "XW00"},
        {DataFormat::Format8_8, 3, "WX00"},
        {DataFormat::Format32_32_32, 1, "XYW0"},
        {DataFormat::Format8, 1, "Y000"},
        {DataFormat::Format8, 3, "X000"},        // one-channel: W reads X
        {DataFormat::Format32, 3, "X000"},
        {DataFormat::Format16, 2, "Z000"},
        {DataFormat::Format5_6_5, 0, "ZYX0"},    // first and third exchanged
        {DataFormat::Format11_11_10, 2, "XYZ0"},
        {DataFormat::Format1_5_5_5, 1, "XYZW"},
        {DataFormat::Format10_10_10_2, 0, "WZYX"}, // reversed
        {DataFormat::Format10_10_10_2, 3, "ZYXW"},
        {DataFormat::Format4_4_4_4, 0, "YZWX"},  // rotated
        {DataFormat::Format4_4_4_4, 1, "YXWZ"},
    };
    for (const SwizzleCase& c : cases) {
        SCOPED_TRACE(fmt::format("{} swap {}", c.format, c.swap));
        const auto selects = MakeColorBuffer(c.format, kUnorm, c.swap, 0).Swizzle();
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(selects[i], SelectOf(c.selects[i])) << i;
        }
    }
}

struct ClearCase {
    const char* what;
    DataFormat format;
    uint32_t number_type;
    uint32_t swap;
    uint32_t w0;
    uint32_t w1;
    // Component bits after the swizzle, so a field's position here can differ from its position in
    // the clear word.
    std::array<uint32_t, 4> expected;
};

TEST(ColorBufferClearValue, ConvertsClearWordsAndSwizzles) {
    // A 2-bit unorm field holding 1 converts to 1/3, since its maximum is 3.
    const float third = 1.0f / 3.0f;
    // Fields are taken from the low bits up. In 0x80FF0000 the bytes are 0, 0, 0xFF and 0x80,
    // giving 0, 0, 1 and 128/255. In the 10_10_10_2 word 0xFFD the low two bits hold 1 and the
    // next ten hold 0x3FF; the reversed selects put 1/3 in w and 1.0 in z. Integer fields are not
    // sign-extended, so ten set bits stay 0x3FF. An unmasked 5_6_5 top field turns 0x10000 into
    // 0x10000 >> 11 = 32, hence 32/31.
    const ClearCase cases[] = {
        {"srgb bytes are not linearised", DataFormat::Format8_8_8_8, kSrgb, 0, 0x80FF0000, 0,
         {0, 0, B(1.0f), B(128.0f / 255.0f)}},
        {"unorm bytes with swap 3", DataFormat::Format8_8_8_8, kUnorm, 3, 0x00FF0000, 0,
         {0, 0, 0, B(1.0f)}},
        {"integer bytes", DataFormat::Format8_8_8_8, kUint, 0, 0x04030201, 0, {1, 2, 3, 4}},
        {"snorm bytes", DataFormat::Format8_8_8_8, kSnorm, 0, 0x7F80, 0,
         {B(-128.0f / 127.0f), B(1.0f), 0, 0}},
        {"2_10_10_10 snorm sign-extends both widths", DataFormat::Format2_10_10_10, kSnorm, 0,
         0xC00003FF, 0, {B(-1.0f / 511.0f), 0, 0, B(-1.0f)}},
        {"2_10_10_10 unorm", DataFormat::Format2_10_10_10, kUnorm, 0, 0x400FFC00, 0,
         {0, B(1.0f), 0, B(third)}},
        {"2_10_10_10 integer", DataFormat::Format2_10_10_10, kSint, 0, 0xFFFFFFFF, 0,
         {0x3FF, 0x3FF, 0x3FF, 3}},
        // Selects reversed: the result's x is the converted w field.
        {"10_10_10_2 snorm w uses the 10-bit conversion", DataFormat::Format10_10_10_2, kSnorm, 0,
         0x7FC00002, 0, {B(1.0f), 0, 0, B(-2.0f)}},
        {"10_10_10_2 unorm", DataFormat::Format10_10_10_2, kUnorm, 0, 0x00000FFD, 0,
         {0, 0, B(1.0f), B(third)}},
        {"32_32_32_32 float shares the first word", DataFormat::Format32_32_32_32, kFloat, 0,
         B(0.5f), B(1.0f), {B(0.5f), B(0.5f), B(0.5f), B(1.0f)}},
        {"32_32 integer", DataFormat::Format32_32, kSint, 0, 0xFFFFFFFE, 7,
         {0xFFFFFFFE, 7, 0, 0}},
        {"32 float", DataFormat::Format32, kFloat, 0, B(-3.5f), 0, {B(-3.5f), 0, 0, 0}},
        {"8 integer takes the whole word", DataFormat::Format8, kUint, 0, 0x12345678, 0,
         {0x12345678, 0, 0, 0}},
        {"8 snorm", DataFormat::Format8, kSnorm, 0, 0x81, 0, {B(-1.0f), 0, 0, 0}},
        {"16 unorm", DataFormat::Format16, kUnorm, 0, 0xFFFF, 0, {B(1.0f), 0, 0, 0}},
        {"16 float", DataFormat::Format16, kFloat, 0, 0xBC00, 0, {B(-1.0f), 0, 0, 0}},
        {"8_8 srgb", DataFormat::Format8_8, kSrgb, 0, 0xFF00, 0, {0, B(1.0f), 0, 0}},
        {"16_16 float", DataFormat::Format16_16, kFloat, 0, 0xC0003C00, 0,
         {B(1.0f), B(-2.0f), 0, 0}},
        // Swap 1 selects (X, W): w is still the start value, the integer 1.
        {"16_16 integer start value", DataFormat::Format16_16, kUint, 1, 0x00020001, 0,
         {1, 1, 0, 0}},
        {"16_16_16_16 unorm over two words", DataFormat::Format16_16_16_16, kUnorm, 0, 0xFFFF0000,
         0x0000FFFF, {0, B(1.0f), B(1.0f), 0}},
        {"16_16_16_16 integer", DataFormat::Format16_16_16_16, kSint, 0, 0x00020001, 0x00040003,
         {1, 2, 3, 4}},
        {"10_11_11 small floats", DataFormat::Format10_11_11, kFloat, 0,
         0x78000000 | (0x3C0u << 11), 0, {0, B(1.0f), B(1.0f), 0}},
        // Selects (Z, Y, X): the 10-bit x field lands in the result's z.
        {"11_11_10 small floats", DataFormat::Format11_11_10, kFloat, 0, 0x1E0, 0,
         {0, 0, B(1.0f), 0}},
        {"5_6_5", DataFormat::Format5_6_5, kUnorm, 0, 0x001F, 0, {0, 0, B(1.0f), 0}},
        // The top field is cut to 8 bits, not 5: bit 16 of the word enters it.
        {"5_6_5 top field", DataFormat::Format5_6_5, kUnorm, 0, 0x10000, 0,
         {B(32.0f / 31.0f), 0, 0, 0}},
        {"1_5_5_5 alpha from the word", DataFormat::Format1_5_5_5, kUnorm, 0, 0x8000, 0,
         {0, 0, 0, B(1.0f)}},
        {"5_5_5_1 x is one bit", DataFormat::Format5_5_5_1, kUnorm, 0, 0xF801, 0,
         {B(1.0f), 0, 0, B(1.0f)}},
        // Only 5_6_5 and 4_4_4_4 leave their top field unmasked; 5_5_5_1's ends at bit 15.
        {"5_5_5_1 top field is masked", DataFormat::Format5_5_5_1, kUnorm, 0, 0x1F801, 0,
         {B(1.0f), 0, 0, B(1.0f)}},
        {"4_4_4_4 top field", DataFormat::Format4_4_4_4, kUnorm, 0, 0x10000, 0,
         {0, 0, B(16.0f / 15.0f), 0}},
        {"4_4_4_4 rotated", DataFormat::Format4_4_4_4, kUnorm, 0, 0x000F, 0, {0, 0, 0, B(1.0f)}},
    };
    for (const ClearCase& c : cases) {
        SCOPED_TRACE(c.what);
        const vk::ClearColorValue value =
            L::ColorBufferClearValue(MakeColorBuffer(c.format, c.number_type, c.swap, c.w0, c.w1));
        for (int i = 0; i < 4; ++i) {
            // The union is read as integers even for float formats, which compares the exact bits.
            EXPECT_EQ(value.uint32[i], c.expected[i]) << "component " << i;
        }
    }
}

struct UnsupportedCase {
    DataFormat format;
    uint32_t number_type;
    const char* message;
    // The start value is (0, 0, 0, 1), with the 1 stored as an integer for integer number types
    // and as a float otherwise. It still passes through the swizzle, so formats with fewer than
    // four channels show only zeros here.
    std::array<uint32_t, 4> expected;
};

TEST(ColorBufferClearValue, UnsupportedFormatsKeepTheStartValue) {
    const UnsupportedCase cases[] = {
        {DataFormat::Format16, kSrgb, "Unsupported number type Srgb for format Format16",
         {0, 0, 0, 0}},
        {DataFormat::Format32, kUnorm, "Unsupported number type Unorm for format Format32",
         {0, 0, 0, 0}},
        {DataFormat::Format8_8_8_8, 2, "Unsupported number type Uscaled for format Format8_8_8_8",
         {0, 0, 0, B(1.0f)}},
        {DataFormat::Format32_32_32, kFloat, "Unsupported color buffer format: Format32_32_32",
         {0, 0, 0, 0}},
        {DataFormat::Format8_24, kUnorm, "Unsupported color buffer format: Format8_24",
         {0, 0, 0, 0}},
        {DataFormat::FormatInvalid, kUint, "Unsupported color buffer format: FormatInvalid",
         {0, 0, 0, 1}},
    };
    for (const UnsupportedCase& c : cases) {
        SCOPED_TRACE(c.message);
        testing::internal::CaptureStderr();
        // Both clear words are all ones, so the zeros expected below prove that no part of them
        // reached the result.
        const auto cb = MakeColorBuffer(c.format, c.number_type, 0, 0xFFFFFFFF, 0xFFFFFFFF);
        const vk::ClearColorValue value = L::ColorBufferClearValue(cb);
        const std::string log = testing::internal::GetCapturedStderr();
        // The fallback has to be reported at error level as well as returned, and the message must
        // name the format.
        EXPECT_NE(log.find("GPU [Render.Vulkan] <Error>"), std::string::npos) << log;
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(value.uint32[i], c.expected[i]) << "component " << i;
        }
    }
}

TEST(ColorBufferClearValueDeathTest, UnnamedDataFormatStopsInItsName) {
    // The value 15 fits the format field but has no name. Unlike FormatInvalid, which logs and
    // keeps the start value, it ends the process with code 23.
    const auto cb = MakeColorBuffer(static_cast<DataFormat>(15), kUnorm, 0, 0);
    EXPECT_EXIT(L::ColorBufferClearValue(cb), testing::ExitedWithCode(23), "Unreachable code!");
}

} // namespace
