/*
 * Turns a guest sampler descriptor into a Vulkan sampler in two steps. PlanSampler works out the
 * create info from the descriptor and the device's capabilities without touching guest memory, and
 * the Sampler constructor then reads a custom border colour if the plan asks for one and creates
 * the handle. Descriptor values with no valid meaning, and features the device lacks, are replaced
 * by usable ones with a warning, so that creation can go on.
 */
#include "video_core/texture_cache/sampler.h"

#include <algorithm>

#include "common/assert.h"
#include "common/gpu_log.h"
#include "video_core/renderer_vulkan/formats/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/device/runtime_settings_bridge.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"

namespace VideoCore {
namespace {

// Bit 1 selects the anisotropic modes: filters 2 and 3 pass, 0 and 1 do not.
bool IsAnisotropic(uint32_t filter) {
    return (filter & 2) != 0;
}

} // namespace

float MaxAniso(const AmdGpu::Sampler& sampler) {
    const uint32_t ratio = sampler.max_aniso_ratio();
    if (ratio > 4) {
        UNREACHABLE_MSG("Unexpected anisotropy ratio {}", ratio);
    }
    // The ratio is a power-of-two exponent: 3 gives 1 << 3, so 8x. PlanSampler tests for values
    // above 4 itself, so it does not reach the stop above.
    return static_cast<float>(1u << ratio);
}

// The mip filter is tested first, so a descriptor with both problems reports that one. The ratio
// counts only where PlanSampler would use it: with device anisotropy and at least one anisotropic
// filter.
const char* SamplerStop(const AmdGpu::Sampler& sampler, const SamplerDeviceCaps& caps) {
    if (sampler.mip_filter() == 3) {
        return "mip filter 3";
    }
    if (caps.anisotropy &&
        (IsAnisotropic(sampler.xy_mag_filter()) || IsAnisotropic(sampler.xy_min_filter())) &&
        sampler.max_aniso_ratio() > 4) {
        return "anisotropy ratio above 4";
    }
    return "";
}

SamplerPlan PlanSampler(const AmdGpu::Sampler& sampler, const SamplerDeviceCaps& caps,
                        uint64_t border_table_base, bool compare_enable, float extra_lod_bias) {
    namespace L = Vulkan::LiverpoolToVK;
    SamplerPlan plan;
    vk::SamplerCreateInfo& info = plan.info;
    if (caps.anisotropy &&
        (IsAnisotropic(sampler.xy_mag_filter()) || IsAnisotropic(sampler.xy_min_filter()))) {
        // A ratio above 4 (16x) has no meaning: a garbage S# samples at 16x, with a line.
        const bool garbage = sampler.max_aniso_ratio() > 4;
        if (garbage) {
            LOG_WARNING("Render.Vulkan", "S# anisotropy ratio {} above 4; sampling at 16x",
                        sampler.max_aniso_ratio());
        }
        const float ratio = garbage ? 16.0f : MaxAniso(sampler);
        info.anisotropyEnable = VK_TRUE;
        // Vulkan wants a value from 1 to the device limit while anisotropy is enabled: 16x on a
        // device limited to 8 becomes 8.
        info.maxAnisotropy = ratio < 1.0f ? 1.0f : std::min(ratio, caps.max_anisotropy);
    } else {
        info.anisotropyEnable = VK_FALSE;
        info.maxAnisotropy = 1.0f;
    }
    info.borderColor = L::BorderColor(sampler.border_color_type());
    if (info.borderColor == vk::BorderColor::eFloatCustomEXT) {
        if (caps.custom_border_color) {
            plan.custom_border = true;
            // The base counts 256-byte units in its low 40 bits and each table entry is 16 bytes,
            // four floats. Base 0x1000 with index 3 gives 0x100000 + 0x30 = 0x100030.
            plan.border_address = (border_table_base & 0xFF'FFFF'FFFFull) * 256 +
                                  uint64_t{sampler.border_color_ptr()} * 16;
        } else {
            // The constructor reads this flag and logs the fallback.
            plan.custom_unsupported = true;
            info.borderColor = vk::BorderColor::eFloatOpaqueBlack;
        }
    }
    info.magFilter = L::Filter(sampler.xy_mag_filter());
    info.minFilter = L::Filter(sampler.xy_min_filter());
    // Mip filter 3 is reserved: a garbage S# samples its mips at the nearest level.
    if (sampler.mip_filter() == 3) {
        LOG_WARNING("Render.Vulkan", "S# mip filter 3 is reserved; sampling the nearest mip");
    }
    info.mipmapMode = L::MipFilter(sampler.mip_filter() == 3 ? 1 : sampler.mip_filter());
    info.addressModeU = L::ClampMode(sampler.clamp_x());
    info.addressModeV = L::ClampMode(sampler.clamp_y());
    info.addressModeW = L::ClampMode(sampler.clamp_z());
    // The descriptor's bias is in 1/256 steps, so 384 is 1.5. The extra bias is added before the
    // clamp, which keeps the sum inside the range Vulkan allows.
    info.mipLodBias = std::clamp(static_cast<float>(sampler.lod_bias()) / 256.0f + extra_lod_bias,
                                 -caps.max_lod_bias, caps.max_lod_bias);
    info.compareEnable = compare_enable ? VK_TRUE : VK_FALSE;
    info.compareOp = L::DepthCompare(sampler.depth_compare_func());
    // The LOD bounds are in 1/256 steps too: 512 is level 2.0.
    info.minLod = static_cast<float>(sampler.min_lod()) / 256.0f;
    info.maxLod = static_cast<float>(sampler.max_lod()) / 256.0f;
    info.unnormalizedCoordinates = VK_FALSE;
    return plan;
}

SamplerDeviceCaps SamplerCapsOf(const Vulkan::Instance& instance) {
    return {
        .anisotropy = instance.GetFeatures().core.samplerAnisotropy == VK_TRUE,
        .max_anisotropy = instance.GetLimits().maxSamplerAnisotropy,
        .max_lod_bias = instance.GetLimits().maxSamplerLodBias,
        .custom_border_color = instance.GetCapabilities().custom_border_color,
    };
}

Sampler::Sampler(const Vulkan::Instance& instance, const AmdGpu::Sampler& sampler,
                 uint64_t border_table_base, bool compare_enable, float extra_lod_bias) {
    SamplerPlan plan = PlanSampler(sampler, SamplerCapsOf(instance), border_table_base,
                                   compare_enable, extra_lod_bias);
    if (plan.custom_unsupported) {
        LOG_WARNING("Render.Vulkan", "Custom border color is not supported, falling back to black");
    }
    // Declared outside the branch below because plan.info.pNext may point to it, and it has to
    // live until the sampler is created.
    vk::SamplerCustomBorderColorCreateInfoEXT custom{
        .format = vk::Format::eR32G32B32A32Sfloat,
    };
    if (plan.custom_border) {
        if (gpu_read_guest_memory(plan.border_address, border_color.data(), sizeof(border_color))) {
            std::copy(border_color.begin(), border_color.end(),
                      custom.customBorderColor.float32.begin());
            plan.info.pNext = &custom;
        } else {
            // An unreadable entry falls back to black, as without device support.
            LOG_ERROR("Render.Vulkan", "border colour at {:#x} unreadable, using opaque black",
                      plan.border_address);
            plan.info.borderColor = vk::BorderColor::eFloatOpaqueBlack;
        }
    }
    auto [result, sampler_handle] = instance.GetDevice().createSamplerUnique(plan.info);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create sampler: {}",
               vk::to_string(result));
    handle = std::move(sampler_handle);
}

// The unique handle destroys the Vulkan sampler, so the device has to outlive this object.
Sampler::~Sampler() = default;

} // namespace VideoCore
