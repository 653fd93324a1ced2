/*
 * Creates one graphics pipeline through the driver and adds the time the call took, failed or not,
 * to a process-wide counter.
 */
#include "video_core/renderer_vulkan/vk_pipeline_binaries.h"

#include <chrono>

namespace Vulkan {

PipelineBinaryStats& PipelineBinaryCounters() {
    static PipelineBinaryStats stats;
    return stats;
}

std::pair<vk::Result, vk::Pipeline> CreateGraphicsPipelineWithBinaries(
    vk::Device device, vk::PipelineCache pipeline_cache,
    const vk::GraphicsPipelineCreateInfo& create_info, const GraphicsPipelineKey&,
    const vk::PipelineBinaryKeyKHR&, const std::filesystem::path&) {
    const auto start = std::chrono::steady_clock::now();
    const vk::ResultValue<vk::Pipeline> made =
        device.createGraphicsPipeline(pipeline_cache, create_info);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    PipelineBinaryCounters().driver_time += static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
    // The result goes back unchecked next to the handle, so callers must test it before they use
    // the pipeline.
    return {made.result, made.value};
}

} // namespace Vulkan
