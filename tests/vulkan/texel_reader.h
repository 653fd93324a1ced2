#pragma once
// Reading an image back through a buffer with a compute shader, for pixel checks on lavapipe.
#include <cstdint>
#include <vector>

#include <vulkan/vulkan.hpp>

namespace VulkanTest {

// out[(y * side + x) * samples + s] = texelFetch(image at binding 0, (x, y), sample s or lod 0),
// as vec4, into the storage buffer at binding 1; dispatched as side x rows x samples.
std::vector<uint32_t> TexelReaderShader(uint32_t side, uint32_t samples = 1);

// The reader's push-descriptor set layout and pipeline layout.
struct TexelReadLayout {
    vk::DescriptorSetLayout set_layout;
    vk::PipelineLayout pipeline_layout;
};
TexelReadLayout CreateTexelReadLayout(vk::Device device);
void DestroyTexelReadLayout(vk::Device device, const TexelReadLayout& layout);

// The reader's compute pipeline for rows `side` texels apart; null when creation failed.
vk::Pipeline CreateTexelReadPipeline(vk::Device device, const TexelReadLayout& layout,
                                     uint32_t side, uint32_t samples);

// Records the read of `view` (in shader-read layout) into `out` over x * y * z invocations and
// makes the buffer's bytes visible to the host.
void RecordTexelRead(vk::CommandBuffer cmd, vk::Pipeline pipeline, vk::PipelineLayout layout,
                     vk::ImageView view, vk::Buffer out, vk::DeviceSize size, uint32_t x,
                     uint32_t y, uint32_t z);

} // namespace VulkanTest
