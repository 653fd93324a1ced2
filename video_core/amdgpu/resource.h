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

// The guest's name for the same field, used where an image type is meant.
using ImageType = TextureType;

// True for the array types and the cube.
inline bool IsArrayType(TextureType type) {
    return type == TextureType::Cube || type == TextureType::Color1DArray ||
           type == TextureType::Color2DArray || type == TextureType::Color2DMsaaArray;
}

struct ImageResource {
    std::array<uint32_t, 8> raw{};

    uint64_t base_address() const {
        return (uint64_t{raw[0]} | (uint64_t{raw[1] & 0x3F} << 32)) << 8;
    }
    // Unsigned 4.8 fixed point.
    uint32_t min_lod() const {
        return (raw[1] >> 8) & 0xFFF;
    }
    DataFormat data_format() const {
        return static_cast<DataFormat>((raw[1] >> 20) & 0x3F);
    }
    NumberFormat number_format() const {
        return static_cast<NumberFormat>((raw[1] >> 26) & 0xF);
    }
    uint32_t width() const {
        return (raw[2] & 0x3FFF) + 1;
    }
    uint32_t height() const {
        return ((raw[2] >> 14) & 0x3FFF) + 1;
    }
    // The four DST_SEL fields, x in bits 0-2.
    uint32_t dst_sel_raw() const {
        return raw[3] & 0xFFF;
    }
    uint32_t base_level() const {
        return (raw[3] >> 12) & 0xF;
    }
    uint32_t last_level() const {
        return (raw[3] >> 16) & 0xF;
    }
    uint32_t tiling_index() const {
        return (raw[3] >> 20) & 0x1F;
    }
    bool pow2_pad() const {
        return (raw[3] >> 25) & 1;
    }
    TextureType type() const {
        return static_cast<TextureType>(raw[3] >> 28);
    }
    // DEPTH field: depth - 1 of a 3D image, else layers - 1.
    uint32_t depth_field() const {
        return raw[4] & 0x1FFF;
    }
    uint32_t pitch() const {
        return ((raw[4] >> 13) & 0x3FFF) + 1;
    }
    uint32_t base_array() const {
        return raw[5] & 0x1FFF;
    }
    uint32_t last_array() const {
        return (raw[5] >> 13) & 0x1FFF;
    }
    bool alt_tiling() const {
        return (raw[6] >> 24) & 1;
    }
    bool IsMsaa() const {
        return type() == TextureType::Color2DMsaa || type() == TextureType::Color2DMsaaArray;
    }

    // The component selects (red, green, blue, alpha), packed a byte each from
    // red in bits 0-7, rearranged for the packing of the data format. Inline, over the format
    // services alone, so that the shader recompiler reads it without the device layer.
    uint32_t DstSelect() const {
        const uint32_t sel = dst_sel_raw();
        const ComponentSelects selects{static_cast<ComponentSelect>(sel & 7),
                                       static_cast<ComponentSelect>((sel >> 3) & 7),
                                       static_cast<ComponentSelect>((sel >> 6) & 7),
                                       static_cast<ComponentSelect>((sel >> 9) & 7)};
        return PackSelects(ArrangeSelectsForFormat(data_format(), selects));
    }
    // The bank of the base address under the alternative tiling; 0 when it
    // does not apply.
    uint32_t AltTileBank() const;
};

// The sampler descriptor (S#).
struct Sampler {
    std::array<uint32_t, 4> raw{};

    uint32_t clamp_x() const { return raw[0] & 7; }
    uint32_t clamp_y() const { return (raw[0] >> 3) & 7; }
    uint32_t clamp_z() const { return (raw[0] >> 6) & 7; }
    uint32_t max_aniso_ratio() const { return (raw[0] >> 9) & 7; }
    uint32_t depth_compare_func() const { return (raw[0] >> 12) & 7; }
    // Unsigned 4.8 fixed point.
    uint32_t min_lod() const { return raw[1] & 0xFFF; }
    uint32_t max_lod() const { return (raw[1] >> 12) & 0xFFF; }
    // Signed 14 bits in 1/256.
    int32_t lod_bias() const { return static_cast<int32_t>((raw[2] & 0x3FFF) << 18) >> 18; }
    uint32_t xy_mag_filter() const { return (raw[2] >> 20) & 3; }
    uint32_t xy_min_filter() const { return (raw[2] >> 22) & 3; }
    uint32_t mip_filter() const { return (raw[2] >> 26) & 3; }
    uint32_t border_color_ptr() const { return raw[3] & 0xFFF; }
    uint32_t border_color_type() const { return raw[3] >> 30; }
};

} // namespace AmdGpu

template <>
struct fmt::formatter<AmdGpu::TextureType> : fmt::formatter<std::string_view> {
    auto format(AmdGpu::TextureType value, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(AmdGpu::NameOf(value), ctx);
    }
};
