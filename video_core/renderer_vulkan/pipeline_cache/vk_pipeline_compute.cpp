/*
 * Builds the Vulkan pipeline for one compute stage, wholly inside the constructor. The stage's
 * shader info goes into the inherited stage table first, because the descriptor plan is made from
 * that table and the set layout from the plan. The layouts are in place before the pipeline is
 * created, since its create info names the pipeline layout. A refusal of the set layout or the
 * pipeline ends in an assertion, so no error goes back to the caller.
 */
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_compute.h"

#include <fmt/format.h>

#include "common/assert.h"
#include "shader_recompiler/info.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_graphics.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"

namespace Vulkan {

ComputePipeline::ComputePipeline(const Instance& instance_, Scheduler& scheduler_,
                                 DescriptorHeap& desc_heap_, const Shader::Profile& profile_,
                                 vk::PipelineCache pipeline_cache, ComputePipelineKey compute_key_,
                                 const Shader::Info& info, vk::ShaderModule module,
                                 const PipelineHostFacts* facts_override)
    : Pipeline(instance_, scheduler_, desc_heap_, profile_, pipeline_cache, true),
      compute_key{compute_key_} {
    stages[static_cast<size_t>(Shader::SwStage::Compute)] = &info;
    const PipelineHostFacts facts =
        facts_override ? *facts_override : CollectPipelineHostFacts(instance);
    const vk::Device device = instance.GetDevice();
    const std::string debug_name = GetDebugName();
    // Chained into the stage only when the facts require a subgroup size of 64. The create info
    // keeps its address, so it has to outlive the createComputePipeline call.
    const vk::PipelineShaderStageRequiredSubgroupSizeCreateInfo subgroup{
        .requiredSubgroupSize = 64,
    };

    const DescriptorLayoutPlan plan = PlanDescriptorBindings(stages);
    // Settled before the layout is created, because Vulkan wants push descriptors declared by a
    // flag on the set layout itself.
    uses_push_descriptors = facts.PushesDescriptors(plan.descriptor_count);
    const vk::DescriptorSetLayoutCreateInfo set_info{
        .flags = uses_push_descriptors ? vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR
                                       : vk::DescriptorSetLayoutCreateFlags{},
        .bindingCount = static_cast<uint32_t>(plan.bindings.size()),
        .pBindings = plan.bindings.data(),
    };
    const auto [set_result, set_layout] = device.createDescriptorSetLayout(set_info);
    ASSERT_MSG(set_result == vk::Result::eSuccess,
               "Failed to create compute descriptor set layout: {}", vk::to_string(set_result));
    desc_layout = set_layout;

    CreatePipelineLayout(vk::ShaderStageFlagBits::eCompute, "Compute", debug_name);

    const vk::ComputePipelineCreateInfo create_info{
        .stage =
            {
                .pNext = facts.RequiresSubgroup64() ? &subgroup : nullptr,
                .stage = vk::ShaderStageFlagBits::eCompute,
                .module = module,
                .pName = "main",
            },
        .layout = pipeline_layout,
    };
    const auto [result, made] = device.createComputePipeline(pipeline_cache, create_info);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create compute pipeline: {}",
               vk::to_string(result));
    pipeline = made;
    SetObjectName(device, pipeline, fmt::format("Compute Pipeline {}", debug_name));
    ReportWaveStats();
}

} // namespace Vulkan
