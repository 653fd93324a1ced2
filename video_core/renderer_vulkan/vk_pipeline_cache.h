#pragma once
// The pipeline cache: turns the register state of draws and dispatches into pipeline keys and
// runtime information, and owns the device profile the shader recompiler is given.
#include <cstdint>
#include <optional>
#include <string>

#include <vulkan/vulkan.hpp>

#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/vk_pipeline_key.h"
#include "video_core/renderer_vulkan/vk_resource_pool.h"

namespace Vulkan {

class Instance;
class Scheduler;

struct WorkerCounts {
    uint32_t compile = 1;
    uint32_t capture = 1;
};

// Compile workers: half the CPUs, 1 to 6; capture workers: 1 below 8 CPUs, else 2.
WorkerCounts ComputeWorkerCounts(uint32_t cpus);
// The CPUs this process may run on (its affinity mask), else the hardware thread count;
// never 0.
uint32_t CountUsableCpus();

// The device layer's records as the profile needs them.
Shader::HostDeviceFacts CollectHostDeviceFacts(const Instance& instance);
// The key builders' view of the device.
PipelineDeviceFacts CollectPipelineDeviceFacts(const Instance& instance,
                                               const Shader::Profile& profile);

// "{stage}_{hash:#018x}_{permutation}", or without the permutation.
std::string GetShaderName(Shader::HwStage stage, uint64_t hash,
                          std::optional<uint32_t> permutation = std::nullopt);

class PipelineCache {
public:
    // `regs` is the register file of the GPU thread; the page shift is the buffer cache's.
    PipelineCache(const Instance& instance, Scheduler& scheduler,
                  const AmdGpu::Liverpool::Regs* regs, uint32_t page_shift);
    ~PipelineCache();
    PipelineCache(const PipelineCache&) = delete;
    PipelineCache& operator=(const PipelineCache&) = delete;

    const Shader::Profile& GetProfile() const { return profile; }
    const PipelineDeviceFacts& GetDeviceFacts() const { return device_facts; }
    WorkerCounts GetWorkerCounts() const { return worker_counts; }
    GraphicsKeyContext& GetKeyContext() { return key_context; }
    vk::PipelineCache GetVkPipelineCache() const { return *pipeline_cache; }

    bool RefreshGraphicsKey(GraphicsKeyContext& context);
    bool PrepareGraphicsKey(GraphicsKeyContext& context);
    Shader::RuntimeInfo& BuildRuntimeInfo(GraphicsKeyContext& context, Shader::HwStage hw,
                                          Shader::SwStage sw);

    // The compiler statistics line; nothing while compilation runs on the GPU thread only.
    void PrintCompilerStats();

private:
    const Instance& instance;
    Scheduler& scheduler;
    const AmdGpu::Liverpool::Regs* regs;
    DescriptorHeap desc_heap;
    vk::UniquePipelineCache pipeline_cache;
    Shader::Profile profile{};
    PipelineDeviceFacts device_facts{};
    WorkerCounts worker_counts{};
    GraphicsKeyContext key_context{};
    ComputePipelineKey compute_key = 0;
    uint32_t pipelines_created = 0;
};

} // namespace Vulkan
