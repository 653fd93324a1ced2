#pragma once
// The rasterizer's recorded draw, dispatch and binding commands. Each captures its values (and
// handles) when it is built and, when executed on the recorder thread or at once, issues its
// Vulkan commands on the given command buffer, reading nothing else.
#include <cstdint>

#include <vulkan/vulkan.hpp>

#include "video_core/renderer_vulkan/scheduler/vk_dynamic_state.h"

namespace Vulkan::RasterizerCommands {

using Dispatch = vk::detail::DispatchLoaderDynamic;
inline const Dispatch& Default() {
    return VULKAN_HPP_DEFAULT_DISPATCHER;
}

// Binds its pipeline (unless bound already), draws, and with a companion (the square pass)
// binds it and draws again.
struct Draw {
    bool indexed;
    // Index count when indexed, else vertex count.
    uint32_t count;
    uint32_t instance_count;
    // Vertex offset when indexed, else the first vertex.
    uint32_t first;
    uint32_t first_instance;
    vk::Pipeline pipeline;
    vk::Pipeline companion;
    bool bind_pipeline = true;

    void operator()(vk::CommandBuffer cmd, const Dispatch& d = Default()) const {
        if (bind_pipeline) {
            cmd.bindPipeline(vk::PipelineBindPoint::eGraphics, pipeline, d);
        }
        Issue(cmd, d);
        if (companion) {
            cmd.bindPipeline(vk::PipelineBindPoint::eGraphics, companion, d);
            Issue(cmd, d);
        }
    }

private:
    void Issue(vk::CommandBuffer cmd, const Dispatch& d) const {
        if (indexed) {
            // The first index is already applied to the bound index buffer's offset.
            cmd.drawIndexed(count, instance_count, 0, static_cast<int32_t>(first), first_instance,
                            d);
        } else {
            cmd.draw(count, instance_count, first, first_instance, d);
        }
    }
};

// Without a pipeline (the draw's pipeline is not ready) the command does nothing at all.
struct DrawIndirect {
    vk::Pipeline pipeline;
    vk::Pipeline companion;
    bool indexed;
    // Null: the draw count is the captured one; else it is read from here, at most draw_count.
    vk::Buffer count_buffer;
    vk::Buffer argument_buffer;
    uint64_t argument_offset;
    uint64_t count_offset;
    uint32_t draw_count;
    uint32_t stride;

    void operator()(vk::CommandBuffer cmd, const Dispatch& d = Default()) const {
        if (!pipeline) {
            return;
        }
        cmd.bindPipeline(vk::PipelineBindPoint::eGraphics, pipeline, d);
        Issue(cmd, d);
        if (companion) {
            cmd.bindPipeline(vk::PipelineBindPoint::eGraphics, companion, d);
            Issue(cmd, d);
        }
    }

private:
    void Issue(vk::CommandBuffer cmd, const Dispatch& d) const {
        if (indexed && count_buffer) {
            cmd.drawIndexedIndirectCount(argument_buffer, argument_offset, count_buffer,
                                         count_offset, draw_count, stride, d);
        } else if (indexed) {
            cmd.drawIndexedIndirect(argument_buffer, argument_offset, draw_count, stride, d);
        } else if (count_buffer) {
            cmd.drawIndirectCount(argument_buffer, argument_offset, count_buffer, count_offset,
                                  draw_count, stride, d);
        } else {
            cmd.drawIndirect(argument_buffer, argument_offset, draw_count, stride, d);
        }
    }
};

// Dispatches, bracketed by full barriers while DUSKREND_FULL_BARRIERS is on (draws never are).
struct DispatchGroups {
    vk::Pipeline pipeline;
    uint32_t x, y, z;
    bool full_barriers = FullBarriersEnabled();

    void operator()(vk::CommandBuffer cmd, const Dispatch& d = Default()) const {
        if (full_barriers) {
            RecordFullBarrier(cmd, d);
        }
        cmd.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline, d);
        cmd.dispatch(x, y, z, d);
        if (full_barriers) {
            RecordFullBarrier(cmd, d);
        }
    }
};

struct DispatchIndirect {
    vk::Pipeline pipeline;
    vk::Buffer argument_buffer;
    uint64_t argument_offset;
    bool full_barriers = FullBarriersEnabled();

    void operator()(vk::CommandBuffer cmd, const Dispatch& d = Default()) const {
        if (full_barriers) {
            RecordFullBarrier(cmd, d);
        }
        cmd.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline, d);
        cmd.dispatchIndirect(argument_buffer, argument_offset, d);
        if (full_barriers) {
            RecordFullBarrier(cmd, d);
        }
    }
};

// The arrays of the vertex commands live in the same chunk as the command when it is deferred
// (Scheduler::PlaceArray), or are the caller's own while it executes at once.
struct SetVertexInput {
    const vk::VertexInputBindingDescription2EXT* bindings;
    uint32_t binding_count;
    const vk::VertexInputAttributeDescription2EXT* attributes;
    uint32_t attribute_count;

    void operator()(vk::CommandBuffer cmd, const Dispatch& d = Default()) const {
        using Binding = VkVertexInputBindingDescription2EXT;
        using Attribute = VkVertexInputAttributeDescription2EXT;
        d.vkCmdSetVertexInputEXT(cmd, binding_count, reinterpret_cast<const Binding*>(bindings),
                                 attribute_count, reinterpret_cast<const Attribute*>(attributes));
    }
};

struct BindVertexBuffers {
    uint32_t count;
    const vk::Buffer* buffers;
    const vk::DeviceSize* offsets;

    void operator()(vk::CommandBuffer cmd, const Dispatch& d = Default()) const {
        d.vkCmdBindVertexBuffers(cmd, 0, count, reinterpret_cast<const VkBuffer*>(buffers),
                                 offsets);
    }
};

struct BindVertexBuffersWithStrides {
    uint32_t count;
    const vk::Buffer* buffers;
    const vk::DeviceSize* offsets;
    const vk::DeviceSize* sizes;
    const vk::DeviceSize* strides;

    void operator()(vk::CommandBuffer cmd, const Dispatch& d = Default()) const {
        d.vkCmdBindVertexBuffers2(cmd, 0, count, reinterpret_cast<const VkBuffer*>(buffers),
                                  offsets, sizes, strides);
    }
};

struct BindIndexBuffer {
    vk::Buffer buffer;
    uint64_t offset;
    vk::IndexType index_type;

    void operator()(vk::CommandBuffer cmd, const Dispatch& d = Default()) const {
        cmd.bindIndexBuffer(buffer, offset, index_type, d);
    }
};

} // namespace Vulkan::RasterizerCommands
