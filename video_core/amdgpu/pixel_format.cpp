/*
 * Answers questions about GCN formats from tables built at compile time out of the header's lists,
 * and turns packed component bits into floats. The three count functions share the range check in
 * InfoOf, while the NameOf pair also rejects values without a name. The small-float decoders take
 * exponent and mantissa apart by hand; the normalized ones multiply the integer code by a constant
 * scale. No mutable state is kept, so the calls do not depend on each other.
 */
#include "video_core/amdgpu/pixel_format.h"

#include <bit>

#include "common/assert.h"

namespace AmdGpu {
namespace {

struct DataFormatInfo {
    std::string_view name;
    uint32_t components;
    uint32_t bits_per_block;
    uint32_t bits_per_element;
};

// Values 0-41; the unnamed ones have no name, no components and all-ones bit counts.
constexpr uint32_t kDataFormatCount = 42;
constexpr uint32_t kNumberFormatCount = 16;

constexpr std::array<DataFormatInfo, kDataFormatCount> kDataFormats = [] {
    std::array<DataFormatInfo, kDataFormatCount> table{};
    // Must run before the rows are applied, so that a value without a row, such as 15, keeps these
    // markers.
    for (DataFormatInfo& info : table) {
        info = {{}, 0, 0xFFFFFFFFu, 0xFFFFFFFFu};
    }
#define AMDGPU_DATA_FORMAT_ROW(value, name, comps, block, elem)                                    \
    table[value] = {#name, comps, block, elem};
    // A row with a value of 42 or more would index past the table and so fail to compile;
    // kDataFormatCount has to grow with the list.
    AMDGPU_DATA_FORMAT_LIST(AMDGPU_DATA_FORMAT_ROW)
#undef AMDGPU_DATA_FORMAT_ROW
    return table;
}();

// The values without a row (8, 14 and 15) keep an empty view, which NameOf takes as having no
// name.
constexpr std::array<std::string_view, kNumberFormatCount> kNumberFormatNames = [] {
    std::array<std::string_view, kNumberFormatCount> names{};
#define AMDGPU_NUMBER_FORMAT_ROW(value, name) names[value] = #name;
    AMDGPU_NUMBER_FORMAT_LIST(AMDGPU_NUMBER_FORMAT_ROW)
#undef AMDGPU_NUMBER_FORMAT_ROW
    return names;
}();

const DataFormatInfo& InfoOf(DataFormat format) {
    const uint32_t index = static_cast<uint32_t>(format);
    // Every value from 42 up is unnamed, so print the number rather than
    // ending in the name lookup's own stop.
    ASSERT_MSG(index < kDataFormatCount, "Invalid data format = {}", index);
    return kDataFormats[index];
}

} // namespace

std::string_view NameOf(DataFormat format) {
    const uint32_t index = static_cast<uint32_t>(format);
    // The range test comes first, so the table is not read out of bounds. FormatInvalid has a row
    // and therefore a name.
    if (index >= kDataFormatCount || kDataFormats[index].name.empty()) {
        UNREACHABLE();
    }
    return kDataFormats[index].name;
}

std::string_view NameOf(NumberFormat format) {
    const uint32_t index = static_cast<uint32_t>(format);
    if (index >= kNumberFormatCount || kNumberFormatNames[index].empty()) {
        UNREACHABLE();
    }
    return kNumberFormatNames[index];
}

uint32_t NumComponents(DataFormat format) {
    return InfoOf(format).components;
}

uint32_t NumBitsPerBlock(DataFormat format) {
    return InfoOf(format).bits_per_block;
}

uint32_t NumBitsPerElement(DataFormat format) {
    return InfoOf(format).bits_per_element;
}

ComponentSelects ArrangeSelectsForFormat(DataFormat format, ComponentSelects s) {
    switch (format) {
    case DataFormat::Format8:
    case DataFormat::Format16:
    case DataFormat::Format32:
        // Only W is redirected: {X, Zero, Zero, W} becomes {X, Zero, Zero, X}. s is a by-value
        // copy, so the caller's selects stay as they are.
        for (ComponentSelect& c : s) {
            if (c == ComponentSelect::W) {
                c = ComponentSelect::X;
            }
        }
        return s;
    case DataFormat::Format11_11_10:
    case DataFormat::Format5_6_5:
    case DataFormat::Format1_5_5_5:
        // This case and the next two move whole selects between positions. From {X, Y, Z, W} this
        // one gives {Z, Y, X, W}, the next {W, Z, Y, X} and the last {Y, Z, W, X}.
        return {s[2], s[1], s[0], s[3]};
    case DataFormat::Format10_10_10_2:
        return {s[3], s[2], s[1], s[0]};
    case DataFormat::Format4_4_4_4:
        return {s[1], s[2], s[3], s[0]};
    default:
        return s;
    }
}

uint32_t PackSelects(const ComponentSelects& s) {
    // Each select is widened to 32 bits before its shift. {X, Y, Z, W} has the values 4, 5, 6 and
    // 7 and packs to 0x07060504.
    return uint32_t{static_cast<uint8_t>(s[0])} | uint32_t{static_cast<uint8_t>(s[1])} << 8 |
           uint32_t{static_cast<uint8_t>(s[2])} << 16 | uint32_t{static_cast<uint8_t>(s[3])} << 24;
}

uint32_t ApplySingle(const ColorWords& colour, ComponentSelect select) {
    switch (select) {
    case ComponentSelect::Zero:
        return 0;
    case ComponentSelect::One:
        return std::bit_cast<uint32_t>(1.0f);
    case ComponentSelect::X:
        return colour[0];
    case ComponentSelect::Y:
        return colour[1];
    case ComponentSelect::Z:
        return colour[2];
    case ComponentSelect::W:
        return colour[3];
    }
    // Reached for a select that is not an enumerator, such as 2 or 3.
    UNREACHABLE();
}

namespace {

// The packed unsigned floats: 5 exponent bits (bias 15) above MantissaBits, no sign.
template <uint32_t MantissaBits>
float UnsignedSmallFloatToFloat(uint16_t bits) {
    constexpr uint32_t kMantissaMask = (1u << MantissaBits) - 1;
    const uint32_t e = (bits >> MantissaBits) & 0x1F;
    const uint32_t m = bits & kMantissaMask;
    if (e == 31) {
        // A zero mantissa gives infinity, any other a NaN with the mantissa in its lowest bits.
        return std::bit_cast<float>(0x7F800000u + m);
    }
    constexpr float kMantissaScale = 1.0f / static_cast<float>(1u << MantissaBits);
    if (e == 0) {
        return static_cast<float>(m) * kMantissaScale * (1.0f / 16384.0f); // denormal: 2^-14
    }
    // The scale is 2^(e - 15), split in two because a shift count must not be negative. For the
    // 11-bit value 0x3A0, e = 14 and m = 32, so the result is (1 + 32/64) * 1/2 = 0.75.
    const float scale =
        e < 15 ? 1.0f / static_cast<float>(0x8000u >> e) : static_cast<float>(1u << (e - 15));
    return (1.0f + static_cast<float>(m) * kMantissaScale) * scale;
}

} // namespace

float Uf11ToFloat(uint16_t bits) {
    return UnsignedSmallFloatToFloat<6>(bits);
}

float Uf10ToFloat(uint16_t bits) {
    return UnsignedSmallFloatToFloat<5>(bits);
}

float HalfToFloat(uint16_t bits) {
    const uint32_t sign = static_cast<uint32_t>(bits & 0x8000) << 16;
    const uint32_t e = (bits >> 10) & 0x1F;
    const uint32_t m = bits & 0x3FF;
    if (e == 31) {
        // Infinities and NaN payloads carry over.
        return std::bit_cast<float>(sign | 0x7F800000u | (m << 13));
    }
    if (e == 0) {
        // Zero or subnormal: m x 2^-24 is exact in single precision.
        const float magnitude = static_cast<float>(m) * (1.0f / 16777216.0f);
        // The sign is put in as a bit, so 0x8000 gives -0.0.
        return std::bit_cast<float>(sign | std::bit_cast<uint32_t>(magnitude));
    }
    // 112 is the difference between the exponent biases, 127 - 15, and 13 that between the
    // mantissa widths, 23 - 10. For 0xC000, e = 16 becomes 128 and the result is -2.0.
    return std::bit_cast<float>(sign | ((e + 112) << 23) | (m << 13));
}

namespace {

// A Bits-wide unsigned normalized code: the largest code is 1.0.
template <uint32_t Bits>
float UnormToFloat(uint32_t value) {
    // The value is not masked, so callers must pass just the field's bits: with Bits = 4 the scale
    // is 1/15, and 255 would give about 17.
    constexpr float kScale = 1.0f / static_cast<float>((1u << Bits) - 1);
    return static_cast<float>(value) * kScale;
}

// A Bits-wide signed normalized code: the largest positive code is 1.0.
template <uint32_t Bits>
float SnormToFloat(int32_t value) {
    // For 8 bits the scale is 1/127, so -128 gives about -1.008. For 2 bits it is 1, so the codes
    // -2 to 1 come out unchanged.
    constexpr float kScale = 1.0f / static_cast<float>((1u << (Bits - 1)) - 1);
    return static_cast<float>(value) * kScale;
}

} // namespace

float Unorm2ToFloat(uint8_t value) {
    return UnormToFloat<2>(value);
}
float Unorm4ToFloat(uint8_t value) {
    return UnormToFloat<4>(value);
}
float Unorm5ToFloat(uint8_t value) {
    return UnormToFloat<5>(value);
}
float Unorm6ToFloat(uint8_t value) {
    return UnormToFloat<6>(value);
}
float Unorm8ToFloat(uint8_t value) {
    return UnormToFloat<8>(value);
}
float Unorm10ToFloat(uint16_t value) {
    return UnormToFloat<10>(value);
}
float Unorm16ToFloat(uint16_t value) {
    return UnormToFloat<16>(value);
}

float Snorm2ToFloat(int8_t value) {
    return SnormToFloat<2>(value);
}
float Snorm8ToFloat(int8_t value) {
    return SnormToFloat<8>(value);
}
float Snorm10ToFloat(int16_t value) {
    return SnormToFloat<10>(value);
}
float Snorm16ToFloat(int16_t value) {
    return SnormToFloat<16>(value);
}

} // namespace AmdGpu
