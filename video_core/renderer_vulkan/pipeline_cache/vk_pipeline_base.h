#pragma once
// The common base of graphics and compute pipelines: their Vulkan objects, the shader record of
// each logical stage, and the binding of one draw's descriptors and push constants.
#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include <boost/container/small_vector.hpp>
#include <vulkan/vulkan.hpp>

#include "shader_recompiler/backend/bindings.h"

namespace Shader {
struct Info;
struct Profile;
} // namespace Shader

namespace Vulkan {

class DescriptorHeap;
class Instance;
class Scheduler;

// One draw's descriptor writes; the destination sets are the pipeline's business.
using DescriptorWrites = boost::container::small_vector<vk::WriteDescriptorSet, 16>;

inline constexpr size_t kPipelineStages = 6; // 0 fragment .. 4 geometry, 5 compute

class Pipeline {
public:
    virtual ~Pipeline();
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    vk::Pipeline Handle() const { return pipeline; }
    vk::PipelineLayout GetLayout() const { return pipeline_layout; }
    const Shader::Info* GetStage(size_t logical_stage) const { return stages[logical_stage]; }
    bool UsesPushDescriptors() const { return uses_push_descriptors; }
    bool IsCompute() const { return is_compute; }
    // A pipeline built from private copies of its stage records takes the programs' own.
    void RetargetStages(const std::array<const Shader::Info*, kPipelineStages>& infos) {
        stages = infos;
    }

    // Records the push constants and the writes; the writes, what they point to and the push
    // data may be reused as soon as this returns.
    void BindResources(std::span<const vk::WriteDescriptorSet> set_writes,
                       const Shader::PushData& push_data) const;
    void BindResources(const DescriptorWrites& set_writes,
                       const Shader::PushData& push_data) const {
        BindResources(std::span(set_writes.data(), set_writes.size()), push_data);
    }

    // "fs_0x…,vs_0x…": the present stages in logical-stage order, without permutations.
    std::string GetDebugName() const;

protected:
    // The Vulkan pipeline cache is for the derived constructor; it is not kept.
    Pipeline(const Instance& instance, Scheduler& scheduler, DescriptorHeap& desc_heap,
             const Shader::Profile& profile, vk::PipelineCache pipeline_cache, bool is_compute);

    // Fills `set` with the writes (their destination set replaced).
    void UpdateSet(vk::DescriptorSet set, std::span<const vk::WriteDescriptorSet> set_writes) const;

    // Wave statistics of the created pipeline, when the device layer switched them on.
    void ReportWaveStats() const;

    // The layout of `desc_layout` and the push constants seen by `push_stages`, named
    // "<kind> PipelineLayout <debug_name>".
    void CreatePipelineLayout(vk::ShaderStageFlags push_stages, std::string_view kind,
                              std::string_view debug_name);

    const Instance& instance;
    Scheduler& scheduler;
    DescriptorHeap& desc_heap;
    const Shader::Profile& profile;
    vk::Pipeline pipeline{};
    vk::PipelineLayout pipeline_layout{};
    vk::DescriptorSetLayout desc_layout{};
    std::array<const Shader::Info*, kPipelineStages> stages{};
    bool uses_push_descriptors = false;
    // For a graphics pipeline that binds built sets: its set layout's bindings, by number.
    uint32_t set_layout_id = 0;
    const bool is_compute;
};

} // namespace Vulkan
