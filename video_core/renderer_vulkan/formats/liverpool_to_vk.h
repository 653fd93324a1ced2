#pragma once
// GPU register values and GCN formats to the Vulkan values the renderer records.
// Values Vulkan cannot express become the nearest one with a warning; values
// outside their register field's enumeration stop the process.
#include <cstdint>
#include <span>

#include <vulkan/vulkan.hpp>

#include "video_core/amdgpu/pixel_format.h"

namespace AmdGpu {
struct ColorBuffer;
}

namespace Vulkan::LiverpoolToVK {

vk::StencilOp StencilOp(uint32_t op);
vk::CompareOp CompareOp(uint32_t func);
vk::CompareOp DepthCompare(uint32_t func);
vk::PrimitiveTopology PrimitiveType(uint32_t type);
// Whether face culling applies to the primitives of this type.
bool IsPrimitiveCulled(uint32_t type);
vk::PolygonMode PolygonMode(uint32_t mode);
vk::CullModeFlags CullMode(uint32_t mode);
vk::FrontFace FrontFace(uint32_t winding);
vk::BlendFactor BlendFactor(uint32_t factor);
bool IsDualSourceBlendFactor(uint32_t factor);
vk::BlendOp BlendOp(uint32_t func);
// Raster-operation code: source 0xCC, destination 0xAA.
vk::LogicOp LogicOp(uint32_t rop);
vk::SamplerAddressMode ClampMode(uint32_t mode);
vk::Filter Filter(uint32_t filter);
vk::SamplerMipmapMode MipFilter(uint32_t filter);
vk::BorderColor BorderColor(uint32_t type);
// Only the low byte is read.
vk::ComponentSwizzle ComponentSwizzle(uint32_t select);
// Four selects, x in the lowest byte.
vk::ComponentMapping ComponentMapping(uint32_t selects);
vk::SampleCountFlagBits RawNumSamples(uint32_t count);
// The largest supported count not above the request; 1 when none is supported.
vk::SampleCountFlagBits NumSamples(uint32_t count, vk::SampleCountFlags supported);

// What the renderer expects of the host for a table format.
struct SurfaceFormatInfo {
    AmdGpu::DataFormat data_format;
    AmdGpu::NumberFormat number_format;
    vk::Format vk_format;
    vk::FormatFeatureFlags2 flags;
};

struct DepthFormatInfo {
    uint32_t z_format;       // 0 invalid, 1 16-bit, 3 32-bit float
    uint32_t stencil_format; // 0 invalid, 1 8-bit
    vk::Format vk_format;
    vk::FormatFeatureFlags2 flags;
};

std::span<const SurfaceFormatInfo> SurfaceFormatTable();
std::span<const DepthFormatInfo> DepthFormatTable();

// Stops for a real data format whose pair has no row. The caller keeps the
// data format below 64 and the number format below 16.
vk::Format SurfaceFormat(AmdGpu::DataFormat data_format, AmdGpu::NumberFormat number_format);
// The same grid entry, never stopping: UNDEFINED for a pair without a row.
vk::Format LookupSurfaceFormat(AmdGpu::DataFormat data_format, AmdGpu::NumberFormat number_format);
vk::Format DepthFormat(uint32_t z_format, uint32_t stencil_format);

// The clear colour a fast-cleared colour buffer holds, swizzled as the target is.
vk::ClearColorValue ColorBufferClearValue(const AmdGpu::ColorBuffer& color_buffer);

} // namespace Vulkan::LiverpoolToVK
