/*
 * Gathers device limits, features and capabilities into the plain records that the shader
 * recompiler and the key builders read, and sets up, reports on and tears down the cache built
 * around them. The constructor makes the profile first, because the pipeline facts copy a flag
 * from it, then the driver caches, then the worker pools. The key methods only pass these stored
 * facts on to free functions of the same names. Teardown runs the other way: background work ends
 * and publishes its results before pipelines and shader modules go.
 */
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_disk_cache.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_warm_up.h"

#include <sched.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/gpu_log.h"
#include "common/thread.h"
#include "video_core/renderer_vulkan/device/vk_device_selection.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_compute.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_graphics.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_runtime_info.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace Vulkan {

namespace {

// The constructor hands this table to the descriptor heap; a descriptor type without a row, such
// as a combined image sampler, gets no room from it.
constexpr std::array<vk::DescriptorPoolSize, 5> kPoolSizes = {{
    {vk::DescriptorType::eUniformBuffer, 512},
    {vk::DescriptorType::eStorageBuffer, 8192},
    {vk::DescriptorType::eSampledImage, 8192},
    {vk::DescriptorType::eStorageImage, 1024},
    {vk::DescriptorType::eSampler, 1024},
}};

} // namespace

WorkerCounts ComputeWorkerCounts(uint32_t cpus) {
    WorkerCounts counts;
    // Integer division makes 1 CPU give 0, which the clamp lifts to 1; 8 CPUs give 4, and 16 give
    // 8, cut to 6.
    counts.compile = std::clamp(cpus / 2, 1u, 6u);
    // From 8 CPUs on the quotient is at least 2, so the cap makes it exactly 2.
    counts.capture = cpus < 8 ? 1 : std::min(cpus / 4, 2u);
    return counts;
}

uint32_t CountUsableCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Pid 0 asks for the calling thread's mask, so a process confined to 4 of 16 CPUs counts 4.
    // The call fails when the kernel's mask does not fit in cpu_set_t, and the fallback below then
    // answers.
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) {
            return static_cast<uint32_t>(count);
        }
    }
    // The standard lets hardware_concurrency return 0 when the count is unknown, hence the floor
    // of 1.
    return std::max(std::thread::hardware_concurrency(), 1u);
}

Shader::HostDeviceFacts CollectHostDeviceFacts(const Instance& instance) {
    const vk::PhysicalDeviceLimits& limits = instance.GetLimits();
    const auto& v11 = instance.GetVulkan11Properties();
    const auto& v12 = instance.GetVulkan12Properties();
    const DeviceFeatureRecords& features = instance.GetFeatures();
    const DeviceCapabilities& caps = instance.GetCapabilities();
    Shader::HostDeviceFacts facts;
    facts.max_viewport_dimensions[0] = limits.maxViewportDimensions[0];
    facts.max_viewport_dimensions[1] = limits.maxViewportDimensions[1];
    facts.max_compute_shared_memory_size = limits.maxComputeSharedMemorySize;
    facts.subgroup_size = v11.subgroupSize;
    facts.max_geometry_total_output_components = limits.maxGeometryTotalOutputComponents;
    facts.min_storage_buffer_offset_alignment = limits.minStorageBufferOffsetAlignment;
    facts.max_push_constants_size = limits.maxPushConstantsSize;
    // A lower limit than the device's, to run as a device with less push-constant room does.
    const char* push_limit = std::getenv("DUSKREND_PUSH_CONSTANTS_LIMIT");
    // The minimum lets the variable only lower the limit: on a device with 256 bytes, "128" gives
    // 128 and "512" leaves 256. Text without leading digits parses as 0, which becomes the limit.
    if (push_limit != nullptr) {
        facts.max_push_constants_size = std::min<uint32_t>(
            facts.max_push_constants_size,
            static_cast<uint32_t>(std::strtoul(push_limit, nullptr, 10)));
    }
    facts.driver_id = static_cast<uint32_t>(instance.GetDriverId());
    facts.shader_int8 = features.vulkan12.shaderInt8;
    facts.shader_int16 = features.core.shaderInt16;
    facts.shader_int64 = features.core.shaderInt64;
    facts.shader_float16 = features.vulkan12.shaderFloat16;
    facts.shader_float64 = features.core.shaderFloat64;
    facts.shader_buffer_int64_atomics = features.vulkan12.shaderBufferInt64Atomics;
    facts.shader_shared_int64_atomics = features.vulkan12.shaderSharedInt64Atomics;
    // Vulkan has three answers here: none, 32-bit only, and all. Both of the last two set this
    // flag, so true does not promise that the 16-bit and 64-bit modes can differ from each other.
    facts.denorm_behavior_independent =
        v12.denormBehaviorIndependence != vk::ShaderFloatControlsIndependence::eNone;
    facts.rounding_mode_independent =
        v12.roundingModeIndependence != vk::ShaderFloatControlsIndependence::eNone;
    // In this and the three arrays after it, index 0 is 16-bit, 1 is 32-bit and 2 is 64-bit
    // floats.
    facts.denorm_preserve[0] = v12.shaderDenormPreserveFloat16;
    facts.denorm_preserve[1] = v12.shaderDenormPreserveFloat32;
    facts.denorm_preserve[2] = v12.shaderDenormPreserveFloat64;
    facts.denorm_flush_to_zero[0] = v12.shaderDenormFlushToZeroFloat16;
    facts.denorm_flush_to_zero[1] = v12.shaderDenormFlushToZeroFloat32;
    facts.denorm_flush_to_zero[2] = v12.shaderDenormFlushToZeroFloat64;
    facts.rounding_mode_rtz[0] = v12.shaderRoundingModeRTZFloat16;
    facts.rounding_mode_rtz[1] = v12.shaderRoundingModeRTZFloat32;
    facts.rounding_mode_rtz[2] = v12.shaderRoundingModeRTZFloat64;
    facts.signed_zero_inf_nan_preserve[0] = v12.shaderSignedZeroInfNanPreserveFloat16;
    facts.signed_zero_inf_nan_preserve[1] = v12.shaderSignedZeroInfNanPreserveFloat32;
    facts.signed_zero_inf_nan_preserve[2] = v12.shaderSignedZeroInfNanPreserveFloat64;
    facts.image_load_store_lod = caps.amd_image_load_store_lod;
    facts.gcn_shader = caps.amd_gcn_shader;
    facts.trinary_minmax = caps.amd_trinary_minmax;
    // The extension's capability and its feature bit must both be on. Buffers and images have
    // separate bits, so a device can offer one without the other.
    facts.buffer_float32_atomic_min_max =
        caps.shader_atomic_float2 && features.shader_atomic_float2.shaderBufferFloat32AtomicMinMax;
    facts.image_float32_atomic_min_max =
        caps.shader_atomic_float2 && features.shader_atomic_float2.shaderImageFloat32AtomicMinMax;
    facts.workgroup_memory_explicit_layout_16bit =
        caps.workgroup_memory_explicit_layout &&
        features.workgroup_memory_explicit_layout.workgroupMemoryExplicitLayout16BitAccess;
    facts.explicit_vertex_parameter = caps.amd_explicit_vertex_parameter;
    facts.fragment_shader_barycentric = caps.fragment_shader_barycentric;
    facts.shader_subgroup_clock = caps.shader_clock && features.shader_clock.shaderSubgroupClock;
    facts.stencil_export = caps.shader_stencil_export;
    return facts;
}

Shader::StageExtras CollectStageExtras(const Instance& instance) {
    Shader::StageExtras extras;
    // Only the linear derivative grouping is asked for; a device with quad grouping alone reports
    // false.
    extras.compute_derivatives =
        instance.GetCapabilities().compute_shader_derivatives &&
        instance.GetFeatures().compute_shader_derivatives.computeDerivativeGroupLinear;
    return extras;
}

PipelineDeviceFacts CollectPipelineDeviceFacts(const Instance& instance,
                                               const Shader::Profile& profile) {
    const DeviceFeatureRecords& features = instance.GetFeatures();
    const DeviceCapabilities& caps = instance.GetCapabilities();
    PipelineDeviceFacts facts;
    facts.tessellation_shaders = features.core.tessellationShader;
    facts.geometry_shaders = features.core.geometryShader;
    facts.vertex_input_dynamic_state = caps.vertex_input_dynamic_state;
    facts.nv_framebuffer_mixed_samples = caps.nv_framebuffer_mixed_samples;
    facts.amd_mixed_attachment_samples = caps.amd_mixed_attachment_samples;
    facts.depth_clip_control = caps.depth_clip_control;
    facts.guest_msaa_off = GuestMsaaOff();
    // Copied from the profile, so the profile must be complete before this call. Code that changes
    // the flag later must change both copies, as SetNvidiaForTests does.
    facts.nvidia = profile.is_nvidia;
    return facts;
}

std::string GetShaderName(Shader::HwStage stage, uint64_t hash,
                          std::optional<uint32_t> permutation) {
    if (permutation) {
        // The width of 18 includes the "0x", leaving 16 zero-padded digits: hash 0x1234 with
        // permutation 2 ends in "_0x0000000000001234_2". Permutation 0 still gets its suffix,
        // since the test is for presence and not for value.
        return fmt::format("{}_{:#018x}_{}", Shader::NameOf(stage), hash, *permutation);
    }
    return fmt::format("{}_{:#018x}", Shader::NameOf(stage), hash);
}

// The instance and scheduler are held by reference and the registers by pointer, so all three must
// outlive the cache.
PipelineCache::PipelineCache(const Instance& instance_, Scheduler& scheduler_,
                             const AmdGpu::Liverpool::Regs* regs_, uint32_t page_shift)
    : instance{instance_}, scheduler{scheduler_}, regs{regs_},
      desc_heap{instance_, scheduler_.GetMasterSemaphore(), kPoolSizes, 1024} {
    key_context.regs = regs;
    // Key building finds stage programs through this pointer to the cache itself; it stays valid
    // because the class cannot be copied.
    key_context.programs = this;
    SetModuleTranslator(nullptr);
    SetFlatRefresh(nullptr);
    profile = Shader::MakeProfile(CollectHostDeviceFacts(instance), page_shift);
    device_facts = CollectPipelineDeviceFacts(instance, profile);
    stage_extras = CollectStageExtras(instance);

    auto [result, cache] = instance.GetDevice().createPipelineCacheUnique({});
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create pipeline cache: {}",
               vk::to_string(result));
    pipeline_cache = std::move(cache);

    worker_counts = ComputeWorkerCounts(CountUsableCpus());
    // One driver cache for each compile worker; capture workers get none. They start empty, and
    // SeedWorkerCaches later merges the main cache into them.
    for (uint32_t i = 0; i < worker_counts.compile; ++i) {
        auto [worker_result, worker_cache] = instance.GetDevice().createPipelineCacheUnique({});
        ASSERT_MSG(worker_result == vk::Result::eSuccess,
                   "Failed to create compiler pipeline cache: {}", vk::to_string(worker_result));
        worker_caches.push_back(std::move(worker_cache));
    }
    capture_pool = std::make_unique<AsyncCompiler>(worker_counts.capture, 8, [](uint32_t) {
        NameCurrentThread("duskrend:ShaderCapture");
    });
    // Created after the capture pool: PrintCompilerStats tests only this pointer before it uses
    // both pools.
    compile_pool = std::make_unique<AsyncCompiler>(worker_counts.compile, 64, [](uint32_t) {
        NameCurrentThread("duskrend:ShaderCompile");
    });
    LOG_INFO("Render.Vulkan",
             "duskrend: async graphics compilation ready ({} capture, {} compile workers)",
             worker_counts.capture, worker_counts.compile);
}

PipelineCache::~PipelineCache() {
    // Everything that may still produce work stops first. FinishCompilations then drains the pools
    // and publishes what they made, so it has to run before the maps below are cleared.
    CancelBackgroundWarmUp();
    StopShaderPrefetch();
    StopBinaryConversion();
    FinishCompilations();
    // Pipelines point at their programs' infos: they go first.
    graphics_pipelines.clear();
    compute_pipelines.clear();
    const vk::Device device = instance.GetDevice();
    for (auto& [hash, program] : programs) {
        for (ProgramModule& entry : program->modules) {
            // Modules are raw handles that nothing else here releases, unlike the driver caches,
            // which are unique handles. An entry may hold a null one, which is skipped.
            if (entry.module) {
                device.destroyShaderModule(entry.module);
            }
        }
    }
}

bool PipelineCache::RefreshGraphicsKey(GraphicsKeyContext& context) {
    // The namespace qualifier is needed: without it the name finds this member, which does not
    // take the device facts, and the call does not compile.
    return Vulkan::RefreshGraphicsKey(device_facts, context);
}

bool PipelineCache::PrepareGraphicsKey(GraphicsKeyContext& context) {
    return Vulkan::PrepareGraphicsKey(device_facts, context);
}

Shader::RuntimeInfo& PipelineCache::BuildRuntimeInfo(GraphicsKeyContext& context,
                                                     Shader::HwStage hw, Shader::SwStage sw) {
    return Vulkan::BuildRuntimeInfo(device_facts, context, hw, sw);
}

void PipelineCache::PrintCompilerStats() {
    if (!compile_pool) {
        return;
    }
    // Queue lengths are a snapshot of this moment, while the waits below cover the time since the
    // last line.
    const uint64_t capture_queue = capture_pool->QueuedJobs();
    const uint64_t compile_queue = compile_pool->QueuedJobs();
    // Nanoseconds to milliseconds: 2,500,000 prints as 2.5.
    const double capture_wait_ms = static_cast<double>(capture_pool->TakeWaitTotal()) / 1e6;
    const double compile_wait_ms = static_cast<double>(compile_pool->TakeWaitTotal()) / 1e6;
    const size_t retained = RetainedPools();
    // Reading and zeroing in one atomic step keeps a reuse counted by another thread meanwhile
    // from being lost; it goes into the next line. The counter is shared by the whole process.
    const auto reused =
        static_cast<uint32_t>(GetPipelineLookupCounters().reused_pools.exchange(0));
    std::printf("Compiler stats: capture queue %zu, compile queue %zu; queue waits: capture %.1f "
                "ms, compile %.1f ms; pools retained %zu, reused %u\n",
                static_cast<size_t>(capture_queue), static_cast<size_t>(compile_queue),
                capture_wait_ms, compile_wait_ms, retained, reused);
    // Standard output is usually block-buffered when it goes to a file or pipe, so the line would
    // otherwise appear late.
    std::fflush(stdout);
}

PipelineCache::MemoryUse PipelineCache::GetMemoryUse() {
    MemoryUse use;
    {
        // A shared hold is enough for reading and leaves the map's serial alone, so what workers
        // kept stays valid. It covers the programs only; the pipeline maps below are read without
        // a lock, which is why the caller must be the GPU thread or have the draw pipe drained.
        std::shared_lock lock{publish_mutex};
        use.programs = programs.size();
        for (const auto& [hash, program] : programs) {
            use.modules += program->modules.size();
            // Counts record sizes only, not memory their members allocate. A program with
            // published info and three permutations, one with its own info, adds one Program and
            // two Infos.
            use.program_bytes += sizeof(Program) + (program->published_info ? sizeof(Shader::Info) : 0);
            for (const ProgramModule& module : program->modules) {
                use.program_bytes += module.own_info ? sizeof(Shader::Info) : 0;
            }
        }
    }
    for (const auto& [key, pipeline] : graphics_pipelines) {
        // Adds 1 for a built pipeline and 0 for a key whose entry is null.
        use.pipelines += pipeline != nullptr;
    }
    for (const auto& [key, pipeline] : compute_pipelines) {
        use.pipelines += pipeline != nullptr;
    }
    // Vulkan tells no pipeline's size; what the driver would store of its caches comes closest.
    const auto cache_bytes = [&](vk::PipelineCache cache) -> uint64_t {
        size_t size = 0;
        // With a null data pointer Vulkan writes only the size needed and copies nothing.
        const VkResult result = VULKAN_HPP_DEFAULT_DISPATCHER.vkGetPipelineCacheData(
            static_cast<VkDevice>(instance.GetDevice()), static_cast<VkPipelineCache>(cache), &size,
            nullptr);
        // A failed query counts as 0 bytes, so the total can be too low but the report still comes
        // out.
        return result == VK_SUCCESS ? size : 0;
    };
    use.driver_cache_bytes = cache_bytes(*pipeline_cache);
    // Data merged from the main cache into the workers' is counted again in each, so the sum is
    // not the amount of distinct data.
    for (const vk::UniquePipelineCache& worker : worker_caches) {
        use.driver_cache_bytes += cache_bytes(*worker);
    }
    use.descriptor_pools = desc_heap.PoolCount();
    use.descriptors_per_pool = desc_heap.DescriptorsPerPool();
    return use;
}

} // namespace Vulkan
