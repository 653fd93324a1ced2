#pragma once
// Sharpens a prepared frame with robust contrast-adaptive sharpening. The post-processing
// pass draws into this pass's input image, which this pass then draws into the frame.
#include <cstdint>
#include <memory>

#include <vulkan/vulkan.hpp>

#include "video_core/renderer_vulkan/presenter/vk_presenter_frame.h"

struct VmaAllocator_T;
using VmaAllocator = VmaAllocator_T*;

namespace Vulkan {
class Scheduler;
}

namespace Vulkan::HostPasses {

class RcasPass {
public:
    RcasPass();
    ~RcasPass();
    RcasPass(const RcasPass&) = delete;
    RcasPass& operator=(const RcasPass&) = delete;

    // Once, after the post-processing pass, with the swapchain's surface format.
    void Create(vk::Device device, VmaAllocator allocator, uint32_t color_format);

    // Makes the input match the target's size and format (an old input is freed once the GPU
    // passed the scheduler's current tick) and readies it to be drawn into; the record is the
    // post-processing pass's target.
    const Frame& Input(vk::CommandBuffer cmd, Scheduler& scheduler, const Frame& target);

    // Draws the sharpened input into the target, which ends in GENERAL.
    void Render(vk::CommandBuffer cmd, const Frame& target, float sharpness) const;

private:
    vk::Device device;
    VmaAllocator allocator = nullptr;
    vk::UniquePipeline pipeline;
    vk::UniquePipelineLayout pipeline_layout;
    vk::UniqueDescriptorSetLayout descriptor_set_layout;
    vk::UniqueSampler sampler;
    std::unique_ptr<Frame> input;
    VmaAllocation input_allocation = nullptr;
};

} // namespace Vulkan::HostPasses
