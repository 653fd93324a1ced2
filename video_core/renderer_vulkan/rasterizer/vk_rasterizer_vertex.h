#pragma once
// A draw's vertex and index buffers: the guest ranges its fetch shader's V#s describe, merged
// so that touching streams share one buffer-cache lookup, bound as vertex-buffer bindings; the
// index buffer the VGT registers describe; the recorded commands that bind both; and the short
// text about the first vertex buffer that a frame capture shows.
#include <array>
#include <cstdint>
#include <span>
#include <string>

#include <boost/container/static_vector.hpp>
#include <vulkan/vulkan.hpp>

#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/transfer/vk_binding_services.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_commands.h"
#include "video_core/renderer_vulkan/scheduler/vk_bound_state.h"

namespace Vulkan {

inline constexpr uint32_t kMaxVertexBindings = 32;

template <typename T>
using VertexList = boost::container::static_vector<T, kMaxVertexBindings>;
using VertexSharp = std::array<uint32_t, 4>;

// The fields of a V# the vertex and buffer bindings read.
struct VertexSharpFields {
    uint64_t base = 0;
    uint32_t stride = 0;
    uint32_t records = 0;
    uint32_t number_format = 0;
    uint32_t data_format = 0;
    // max(stride, 1) × records.
    uint64_t ByteSize() const { return uint64_t{stride == 0 ? 1u : stride} * records; }
    bool Live() const { return base != 0 && ByteSize() != 0; }
};
VertexSharpFields ReadVertexSharp(const VertexSharp& sharp);

// The vertex inputs a draw-preparation worker resolved ahead of the draw.
struct PreparedVertexInputs {
    bool valid = false;
    uint32_t count = 0;
    std::array<vk::VertexInputAttributeDescription2EXT, kMaxVertexBindings> attributes{};
    std::array<vk::VertexInputBindingDescription2EXT, kMaxVertexBindings> bindings{};
    std::array<VertexSharp, kMaxVertexBindings> sharps{};
    // Merged guest ranges [start, end), ascending.
    std::array<std::array<uint64_t, 2>, kMaxVertexBindings> ranges{};
    uint32_t range_count = 0;
    // One per live V#, in V# order: the index of the merged range that holds it.
    std::array<uint8_t, kMaxVertexBindings> range_index{};
};

// The pipeline's side of a resolve: its fetch attributes as dynamic vertex input.
struct VertexPipelineInputs {
    // The pipeline builds its vertex input dynamically.
    bool dynamic = false;
    uint32_t attribute_count = 0;
    // Appends one attribute, binding and V# per fetch attribute (GetVertexInputs).
    void (*append)(const void* context, uint32_t step_rate_0, uint32_t step_rate_1,
                   VertexList<vk::VertexInputAttributeDescription2EXT>& attributes,
                   VertexList<vk::VertexInputBindingDescription2EXT>& bindings,
                   VertexList<VertexSharp>& sharps) = nullptr;
    const void* context = nullptr;
    // Reads only the V#s, one per fetch attribute, as `append` gives them. With it, a draw whose
    // V#s differ from the last resolve's only in their addresses and record counts keeps the
    // attributes and bindings built then (the fetch layout is the pipeline's own).
    void (*read_sharps)(const void* context, VertexList<VertexSharp>& sharps) = nullptr;
};

// What the last resolve from a pipeline built its attributes and bindings from: the pipeline,
// the step rates and, per V#, the words that give a binding's format and stride (all but the
// address and the record count).
struct VertexLayoutMemo {
    bool valid = false;
    const void* context = nullptr;
    decltype(VertexPipelineInputs::append) append = nullptr;
    uint32_t step_rate_0 = 0;
    uint32_t step_rate_1 = 0;
    VertexList<std::array<uint32_t, 2>> formats;
};

// What a resolve reads besides the pipeline and the prepared block.
struct VertexResolveContext {
    const AmdGpu::Liverpool::Regs* regs = nullptr;
    // VK_EXT_vertex_input_dynamic_state on the device.
    bool device_dynamic = false;
    // 0 idle, 1 armed, 2 capturing (the frame capture's state).
    uint32_t capture_state = 0;
    uint64_t disabled_optimizations = 0;
};

// Disabled-optimisations bit that keeps prepared records out of the draw.
inline constexpr uint64_t kNoPreparedRecords = 1ull << 12;

struct IndexBinding {
    vk::Buffer buffer{};
    uint64_t offset = 0;
    vk::IndexType type = vk::IndexType::eUint16;
    // Indices the bound range holds: the draw records at most this many.
    uint32_t max_indices = 0;
};

// The vertex and index state of the draw being recorded.
struct VertexState {
    VertexList<vk::VertexInputAttributeDescription2EXT> attributes;
    VertexList<vk::VertexInputBindingDescription2EXT> bindings;
    // Entry b is binding number b.
    uint32_t buffer_count = 0;
    std::array<vk::Buffer, kMaxVertexBindings> buffers{};
    std::array<vk::DeviceSize, kMaxVertexBindings> offsets{};
    std::array<vk::DeviceSize, kMaxVertexBindings> sizes{};
    std::array<vk::DeviceSize, kMaxVertexBindings> strides{};
    IndexBinding index;
    // The first vertex buffer described while a frame is captured.
    std::string note;
    VertexLayoutMemo layout;
    // Draws whose vertex inputs came from their prepared record.
    uint64_t from_prepared = 0;
};

// Rebuilds the vertex part of `state`; answers buffer_count. ORs pending-access tests of the
// bound ranges into barrier_pending.
uint32_t ResolveVertexBuffers(VertexState& state, const VertexPipelineInputs& pipeline,
                              const PreparedVertexInputs* prepared,
                              const VertexResolveContext& context, BindingServices& services,
                              bool& barrier_pending);

// Fills state.index for an indexed draw whose first index is `index_offset`.
void BindIndexBuffer(VertexState& state, const AmdGpu::Liverpool::Regs& regs,
                     uint32_t index_offset, BindingServices& services, bool& barrier_pending);

// Fills `note` from one V#; reads guest memory through the services.
void DescribeVertexData(const VertexSharp& sharp, BindingServices& services, std::string& note);

// Records the vertex input and the vertex buffers. `Sink` is the scheduler (or a test sink):
// ReserveRecordData(bytes), PlaceArray(span) and Record(command). Deferred commands refer to
// copies placed in the chunk, never to `state`. With `bound`, what it holds bound already is
// left out.
template <typename Sink>
void EmitVertexBuffers(const VertexState& state, bool device_dynamic, Sink& sink,
                       BoundDrawState* bound = nullptr) {
    namespace C = RasterizerCommands;
    const uint64_t entries = state.buffer_count + state.bindings.size() + state.attributes.size();
    sink.ReserveRecordData(entries * 32 + 128);
    if (device_dynamic &&
        (bound == nullptr ||
         bound->VertexInput(std::span(state.bindings.data(), state.bindings.size()),
                            std::span(state.attributes.data(), state.attributes.size())))) {
        const auto* bindings = sink.PlaceArray(
            std::span<const vk::VertexInputBindingDescription2EXT>(state.bindings.data(),
                                                                   state.bindings.size()));
        const auto* attributes = sink.PlaceArray(
            std::span<const vk::VertexInputAttributeDescription2EXT>(state.attributes.data(),
                                                                     state.attributes.size()));
        sink.Record(C::SetVertexInput{bindings, static_cast<uint32_t>(state.bindings.size()),
                                      attributes,
                                      static_cast<uint32_t>(state.attributes.size())});
    }
    const uint32_t count = state.buffer_count;
    if (count == 0) {
        return;
    }
    if (bound != nullptr &&
        !bound->VertexBuffers(
            std::span(state.buffers.data(), count), std::span(state.offsets.data(), count),
            std::span(state.sizes.data(), device_dynamic ? 0 : count),
            std::span(state.strides.data(), device_dynamic ? 0 : count))) {
        return;
    }
    const auto* buffers = sink.PlaceArray(std::span<const vk::Buffer>(state.buffers.data(), count));
    const auto* offsets =
        sink.PlaceArray(std::span<const vk::DeviceSize>(state.offsets.data(), count));
    if (device_dynamic) {
        sink.Record(C::BindVertexBuffers{count, buffers, offsets});
        return;
    }
    const auto* sizes = sink.PlaceArray(std::span<const vk::DeviceSize>(state.sizes.data(), count));
    const auto* strides =
        sink.PlaceArray(std::span<const vk::DeviceSize>(state.strides.data(), count));
    sink.Record(C::BindVertexBuffersWithStrides{count, buffers, offsets, sizes, strides});
}

template <typename Sink>
void EmitIndexBuffer(const VertexState& state, Sink& sink, BoundDrawState* bound = nullptr) {
    if (bound != nullptr &&
        !bound->IndexBuffer(state.index.buffer, state.index.offset, state.index.type)) {
        return;
    }
    sink.Record(RasterizerCommands::BindIndexBuffer{state.index.buffer, state.index.offset,
                                                    state.index.type});
}

} // namespace Vulkan
