#pragma once
// GCN data and number formats: the per-format counts, their names, the
// component selects and the scalar conversions of packed component bits.
#include <array>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace AmdGpu {

// X(value, name, components, bits per block, bits per element). A block is one
// texel, or a 4x4 texel block for the BC formats.
#define AMDGPU_DATA_FORMAT_LIST(X)                                                                 \
    X(0, FormatInvalid, 0, 0, 0)                                                                   \
    X(1, Format8, 1, 8, 8)                                                                         \
    X(2, Format16, 1, 16, 16)                                                                      \
    X(3, Format8_8, 2, 16, 16)                                                                     \
    X(4, Format32, 1, 32, 32)                                                                      \
    X(5, Format16_16, 2, 32, 32)                                                                   \
    X(6, Format10_11_11, 3, 32, 32)                                                                \
    X(7, Format11_11_10, 3, 32, 32)                                                                \
    X(8, Format10_10_10_2, 4, 32, 32)                                                              \
    X(9, Format2_10_10_10, 4, 32, 32)                                                              \
    X(10, Format8_8_8_8, 4, 32, 32)                                                                \
    X(11, Format32_32, 2, 64, 64)                                                                  \
    X(12, Format16_16_16_16, 4, 64, 64)                                                            \
    X(13, Format32_32_32, 3, 96, 96)                                                               \
    X(14, Format32_32_32_32, 4, 128, 128)                                                          \
    X(16, Format5_6_5, 3, 16, 16)                                                                  \
    X(17, Format1_5_5_5, 4, 16, 16)                                                                \
    X(18, Format5_5_5_1, 4, 16, 16)                                                                \
    X(19, Format4_4_4_4, 4, 16, 16)                                                                \
    X(20, Format8_24, 2, 32, 32)                                                                   \
    X(21, Format24_8, 2, 32, 32)                                                                   \
    X(22, FormatX24_8_32, 2, 64, 64)                                                               \
    X(32, FormatGB_GR, 3, 16, 16)                                                                  \
    X(33, FormatBG_RG, 3, 16, 16)                                                                  \
    X(34, Format5_9_9_9, 4, 32, 32)                                                                \
    X(35, FormatBc1, 4, 64, 4)                                                                     \
    X(36, FormatBc2, 4, 128, 8)                                                                    \
    X(37, FormatBc3, 4, 128, 8)                                                                    \
    X(38, FormatBc4, 1, 64, 4)                                                                     \
    X(39, FormatBc5, 2, 128, 8)                                                                    \
    X(40, FormatBc6, 3, 128, 8)                                                                    \
    X(41, FormatBc7, 4, 128, 8)

// X(value, name)
#define AMDGPU_NUMBER_FORMAT_LIST(X)                                                               \
    X(0, Unorm)                                                                                    \
    X(1, Snorm)                                                                                    \
    X(2, Uscaled)                                                                                  \
    X(3, Sscaled)                                                                                  \
    X(4, Uint)                                                                                     \
    X(5, Sint)                                                                                     \
    X(6, SnormNz)                                                                                  \
    X(7, Float)                                                                                    \
    X(9, Srgb)                                                                                     \
    X(10, Ubnorm)                                                                                  \
    X(11, UbnormNz)                                                                                \
    X(12, Ubint)                                                                                   \
    X(13, Unscaled)

// Descriptor fields are 6 bits wide; the colour-buffer register carries 5.
enum class DataFormat : uint32_t {
#define AMDGPU_DATA_FORMAT_ENUM(value, name, comps, block, elem) name = value,
    AMDGPU_DATA_FORMAT_LIST(AMDGPU_DATA_FORMAT_ENUM)
#undef AMDGPU_DATA_FORMAT_ENUM
};

// Descriptor fields are 4 bits wide.
enum class NumberFormat : uint32_t {
#define AMDGPU_NUMBER_FORMAT_ENUM(value, name) name = value,
    AMDGPU_NUMBER_FORMAT_LIST(AMDGPU_NUMBER_FORMAT_ENUM)
#undef AMDGPU_NUMBER_FORMAT_ENUM
};

// One byte of a swizzle; 2, 3 and values above 7 are invalid.
enum class ComponentSelect : uint8_t {
    Zero = 0,
    One = 1,
    X = 4,
    Y = 5,
    Z = 6,
    W = 7,
};

using ComponentSelects = std::array<ComponentSelect, 4>;

// Selects in the channel order of a format's packing: one-channel formats read
// their only channel through W too, and the packed formats whose fields are
// stored in reverse are turned around.
ComponentSelects ArrangeSelectsForFormat(DataFormat format, ComponentSelects selects);
// Red in bits 0-7 up to alpha in bits 24-31.
uint32_t PackSelects(const ComponentSelects& selects);

// Four 32-bit words (x, y, z, w) holding float bits or integers.
using ColorWords = std::array<uint32_t, 4>;

// Stop the process for a value without a name.
std::string_view NameOf(DataFormat format);
std::string_view NameOf(NumberFormat format);

// Unnamed values below 42 give 0 components and all-ones bit counts; 42 and
// above stop the process.
uint32_t NumComponents(DataFormat format);
uint32_t NumBitsPerBlock(DataFormat format);
uint32_t NumBitsPerElement(DataFormat format);

// Copies bits, never converts: One is the bits of 1.0f whatever the colour holds.
uint32_t ApplySingle(const ColorWords& colour, ComponentSelect select);

float Uf11ToFloat(uint16_t bits);
float Uf10ToFloat(uint16_t bits);
float HalfToFloat(uint16_t bits);

float Unorm2ToFloat(uint8_t value);
float Unorm4ToFloat(uint8_t value);
float Unorm5ToFloat(uint8_t value);
float Unorm6ToFloat(uint8_t value);
float Unorm8ToFloat(uint8_t value);
float Unorm10ToFloat(uint16_t value);
float Unorm16ToFloat(uint16_t value);

// Callers sign-extend narrower fields from their own top bit first. No clamp:
// the most negative code gives slightly less than -1.0.
float Snorm2ToFloat(int8_t value);
float Snorm8ToFloat(int8_t value);
float Snorm10ToFloat(int16_t value);
float Snorm16ToFloat(int16_t value);

} // namespace AmdGpu

template <>
struct fmt::formatter<AmdGpu::DataFormat> : fmt::formatter<std::string_view> {
    auto format(AmdGpu::DataFormat value, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(AmdGpu::NameOf(value), ctx);
    }
};

template <>
struct fmt::formatter<AmdGpu::NumberFormat> : fmt::formatter<std::string_view> {
    auto format(AmdGpu::NumberFormat value, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(AmdGpu::NameOf(value), ctx);
    }
};
