// The clear colour of a fast-cleared colour buffer, from its two clear words.
#include <bit>

#include "common/gpu_log.h"
#include "video_core/amdgpu/color_buffer.h"
#include "video_core/renderer_vulkan/formats/liverpool_to_vk.h"

namespace Vulkan::LiverpoolToVK {
namespace {

using AmdGpu::DataFormat;
using AmdGpu::NumberFormat;

// Components travel as raw 32-bit words, so a float is stored by its bit pattern: 1.0f becomes
// 0x3F800000. Integer and float formats can then share one AmdGpu::ColorWords.
uint32_t Bits(float value) {
    return std::bit_cast<uint32_t>(value);
}

// Moves the field down to bit 0 and masks off what lies above it, so Field(0xC0000000, 30, 2) is
// 3. The width must stay below 32, since shifting 1u by 32 is undefined; the callers here pass 2
// to 16.
uint32_t Field(uint32_t word, uint32_t first, uint32_t width) {
    return (word >> first) & ((1u << width) - 1);
}

// Sign-extends a field narrower than its conversion's argument.
int32_t SignedField(uint32_t word, uint32_t first, uint32_t width) {
    // Putting the field's top bit at bit 31 lets the arithmetic right shift copy the sign down.
    // With width 10 the shift is 22, so a field of 0x3FF becomes 0xFFC00000 and then -1. A width
    // of 0 would shift by 32, which is undefined.
    const uint32_t shift = 32 - width;
    return static_cast<int32_t>((word >> first) << shift) >> shift;
}

// The cast to uint8_t drops whatever lies above the field, which is why the 8-bit and 16-bit
// helpers need no mask.
uint32_t U8(uint32_t word, uint32_t first) {
    return Bits(AmdGpu::Unorm8ToFloat(static_cast<uint8_t>(word >> first)));
}
uint32_t S8(uint32_t word, uint32_t first) {
    return Bits(AmdGpu::Snorm8ToFloat(static_cast<int8_t>(word >> first)));
}
uint32_t U16(uint32_t word, uint32_t first) {
    return Bits(AmdGpu::Unorm16ToFloat(static_cast<uint16_t>(word >> first)));
}
uint32_t S16(uint32_t word, uint32_t first) {
    return Bits(AmdGpu::Snorm16ToFloat(static_cast<int16_t>(word >> first)));
}
uint32_t Half(uint32_t word, uint32_t first) {
    return Bits(AmdGpu::HalfToFloat(static_cast<uint16_t>(word >> first)));
}
uint32_t U10(uint32_t word, uint32_t first) {
    return Bits(AmdGpu::Unorm10ToFloat(static_cast<uint16_t>(Field(word, first, 10))));
}
uint32_t S10(uint32_t word, uint32_t first) {
    // The sign must be extended before the cast: a raw 0x3FF would reach the conversion as 1023
    // instead of -1.
    return Bits(AmdGpu::Snorm10ToFloat(static_cast<int16_t>(SignedField(word, first, 10))));
}
uint32_t U2(uint32_t word, uint32_t first) {
    return Bits(AmdGpu::Unorm2ToFloat(static_cast<uint8_t>(Field(word, first, 2))));
}
uint32_t S2(uint32_t word, uint32_t first) {
    return Bits(AmdGpu::Snorm2ToFloat(static_cast<int8_t>(SignedField(word, first, 2))));
}
uint32_t Uf11(uint32_t word, uint32_t first) {
    return Bits(AmdGpu::Uf11ToFloat(static_cast<uint16_t>(Field(word, first, 11))));
}
uint32_t Uf10(uint32_t word, uint32_t first) {
    return Bits(AmdGpu::Uf10ToFloat(static_cast<uint16_t>(Field(word, first, 10))));
}
uint32_t U5(uint32_t word, uint32_t first) {
    return Bits(AmdGpu::Unorm5ToFloat(static_cast<uint8_t>(Field(word, first, 5))));
}
uint32_t U6(uint32_t word, uint32_t first) {
    return Bits(AmdGpu::Unorm6ToFloat(static_cast<uint8_t>(Field(word, first, 6))));
}
uint32_t U4(uint32_t word, uint32_t first) {
    return Bits(AmdGpu::Unorm4ToFloat(static_cast<uint8_t>(Field(word, first, 4))));
}
// The top field of 5_6_5 and 4_4_4_4 is not masked: the conversion's 8-bit
// argument cuts it, so bits above 15 of the word enter it.
// Every other field, 5_5_5_1's top one included, is masked to its width.
uint32_t U5Top(uint32_t word) {
    // After the shift the cast keeps bits 11 to 18 of the word; 0xF800 gives 0x1F.
    return Bits(AmdGpu::Unorm5ToFloat(static_cast<uint8_t>(word >> 11)));
}
uint32_t U4Top(uint32_t word) {
    return Bits(AmdGpu::Unorm4ToFloat(static_cast<uint8_t>(word >> 12)));
}

// Number formats whose clear words are converted alike share a class, which keeps the switches in
// FillComponents short. Uint and Sint share one because their bits are passed on without
// conversion.
enum class NumberClass { Integer, Snorm, Unorm, Srgb, Float, Other };

NumberClass ClassOf(NumberFormat format) {
    switch (format) {
    case NumberFormat::Uint:
    case NumberFormat::Sint:
        return NumberClass::Integer;
    case NumberFormat::Snorm:
    case NumberFormat::SnormNz:
        return NumberClass::Snorm;
    case NumberFormat::Unorm:
        return NumberClass::Unorm;
    case NumberFormat::Srgb:
        return NumberClass::Srgb;
    case NumberFormat::Float:
        return NumberClass::Float;
    // Uscaled, Sscaled and the Ub formats land here. FillComponents has no conversion for this
    // class, so it refuses it in each data format that looks at the class.
    default:
        return NumberClass::Other;
    }
}

// Tells ColorBufferClearValue which half of the format pair was refused. A refusal is returned
// before any component has been written.
enum class Fill { Done, BadNumberFormat, BadDataFormat };

// Fills c from the clear words by the data format and the number format's class.
Fill FillComponents(DataFormat f, NumberClass n, uint32_t w0, uint32_t w1, AmdGpu::ColorWords& c) {
    // The lowest bits of w0 go to c[0], and packed format names list their widths from the high
    // end: 2_10_10_10 has its two-bit field at bit 30, 10_10_10_2 has it at bit 0. Components the
    // format lacks are not touched, so the caller's defaults remain in them.
    switch (f) {
    case DataFormat::Format8:
        switch (n) {
        case NumberClass::Integer:
            c[0] = w0;
            return Fill::Done;
        case NumberClass::Snorm:
            c[0] = S8(w0, 0);
            return Fill::Done;
        case NumberClass::Unorm:
        case NumberClass::Srgb:
            c[0] = U8(w0, 0);
            return Fill::Done;
        default:
            return Fill::BadNumberFormat;
        }
    case DataFormat::Format16:
        switch (n) {
        case NumberClass::Integer:
            c[0] = w0;
            return Fill::Done;
        case NumberClass::Snorm:
            c[0] = S16(w0, 0);
            return Fill::Done;
        case NumberClass::Unorm:
            c[0] = U16(w0, 0);
            return Fill::Done;
        case NumberClass::Float:
            c[0] = Half(w0, 0);
            return Fill::Done;
        default:
            return Fill::BadNumberFormat;
        }
    case DataFormat::Format8_8:
        switch (n) {
        case NumberClass::Integer:
            c[0] = Field(w0, 0, 8);
            c[1] = Field(w0, 8, 8);
            return Fill::Done;
        case NumberClass::Snorm:
            c[0] = S8(w0, 0);
            c[1] = S8(w0, 8);
            return Fill::Done;
        case NumberClass::Unorm:
        case NumberClass::Srgb:
            c[0] = U8(w0, 0);
            c[1] = U8(w0, 8);
            return Fill::Done;
        default:
            return Fill::BadNumberFormat;
        }
    case DataFormat::Format32:
        // A 32-bit component already is the integer or the float bit pattern, so the word is
        // copied as it stands and the normalized classes are refused.
        if (n != NumberClass::Integer && n != NumberClass::Float) {
            return Fill::BadNumberFormat;
        }
        c[0] = w0;
        return Fill::Done;
    case DataFormat::Format16_16:
        switch (n) {
        case NumberClass::Integer:
            c[0] = Field(w0, 0, 16);
            c[1] = Field(w0, 16, 16);
            return Fill::Done;
        case NumberClass::Snorm:
            c[0] = S16(w0, 0);
            c[1] = S16(w0, 16);
            return Fill::Done;
        case NumberClass::Unorm:
            c[0] = U16(w0, 0);
            c[1] = U16(w0, 16);
            return Fill::Done;
        case NumberClass::Float:
            c[0] = Half(w0, 0);
            c[1] = Half(w0, 16);
            return Fill::Done;
        default:
            return Fill::BadNumberFormat;
        }
    // The number class is not looked at: the fields are read as small unsigned floats whatever it
    // says. There is no fourth field, so c[3] keeps the caller's default.
    case DataFormat::Format10_11_11:
        c[0] = Uf11(w0, 0);
        c[1] = Uf11(w0, 11);
        c[2] = Uf10(w0, 22);
        return Fill::Done;
    // Here the ten-bit field is the lowest one, which moves the two eleven-bit fields to bits 10
    // and 21.
    case DataFormat::Format11_11_10:
        c[0] = Uf10(w0, 0);
        c[1] = Uf11(w0, 10);
        c[2] = Uf11(w0, 21);
        return Fill::Done;
    case DataFormat::Format10_10_10_2:
        switch (n) {
        case NumberClass::Integer:
            c = {Field(w0, 0, 2), Field(w0, 2, 10), Field(w0, 12, 10), Field(w0, 22, 10)};
            return Fill::Done;
        case NumberClass::Snorm:
            c = {S2(w0, 0), S10(w0, 2), S10(w0, 12), S10(w0, 22)};
            return Fill::Done;
        case NumberClass::Unorm:
            c = {U2(w0, 0), U10(w0, 2), U10(w0, 12), U10(w0, 22)};
            return Fill::Done;
        default:
            return Fill::BadNumberFormat;
        }
    case DataFormat::Format2_10_10_10:
        switch (n) {
        case NumberClass::Integer:
            c = {Field(w0, 0, 10), Field(w0, 10, 10), Field(w0, 20, 10), Field(w0, 30, 2)};
            return Fill::Done;
        case NumberClass::Snorm:
            c = {S10(w0, 0), S10(w0, 10), S10(w0, 20), S2(w0, 30)};
            return Fill::Done;
        case NumberClass::Unorm:
            // For 0xC00003FF the x field is 0x3FF and the w field is 3, the largest values their
            // widths hold, while y and z are 0.
            c = {U10(w0, 0), U10(w0, 10), U10(w0, 20), U2(w0, 30)};
            return Fill::Done;
        default:
            return Fill::BadNumberFormat;
        }
    case DataFormat::Format8_8_8_8:
        switch (n) {
        case NumberClass::Integer:
            c = {Field(w0, 0, 8), Field(w0, 8, 8), Field(w0, 16, 8), Field(w0, 24, 8)};
            return Fill::Done;
        case NumberClass::Snorm:
            c = {S8(w0, 0), S8(w0, 8), S8(w0, 16), S8(w0, 24)};
            return Fill::Done;
        case NumberClass::Unorm:
        case NumberClass::Srgb:
            c = {U8(w0, 0), U8(w0, 8), U8(w0, 16), U8(w0, 24)};
            return Fill::Done;
        default:
            return Fill::BadNumberFormat;
        }
    case DataFormat::Format32_32:
        if (n != NumberClass::Integer && n != NumberClass::Float) {
            return Fill::BadNumberFormat;
        }
        // Beyond 32 bits per pixel the second clear word comes into use; the narrower formats
        // ignore w1.
        c[0] = w0;
        c[1] = w1;
        return Fill::Done;
    case DataFormat::Format16_16_16_16:
        switch (n) {
        case NumberClass::Integer:
            c = {Field(w0, 0, 16), Field(w0, 16, 16), Field(w1, 0, 16), Field(w1, 16, 16)};
            return Fill::Done;
        case NumberClass::Snorm:
            c = {S16(w0, 0), S16(w0, 16), S16(w1, 0), S16(w1, 16)};
            return Fill::Done;
        case NumberClass::Unorm:
            c = {U16(w0, 0), U16(w0, 16), U16(w1, 0), U16(w1, 16)};
            return Fill::Done;
        case NumberClass::Float:
            // Each word holds two halves, the lower one first. With w0 = 0x3C000000 and w1 =
            // 0x00003C00, where 0x3C00 is 1.0 as a half float, the components are 0, 1, 1, 0.
            c = {Half(w0, 0), Half(w0, 16), Half(w1, 0), Half(w1, 16)};
            return Fill::Done;
        default:
            return Fill::BadNumberFormat;
        }
    case DataFormat::Format32_32_32_32:
        // The hardware keeps only 64 bits of clear colour: x, y and z share the first word.
        if (n != NumberClass::Integer && n != NumberClass::Float) {
            return Fill::BadNumberFormat;
        }
        c = {w0, w0, w0, w1};
        return Fill::Done;
    case DataFormat::Format5_6_5:
        // The 16-bit packed formats from here on convert as Unorm without looking at the number
        // class. This one has no fourth field, so c[3] stays at the default.
        c[0] = U5(w0, 0);
        c[1] = U6(w0, 5);
        c[2] = U5Top(w0);
        return Fill::Done;
    case DataFormat::Format1_5_5_5:
        c[0] = U5(w0, 0);
        c[1] = U5(w0, 5);
        c[2] = U5(w0, 10);
        // A single bit can only mean 0.0 or 1.0: 0x7FFF gives 0.0 and 0x8000 gives 1.0. Because
        // this is a comparison, a set bit above 15 gives 1.0 as well.
        c[3] = Bits(w0 >= 0x8000 ? 1.0f : 0.0f);
        return Fill::Done;
    case DataFormat::Format5_5_5_1:
        c[0] = Bits((w0 & 1) ? 1.0f : 0.0f);
        c[1] = U5(w0, 1);
        c[2] = U5(w0, 6);
        c[3] = U5(w0, 11);
        return Fill::Done;
    case DataFormat::Format4_4_4_4:
        c = {U4(w0, 0), U4(w0, 4), U4(w0, 8), U4Top(w0)};
        return Fill::Done;
    default:
        // Reached by data formats without a case above, such as the block-compressed ones, 5_9_9_9
        // and 32_32_32.
        return Fill::BadDataFormat;
    }
}

} // namespace

// Unpacks the clear words into components in the format's own order, then routes them through the
// buffer's swizzle. A format pair that cannot be unpacked is logged and yields the swizzled
// default instead of stopping.
vk::ClearColorValue ColorBufferClearValue(const AmdGpu::ColorBuffer& color_buffer) {
    const DataFormat f = color_buffer.GetDataFmt();
    const NumberFormat n = color_buffer.GetNumberFmt();
    const bool integer = n == NumberFormat::Uint || n == NumberFormat::Sint;
    // Missing components read as 0, 0, 0, 1, and the one must suit the format: integer 1 or the
    // bits of 1.0f. A Format8 Unorm buffer thus ends up as x, 0, 0, 1.0 before the swizzle.
    AmdGpu::ColorWords value{0, 0, 0, integer ? 1u : Bits(1.0f)};

    // FillComponents works on a copy that starts from the defaults, so value changes only when the
    // fill succeeded.
    AmdGpu::ColorWords filled = value;
    switch (
        FillComponents(f, ClassOf(n), color_buffer.clear_word0, color_buffer.clear_word1, filled)) {
    case Fill::Done:
        value = filled;
        break;
    case Fill::BadNumberFormat:
        LOG_ERROR("Render.Vulkan", "Unsupported number type {} for format {}", n, f);
        break;
    case Fill::BadDataFormat:
        LOG_ERROR("Render.Vulkan", "Unsupported color buffer format: {}", f);
        break;
    }

    // Each output picks from the same unswizzled value, so the defaults have to be in place before
    // this step.
    const auto selects = color_buffer.Swizzle();
    // The words are handed over through the uint32 member even for float formats:
    // VkClearColorValue is a union, and the image's format decides how its bits are read.
    return vk::ClearColorValue{std::array<uint32_t, 4>{
        AmdGpu::ApplySingle(value, selects[0]), AmdGpu::ApplySingle(value, selects[1]),
        AmdGpu::ApplySingle(value, selects[2]), AmdGpu::ApplySingle(value, selects[3])}};
}

} // namespace Vulkan::LiverpoolToVK
