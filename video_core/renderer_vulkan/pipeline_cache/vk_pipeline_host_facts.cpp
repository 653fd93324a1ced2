/*
 * Copies what pipeline construction needs out of the instance's capability, feature and limit
 * records into one plain struct. The result is returned by value, so it is a snapshot that later
 * changes to the instance do not reach.
 */
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_host_facts.h"

#include "common/env.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"

namespace Vulkan {

PipelineHostFacts CollectPipelineHostFacts(const Instance& instance) {
    const DeviceCapabilities& caps = instance.GetCapabilities();
    const DeviceFeatureRecords& features = instance.GetFeatures();
    const vk::PhysicalDeviceLimits& limits = instance.GetLimits();
    // Designated initialisers have to follow the declaration order of PipelineHostFacts, so a new
    // field goes at the same place in both; one left out here silently keeps its default. The
    // colour-write-mask flag needs both the capability and its feature bit, so the capability
    // alone still gives false.
    return PipelineHostFacts{
        .vertex_input_dynamic_state = caps.vertex_input_dynamic_state,
        .extended_dynamic_state3 = caps.extended_dynamic_state3,
        .color_write_mask =
            caps.extended_dynamic_state3 &&
            features.extended_dynamic_state3.extendedDynamicState3ColorWriteMask,
        .depth_bounds = features.core.depthBounds != VK_FALSE,
        .logic_op = features.core.logicOp != VK_FALSE,
        .depth_clip_control = caps.depth_clip_control,
        .depth_clip_enable = caps.depth_clip_enable,
        .provoking_vertex = caps.provoking_vertex,
        .mixed_attachment_samples =
            caps.nv_framebuffer_mixed_samples || caps.amd_mixed_attachment_samples,
        .subgroup_size_control = features.vulkan13.subgroupSizeControl != VK_FALSE,
        .max_subgroup_size = instance.GetVulkan13Properties().maxSubgroupSize,
        .max_push_descriptors = instance.GetPushDescriptorProperties().maxPushDescriptors,
        .keep_image_sets = EnvFlag("DUSKREND_KEPT_SETS", true),
        .color_sample_counts = limits.framebufferColorSampleCounts,
        .depth_sample_counts = limits.framebufferDepthSampleCounts,
        .stencil_sample_counts = limits.framebufferStencilSampleCounts,
    };
}

} // namespace Vulkan
