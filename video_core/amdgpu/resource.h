#pragma once
// The fields of the GCN buffer descriptor (V#) and image descriptor (T#) that the shader
// backend reads, over the raw descriptor dwords.
#include <array>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "video_core/amdgpu/pixel_format.h"

namespace AmdGpu {

// The image type field of a T#.
enum class TextureType : uint32_t {
    Invalid = 0,
    Color1D = 8,
    Color2D = 9,
    Color3D = 10,
    Cube = 11,
    Color1DArray = 12,
    Color2DArray = 13,
    Color2DMsaa = 14,
    Color2DMsaaArray = 15,
};

inline std::string_view NameOf(TextureType type) {
    switch (type) {
    case TextureType::Invalid:
        return "Invalid";
    case TextureType::Color1D:
        return "Color1D";
    case TextureType::Color2D:
        return "Color2D";
    case TextureType::Color3D:
        return "Color3D";
    case TextureType::Cube:
        return "Cube";
    case TextureType::Color1DArray:
        return "Color1DArray";
    case TextureType::Color2DArray:
        return "Color2DArray";
    case TextureType::Color2DMsaa:
        return "Color2DMsaa";
    case TextureType::Color2DMsaaArray:
        return "Color2DMsaaArray";
    }
    return "Unknown";
}

struct BufferResource {
    std::array<uint32_t, 4> raw{};

    uint32_t stride() const {
        return (raw[1] >> 16) & 0x3FFF;
    }
    uint32_t num_records() const {
        return raw[2];
    }
    NumberFormat number_format() const {
        return static_cast<NumberFormat>((raw[3] >> 12) & 7);
    }
    DataFormat data_format() const {
        return static_cast<DataFormat>((raw[3] >> 15) & 0xF);
    }
    uint32_t memory_type() const {
        return (raw[3] >> 27) & 7;
    }
};

struct ImageResource {
    std::array<uint32_t, 8> raw{};

    DataFormat data_format() const {
        return static_cast<DataFormat>((raw[1] >> 20) & 0x3F);
    }
    NumberFormat number_format() const {
        return static_cast<NumberFormat>((raw[1] >> 26) & 0xF);
    }
    uint32_t base_level() const {
        return (raw[3] >> 12) & 0xF;
    }
    uint32_t last_level() const {
        return (raw[3] >> 16) & 0xF;
    }
    TextureType type() const {
        return static_cast<TextureType>(raw[3] >> 28);
    }
};

} // namespace AmdGpu

template <>
struct fmt::formatter<AmdGpu::TextureType> : fmt::formatter<std::string_view> {
    auto format(AmdGpu::TextureType value, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(AmdGpu::NameOf(value), ctx);
    }
};
