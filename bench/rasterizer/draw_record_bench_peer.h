#pragma once
// The peer loops' scene on the rows' lavapipe device: a pipeline of the recompiled stages' shape
// (two vertex streams as dynamic vertex input; two textures and two samplers as pushed
// descriptors; the 120-byte push-constant block), its bindings, and a command buffer of its own
// that each pass begins, fills, ends and resets, keeping its memory.
#include <array>
#include <cstdint>
#include <memory>

#include <vulkan/vulkan.hpp>

#include "draw_record_bench_common.h"

namespace DrawRecordBench {

// The recompiled stages' push-constant block (Shader::PushData), for every graphics stage.
inline constexpr uint32_t kPushBytes = 120;
inline constexpr vk::ShaderStageFlags kPushStages{0x1F};

class PeerScene {
public:
    PeerScene();
    ~PeerScene();
    PeerScene(const PeerScene&) = delete;
    PeerScene& operator=(const PeerScene&) = delete;

    // Begins the command buffer and the pass, with every binding a draw needs in place.
    void Begin();
    // Ends the pass and resets the command buffer, keeping its memory for the next pass.
    void EndAndReset();

    void RecordBarePair() {
        cmd.bindPipeline(vk::PipelineBindPoint::eGraphics, pipeline);
        cmd.draw(4, 1, 0, 0);
    }

    void RecordDrawCalls() {
        cmd.setVertexInputEXT(kStreams, bindings.data(), kStreams, attributes.data());
        cmd.bindVertexBuffers(0, kStreams, buffers.data(), offsets.data());
        cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eGraphics, layout, 0,
                                 static_cast<uint32_t>(writes.size()), writes.data());
        cmd.pushConstants(layout, kPushStages, 0, kPushBytes, push.data());
        cmd.bindPipeline(vk::PipelineBindPoint::eGraphics, pipeline);
        cmd.draw(4, 1, 0, 0);
    }

    // Only the draw's pushed descriptors: its textures and samplers.
    void RecordTexturePush() {
        cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eGraphics, layout, 0,
                                 static_cast<uint32_t>(writes.size()), writes.data());
    }

private:
    // The objects behind the handles below.
    struct Objects;
    std::unique_ptr<Objects> objects;
    vk::CommandBuffer cmd;
    vk::Pipeline pipeline;
    vk::PipelineLayout layout;
    std::array<vk::DescriptorImageInfo, kTextures> image_infos{};
    std::array<vk::DescriptorImageInfo, kTextures> sampler_infos{};
    std::array<vk::WriteDescriptorSet, 2 * kTextures> writes{};
    std::array<vk::VertexInputBindingDescription2EXT, kStreams> bindings{};
    std::array<vk::VertexInputAttributeDescription2EXT, kStreams> attributes{};
    std::array<vk::Buffer, kStreams> buffers{};
    std::array<vk::DeviceSize, kStreams> offsets{};
    std::array<uint8_t, kPushBytes> push{};
};

} // namespace DrawRecordBench
