#pragma once
// What the two host passes share: the push-descriptor layout, the full-screen pipeline, the
// sampler, the debug labels and the barrier that leaves a target in GENERAL.
#include <cstdint>
#include <span>
#include <string_view>

#include <vulkan/vulkan.hpp>

namespace Vulkan::HostPasses {

// One combined image sampler at binding 0 for the fragment stage, pushed per draw.
vk::UniqueDescriptorSetLayout CreatePushDescriptorLayout(vk::Device device,
                                                         std::string_view check_text);

// The set layout and one fragment push-constant range of push_size bytes at offset 0.
vk::UniquePipelineLayout CreatePassLayout(vk::Device device, vk::DescriptorSetLayout set_layout,
                                          uint32_t push_size, std::string_view check_text);

// The full-screen triangle pipeline for dynamic rendering into one attachment of format.
vk::UniquePipeline CreatePassPipeline(vk::Device device, vk::PipelineLayout layout,
                                      vk::ShaderModule vertex, vk::ShaderModule fragment,
                                      vk::Format format, std::string_view check_text);

// The pass's sampler: filter for magnification and minification, nearest mips, clamped in U and V.
vk::UniqueSampler CreatePassSampler(vk::Device device, vk::Filter filter,
                                    std::string_view check_text);

// A module from the embedded words; stops with "Assertion Failed!" when none comes back.
vk::ShaderModule MakeModule(vk::Device device, std::span<const uint32_t> words);

// DUSKREND_VK_MARKERS, read once per process.
bool LabelsOn();

// Binds, sets the viewport and scissor to the target, pushes the descriptor and the push
// constants, draws the triangle inside dynamic rendering and closes with the barrier.
struct DrawInfo {
    vk::Pipeline pipeline;
    vk::PipelineLayout layout;
    vk::Sampler sampler;
    vk::ImageView source;
    vk::ImageLayout source_layout;
    const void* push_data;
    uint32_t push_size;
    vk::AttachmentLoadOp load;
    const char* label;
};
void RecordPass(vk::CommandBuffer cmd, const DrawInfo& info, uint32_t width, uint32_t height,
                vk::Image target_image, vk::ImageView target_view);

} // namespace Vulkan::HostPasses
