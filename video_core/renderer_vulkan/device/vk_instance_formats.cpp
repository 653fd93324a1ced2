// Host format support of Vulkan::Instance: the features recorded once at
// start-up, the fallbacks, and the start-up report of formats that fall short.
#include <array>
#include <span>

#include "common/assert.h"
#include "video_core/renderer_vulkan/formats/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/formats/vk_format_fallback.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"

namespace Vulkan {
namespace {

// Formats the renderer asks for besides those of its two tables.
constexpr std::array kExtraFormats{
    vk::Format::eA2R10G10B10UnormPack32,
    vk::Format::eB8G8R8A8Unorm,
    vk::Format::eB8G8R8A8Srgb,
    vk::Format::eD24UnormS8Uint,
};

} // namespace

// The arrays are static, so the returned span stays valid after the call. Their order is the order
// of preference: D16S8 tries D24S8 before D32S8. A format listed here must also be queried in
// QueryFormatProperties, or looking it up would trip the assertion.
std::span<const vk::Format> FormatAlternatives(vk::Format format) {
    static constexpr std::array kR8Srgb{vk::Format::eR8Unorm};
    static constexpr std::array kR8G8Srgb{vk::Format::eR8G8Unorm};
    static constexpr std::array kD16S8{vk::Format::eD24UnormS8Uint, vk::Format::eD32SfloatS8Uint};
    switch (format) {
    case vk::Format::eR8Srgb:
        return kR8Srgb;
    case vk::Format::eR8G8Srgb:
        return kR8G8Srgb;
    case vk::Format::eD16UnormS8Uint:
        return kD16S8;
    default:
        return {};
    }
}

// Must run before any format lookup. The map is built locally and moved in at the end, replacing
// earlier results as a whole.
void Instance::QueryFormatProperties() {
    std::unordered_map<vk::Format, vk::FormatProperties3> map;
    const auto query = [&](vk::Format format) {
        // Several table rows can share one host format, so this saves repeated driver queries.
        if (map.contains(format)) {
            return;
        }
        // FormatProperties3 is chained in because its feature flags are 64 bits wide, matching the
        // FormatFeatureFlags2 used by the lookups.
        const auto chain = physical_device.getFormatProperties2<vk::FormatProperties2,
                                                                vk::FormatProperties3>(format);
        map.emplace(format, chain.get<vk::FormatProperties3>());
    };
    for (const LiverpoolToVK::SurfaceFormatInfo& row : LiverpoolToVK::SurfaceFormatTable()) {
        query(row.vk_format);
    }
    for (const LiverpoolToVK::DepthFormatInfo& row : LiverpoolToVK::DepthFormatTable()) {
        query(row.vk_format);
    }
    for (const vk::Format format : kExtraFormats) {
        query(format);
    }
    format_properties = std::move(map);
}

vk::FormatFeatureFlags2 Instance::GetFormatFeatureFlags(vk::Format format) const {
    const auto it = format_properties.find(format);
    ASSERT_MSG(it != format_properties.end(), "Properties of format {} have not been queried.",
               vk::to_string(format));
    // Image and buffer features are merged, so a set bit does not tell which of the two it came
    // from. Linear tiling is left out: a format usable only with linear images appears
    // unsupported.
    return it->second.optimalTilingFeatures | it->second.bufferFeatures;
}

// All requested bits must be present: asking for sampling and blending where just sampling exists
// gives false. The undefined format is answered before the lookup and counts as supported.
bool Instance::IsFormatSupported(vk::Format format, vk::FormatFeatureFlags2 flags) const {
    if (format == vk::Format::eUndefined) {
        return true;
    }
    return (GetFormatFeatureFlags(format) & flags) == flags;
}

// The support test is passed as a callback, so candidates go through the same lookup and must have
// been queried too. If eR8Srgb lacks the flags and eR8Unorm has them, the answer is eR8Unorm.
vk::Format Instance::GetSupportedFormat(vk::Format format, vk::FormatFeatureFlags2 flags) const {
    return SelectSupportedFormat(format, flags, [this](vk::Format f, vk::FormatFeatureFlags2 w) {
        return IsFormatSupported(f, w);
    });
}

// Needs the results of QueryFormatProperties. One BC1 query stands for block texel views in
// general; an error result just means no support and does not stop start-up.
void Instance::CollectImageFormatInfo() {
    const vk::PhysicalDeviceImageFormatInfo2 info{
        .format = vk::Format::eBc1RgbaUnormBlock,
        .type = vk::ImageType::e2D,
        .tiling = vk::ImageTiling::eOptimal,
        .usage = vk::ImageUsageFlagBits::eSampled,
        .flags = vk::ImageCreateFlagBits::eBlockTexelViewCompatible,
    };
    const auto [result, image_properties] = physical_device.getImageFormatProperties2(info);
    block_texel_view_supported = result == vk::Result::eSuccess;
    LOG_INFO("Render.Vulkan", "Block Texel View support: {}",
             block_texel_view_supported ? "Yes" : "No");

    for (const LiverpoolToVK::SurfaceFormatInfo& row : LiverpoolToVK::SurfaceFormatTable()) {
        if (row.vk_format == vk::Format::eUndefined) {
            continue;
        }
        // Leaves the bits the row wants and the host lacks: wanting 0b111 with 0b101 available
        // gives 0b010. The result is only logged; neither the table nor the stored properties
        // change.
        const vk::FormatFeatureFlags2 missing = row.flags & ~GetFormatFeatureFlags(row.vk_format);
        if (missing) {
            LOG_WARNING("Render.Vulkan",
                        "Surface format data_format={}, number_format={} is not fully supported "
                        "(vk_format={}, missing features={})",
                        static_cast<uint32_t>(row.data_format),
                        static_cast<uint32_t>(row.number_format), vk::to_string(row.vk_format),
                        vk::to_string(missing));
        }
    }
    for (const LiverpoolToVK::DepthFormatInfo& row : LiverpoolToVK::DepthFormatTable()) {
        const vk::FormatFeatureFlags2 missing = row.flags & ~GetFormatFeatureFlags(row.vk_format);
        if (missing) {
            LOG_WARNING("Render.Vulkan",
                        "Depth format z_format={}, stencil_format={} is not fully supported "
                        "(vk_format={}, missing features={})",
                        row.z_format, row.stencil_format, vk::to_string(row.vk_format),
                        vk::to_string(missing));
        }
    }
}

} // namespace Vulkan
