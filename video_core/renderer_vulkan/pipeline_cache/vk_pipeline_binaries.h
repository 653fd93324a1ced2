#pragma once
// The path every graphics pipeline is created through: with the driver's pipeline-binary key it
// restores the pipeline from stored binaries or compiles it and stores its binaries; without
// one (or with the pipeline cache switched off) it is one plain vkCreateGraphicsPipelines.
#include <cstdint>
#include <filesystem>
#include <utility>

#include <vulkan/vulkan.hpp>

#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_binary_file.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_key.h"

namespace Vulkan {

// The driver calls of the cache, so that tests can stand in for a driver with the extension.
class PipelineBinaryDriver {
public:
    virtual ~PipelineBinaryDriver() = default;
    virtual VkResult CreateGraphicsPipeline(VkPipelineCache cache,
                                            const VkGraphicsPipelineCreateInfo& info,
                                            VkPipeline* pipeline) = 0;
    virtual void DestroyPipeline(VkPipeline pipeline) = 0;
    virtual VkResult GetPipelineKey(const VkPipelineCreateInfoKHR* info,
                                    VkPipelineBinaryKeyKHR* key) = 0;
    virtual VkResult CreatePipelineBinaries(const VkPipelineBinaryCreateInfoKHR& info,
                                            VkPipelineBinaryHandlesInfoKHR* handles) = 0;
    virtual VkResult GetPipelineBinaryData(const VkPipelineBinaryDataInfoKHR& info,
                                           VkPipelineBinaryKeyKHR* key, size_t* size,
                                           void* data) = 0;
    virtual VkResult ReleaseCapturedPipelineData(const VkReleaseCapturedPipelineDataInfoKHR& info) = 0;
    virtual void DestroyPipelineBinary(VkPipelineBinaryKHR binary) = 0;
};

// The device's own calls through the dynamic dispatcher.
class DevicePipelineBinaryDriver final : public PipelineBinaryDriver {
public:
    explicit DevicePipelineBinaryDriver(vk::Device device) : device(device) {}
    VkResult CreateGraphicsPipeline(VkPipelineCache cache, const VkGraphicsPipelineCreateInfo& info,
                                    VkPipeline* pipeline) override;
    void DestroyPipeline(VkPipeline pipeline) override;
    VkResult GetPipelineKey(const VkPipelineCreateInfoKHR* info,
                            VkPipelineBinaryKeyKHR* key) override;
    VkResult CreatePipelineBinaries(const VkPipelineBinaryCreateInfoKHR& info,
                                    VkPipelineBinaryHandlesInfoKHR* handles) override;
    VkResult GetPipelineBinaryData(const VkPipelineBinaryDataInfoKHR& info,
                                   VkPipelineBinaryKeyKHR* key, size_t* size, void* data) override;
    VkResult ReleaseCapturedPipelineData(const VkReleaseCapturedPipelineDataInfoKHR& info) override;
    void DestroyPipelineBinary(VkPipelineBinaryKHR binary) override;

private:
    vk::Device device;
};

// The "pipeline-binaries" folder of the open disk store; empty while the store is closed.
std::filesystem::path PipelineBinaryFolder();

// The graphics key is accepted and not used. An empty folder stores nothing (the disk store is
// closed): the disabled path runs.
std::pair<vk::Result, vk::Pipeline> CreateGraphicsPipelineWithBinaries(
    vk::Device device, vk::PipelineCache pipeline_cache,
    const vk::GraphicsPipelineCreateInfo& create_info, const GraphicsPipelineKey& key,
    const vk::PipelineBinaryKeyKHR& global_key, const std::filesystem::path& folder);
std::pair<vk::Result, vk::Pipeline> CreateGraphicsPipelineWithBinaries(
    PipelineBinaryDriver& driver, vk::PipelineCache pipeline_cache,
    const vk::GraphicsPipelineCreateInfo& create_info, const vk::PipelineBinaryKeyKHR& global_key,
    const std::filesystem::path& folder);

} // namespace Vulkan
