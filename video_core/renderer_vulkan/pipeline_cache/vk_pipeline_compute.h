#pragma once
// A dispatch's Vulkan compute pipeline: one compiled compute stage, its descriptor-set layout
// and the push-descriptor decision.
#include <vulkan/vulkan.hpp>

#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_base.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_host_facts.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_key.h"

namespace Vulkan {

class ComputePipeline final : public Pipeline {
public:
    // Stops the process when the driver refuses a layout or the pipeline. `facts` replaces
    // what the instance says.
    ComputePipeline(const Instance& instance, Scheduler& scheduler, DescriptorHeap& desc_heap,
                    const Shader::Profile& profile, vk::PipelineCache pipeline_cache,
                    ComputePipelineKey compute_key, const Shader::Info& info,
                    vk::ShaderModule module, const PipelineHostFacts* facts = nullptr);

    ComputePipelineKey GetKey() const { return compute_key; }

private:
    ComputePipelineKey compute_key;
};

} // namespace Vulkan
