#pragma once
// A draw's Vulkan graphics pipeline for dynamic rendering, built from a graphics key and the
// modules of its stages: baked and dynamic state, the GCN blend translation with its squaring
// pipeline, vertex input, and the descriptor-set layout.
#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <boost/container/static_vector.hpp>
#include <vulkan/vulkan.hpp>

#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/runtime_info.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_base.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_host_facts.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_key.h"

namespace Vulkan {

// Fixed-capacity lists: a 33rd entry throws the container's allocation failure.
template <typename T>
using VertexInputList = boost::container::static_vector<T, 32>;

// The caller's work record: filled by a fresh build, read back by a build from the disk store.
struct PipelineCreationRecord {
    VertexInputList<vk::VertexInputAttributeDescription> attributes;
    VertexInputList<vk::VertexInputBindingDescription> bindings;
    VertexInputList<vk::VertexInputBindingDivisorDescriptionEXT> divisors;
    vk::PipelineMultisampleStateCreateInfo multisample{};
    std::vector<uint32_t> tess_control_spirv;
    std::vector<uint32_t> tess_eval_spirv;
    std::vector<uint32_t> discard_spirv;
};

// Graphics pipelines built by every constructor in the process, and their time.
struct GraphicsBuildCounters {
    std::atomic<uint64_t> count{0};
    std::atomic<uint64_t> nanoseconds{0};
};
GraphicsBuildCounters& GraphicsPipelineBuildCounters();

// One set-layout binding list and its total descriptor count.
struct DescriptorLayoutPlan {
    std::vector<vk::DescriptorSetLayoutBinding> bindings;
    uint32_t descriptor_count = 0;
};
// Bindings numbered across the present stages in logical-stage order: buffers, images (one
// descriptor per mip for a per-mip image), samplers. Throws for a per-mip image whose
// descriptor has its last level below its base level.
DescriptorLayoutPlan PlanDescriptorBindings(
    std::span<const Shader::Info* const, kPipelineStages> stages);

// What the blend controls of the key become on this device.
struct BlendPlan {
    boost::container::static_vector<vk::PipelineColorBlendAttachmentState, 8> attachments;
    boost::container::static_vector<vk::PipelineColorBlendAttachmentState, 8> squaring;
    bool needs_squaring = false;
};
BlendPlan PlanBlendState(const GraphicsPipelineKey& key, const PipelineHostFacts& facts);

using DynamicStateList = boost::container::static_vector<vk::DynamicState, 24>;
DynamicStateList PlanDynamicStates(const PipelineHostFacts& facts, bool has_static_binding);

// Depth clamp stays off where it would switch depth clipping off on a device without
// depth-clip control of its own.
bool DepthClampOn(const GraphicsPipelineKey& key, const PipelineHostFacts& facts);

// The static vertex input of a vertex stage's fetch shader into the creation record.
void FillStaticVertexInputs(const Shader::ParsedFetchShader& fetch, const Shader::Info& vertex,
                            uint32_t step_rate_0, uint32_t step_rate_1,
                            PipelineCreationRecord& record);

// The dynamic form: one attribute, binding (divisor 1 for per-vertex data) and V# per fetch
// attribute, appended.
void AppendDynamicVertexInputs(
    const Shader::ParsedFetchShader& fetch, const Shader::Info& vertex, uint32_t step_rate_0,
    uint32_t step_rate_1, VertexInputList<vk::VertexInputAttributeDescription2EXT>& attributes,
    VertexInputList<vk::VertexInputBindingDescription2EXT>& bindings,
    VertexInputList<std::array<uint32_t, 4>>& guest_buffers);

// The copy raster operation (0xCC) leaves the logic op off.
bool LogicOpOn(const GraphicsPipelineKey& key, const PipelineHostFacts& facts);

// Throws std::invalid_argument for guest values the host tables cannot express (blend codes,
// primitive and polygon modes, target and depth formats, sample counts, a raster operation the
// device would use), before any object is made.
void CheckKeyExpressible(const GraphicsPipelineKey& key, const PipelineHostFacts& facts);

class GraphicsPipeline final : public Pipeline {
public:
    using StageInfos = std::array<const Shader::Info*, kPipelineStages>;
    using StageRuntimeInfos = std::array<Shader::RuntimeInfo, kPipelineStages>;
    using StageModules = std::array<vk::ShaderModule, kPipelineStages>;

    // Throws for a 33rd vertex attribute, a seventh stage and an auxiliary stage whose
    // generator is not built; every object made so far is released. Stops the process when
    // the driver refuses a layout or the pipeline. `facts` replaces what the instance says.
    GraphicsPipeline(const Instance& instance, Scheduler& scheduler, DescriptorHeap& desc_heap,
                     const Shader::Profile& profile, const GraphicsPipelineKey& key,
                     vk::PipelineCache pipeline_cache, const StageInfos& infos,
                     const StageRuntimeInfos& runtime_infos,
                     const std::optional<Shader::ParsedFetchShader>& fetch_shader,
                     const StageModules& modules, PipelineCreationRecord& record, bool from_disk,
                     const PipelineHostFacts* facts = nullptr);
    ~GraphicsPipeline() override;

    const GraphicsPipelineKey& GetKey() const { return key; }
    const std::optional<Shader::ParsedFetchShader>& GetFetchShader() const {
        return fetch_shader;
    }
    vk::Pipeline SquaringPipeline() const { return square_pipeline; }

    // The dynamic form: appends one attribute, binding and V# per fetch attribute.
    void GetVertexInputs(VertexInputList<vk::VertexInputAttributeDescription2EXT>& attributes,
                         VertexInputList<vk::VertexInputBindingDescription2EXT>& bindings,
                         VertexInputList<std::array<uint32_t, 4>>& guest_buffers,
                         uint32_t step_rate_0, uint32_t step_rate_1) const;

private:
    void BuildDescSetLayout(const PipelineHostFacts& facts);

    GraphicsPipelineKey key;
    std::optional<Shader::ParsedFetchShader> fetch_shader;
    vk::Pipeline square_pipeline{};
};

} // namespace Vulkan
