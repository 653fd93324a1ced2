#pragma once
// What the draws of the open command buffer left bound on the graphics side: the pipeline, the
// pushed constants and descriptors, the vertex input and the vertex and index buffers. A draw
// asks before recording each of them and records only what differs, so that a run of draws of
// one state costs one set of binding calls. Anything else that may disturb that state (a new
// command buffer, the end of a rendering pass, direct recording, another pipeline's binds)
// forgets it, and the next draw binds everything again; the end of a pass keeps the index
// buffer.
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <vulkan/vulkan.hpp>

#include "shader_recompiler/backend/bindings.h"

namespace Vulkan {

class BoundDrawState {
public:
    // Calls a draw did not record because the same state was bound already.
    struct Skipped {
        uint64_t pipelines = 0;
        uint64_t push_constants = 0;
        uint64_t push_descriptors = 0;
        uint64_t descriptor_sets = 0;
        uint64_t vertex_inputs = 0;
        uint64_t vertex_buffers = 0;
        uint64_t index_buffers = 0;
    };

    void Forget() {
        pipeline = vk::Pipeline{};
        push_layout = vk::PipelineLayout{};
        descriptor_layout = vk::PipelineLayout{};
        set_layout = vk::PipelineLayout{};
        vertex_input_valid = false;
        vertex_buffers_valid = false;
        index_valid = false;
    }

    // After a pass ends, before copies, dispatches or other passes: all but the index buffer,
    // which Vulkan keeps until the command buffer ends and nothing else on these command
    // buffers binds.
    void ForgetAfterPass() {
        const bool index_kept = index_valid;
        Forget();
        index_valid = index_kept;
    }

    // Each answers true when the call must be recorded, and then takes the new state as bound.
    bool BindPipeline(vk::Pipeline next) {
        if (next == pipeline) {
            ++skipped.pipelines;
            return false;
        }
        pipeline = next;
        return true;
    }
    // A pipeline bound by a command after the draw's own (the square pass's companion).
    void PipelineBoundBehind(vk::Pipeline last) { pipeline = last; }
    // Descriptor sets bound over the pushed ones.
    void ForgetDescriptors() {
        descriptor_layout = vk::PipelineLayout{};
        set_layout = vk::PipelineLayout{};
    }

    // The bytes a push must cover: offset and size in multiples of 4, size 0 when nothing
    // changed. The whole block after anything that may have left the pushed values undefined
    // or pushed with another layout (a new command buffer, another layout, a forgotten state);
    // else the span from the first to the last changed 4-byte word.
    struct PushRange {
        uint32_t offset = 0;
        uint32_t size = 0;
        explicit operator bool() const { return size != 0; }
        bool operator==(const PushRange&) const = default;
    };
    PushRange PushConstants(vk::PipelineLayout layout, std::span<const uint8_t> bytes);
    bool PushDescriptors(vk::PipelineLayout layout, std::span<const vk::WriteDescriptorSet> writes);
    // A built set bound as set 0 of `layout`.
    bool BindDescriptorSet(vk::PipelineLayout layout, vk::DescriptorSet set);
    bool VertexInput(std::span<const vk::VertexInputBindingDescription2EXT> bindings,
                     std::span<const vk::VertexInputAttributeDescription2EXT> attributes);
    // `sizes` and `strides` empty when the vertex input is dynamic.
    bool VertexBuffers(std::span<const vk::Buffer> buffers, std::span<const vk::DeviceSize> offsets,
                       std::span<const vk::DeviceSize> sizes,
                       std::span<const vk::DeviceSize> strides);
    bool IndexBuffer(vk::Buffer buffer, uint64_t offset, vk::IndexType type);

    const Skipped& SkippedCalls() const { return skipped; }
    // Push-constant calls asked for and the bytes they cover.
    struct Pushed {
        uint64_t calls = 0;
        uint64_t bytes = 0;
    };
    const Pushed& PushedConstants() const { return pushed; }
    // Descriptor pushes and set binds asked for and not skipped.
    struct Descriptors {
        uint64_t pushes = 0;
        uint64_t set_binds = 0;
    };
    const Descriptors& RecordedDescriptors() const { return descriptors; }

private:
    using Bytes = boost::container::small_vector<uint8_t, 64>;
    vk::Pipeline pipeline{};
    vk::PipelineLayout push_layout{};
    // Room for the widest push block without a heap block of its own.
    boost::container::small_vector<uint8_t, Shader::kPushDataWideSize> push_bytes;
    vk::PipelineLayout descriptor_layout{};
    Bytes descriptor_bytes;
    vk::PipelineLayout set_layout{};
    vk::DescriptorSet bound_set{};
    bool vertex_input_valid = false;
    Bytes vertex_input_bytes;
    bool vertex_buffers_valid = false;
    Bytes vertex_buffer_bytes;
    bool index_valid = false;
    vk::Buffer index_buffer{};
    uint64_t index_offset = 0;
    vk::IndexType index_type{};
    Skipped skipped;
    Pushed pushed;
    Descriptors descriptors;
};

} // namespace Vulkan
