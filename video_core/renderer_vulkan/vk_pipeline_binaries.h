#pragma once
// The path every graphics pipeline is created through. Until the pipeline-binary cache is
// built it is the cache's disabled path: one plain vkCreateGraphicsPipelines, timed.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <utility>

#include <vulkan/vulkan.hpp>

#include "video_core/renderer_vulkan/vk_pipeline_key.h"

namespace Vulkan {

struct PipelineBinaryStats {
    std::atomic<uint64_t> driver_time{0}; // nanoseconds in pipeline creation calls
};
PipelineBinaryStats& PipelineBinaryCounters();

// The graphics key and the folder are accepted for the cache and not used by this path.
std::pair<vk::Result, vk::Pipeline> CreateGraphicsPipelineWithBinaries(
    vk::Device device, vk::PipelineCache pipeline_cache,
    const vk::GraphicsPipelineCreateInfo& create_info, const GraphicsPipelineKey& key,
    const vk::PipelineBinaryKeyKHR& global_key, const std::filesystem::path& folder);

} // namespace Vulkan
