#pragma once
// Scales the game's display buffer into a presenter frame (or the sharpening input) with a
// box of bilinear taps, and encodes it for the swapchain.
#include <cstdint>

#include <vulkan/vulkan.hpp>

#include "video_core/renderer_vulkan/presenter/vk_presenter_frame.h"

namespace Vulkan::HostPasses {

class PostProcessingPass {
public:
    // The fragment program's push constants, byte for byte.
    struct Settings {
        float gamma = 1.0f;       // 1.0: the standard sRGB curve
        uint32_t hdr = 0;         // non-zero: HDR10 output, written unencoded
        uint32_t srgb_input = 0;  // non-zero: sRGB values in a format read without decoding
    };
    static_assert(sizeof(Settings) == 12);

    // Once, with the swapchain's surface format; the pipeline keeps it.
    void Create(vk::Device device, uint32_t color_format);

    // The caller left source in SHADER_READ_ONLY_OPTIMAL and target in COLOR_ATTACHMENT_OPTIMAL;
    // the target ends in GENERAL.
    void Render(vk::CommandBuffer cmd, vk::ImageView source, const Frame& target,
                const Settings& settings) const;

private:
    vk::UniquePipeline pipeline;
    vk::UniquePipelineLayout pipeline_layout;
    vk::UniqueDescriptorSetLayout descriptor_set_layout;
    vk::UniqueSampler sampler;
};

} // namespace Vulkan::HostPasses
