#pragma once
// One Vulkan sampler made from a guest sampler descriptor (S#).
#include <array>
#include <cstdint>

#include <vulkan/vulkan.hpp>

#include "video_core/amdgpu/resource.h"

namespace Vulkan {
class Instance;
}

namespace VideoCore {

// What of the device a sampler depends on.
struct SamplerDeviceCaps {
    bool anisotropy = false; // samplerAnisotropy enabled
    float max_anisotropy = 1.0f;
    float max_lod_bias = 0.0f;
    bool custom_border_color = false;
};

// The create info a descriptor gives, before any guest memory is read.
struct SamplerPlan {
    vk::SamplerCreateInfo info{};
    // Border colour type 3 on a device with custom border colours: the four
    // floats at border_address become the colour.
    bool custom_border = false;
    uint64_t border_address = 0;
    // Type 3 without device support: opaque black instead.
    bool custom_unsupported = false;
};

// MAX_ANISO_RATIO 0-4 as 1, 2, 4, 8, 16; 5-7 stop.
float MaxAniso(const AmdGpu::Sampler& sampler);

SamplerPlan PlanSampler(const AmdGpu::Sampler& sampler, const SamplerDeviceCaps& caps,
                        uint64_t border_table_base, bool compare_enable, float extra_lod_bias);

// Why PlanSampler would end the process for these words, or empty.
const char* SamplerStop(const AmdGpu::Sampler& sampler, const SamplerDeviceCaps& caps);

class Sampler {
public:
    Sampler(const Vulkan::Instance& instance, const AmdGpu::Sampler& sampler,
            uint64_t border_table_base, bool compare_enable, float extra_lod_bias);
    ~Sampler();
    Sampler(Sampler&&) noexcept = default;
    Sampler& operator=(Sampler&&) noexcept = default;
    Sampler(const Sampler&) = delete;
    Sampler& operator=(const Sampler&) = delete;

    vk::Sampler Handle() const { return *handle; }
    // The custom border colour read when the sampler was made (zeros otherwise).
    const std::array<float, 4>& BorderColor() const { return border_color; }

private:
    vk::UniqueSampler handle;
    std::array<float, 4> border_color{};
};

SamplerDeviceCaps SamplerCapsOf(const Vulkan::Instance& instance);

} // namespace VideoCore
