// Graphics pipeline construction on lavapipe for a table of keys: the driver's time in
// vkCreateGraphicsPipelines beside the constructor's own time (layouts, state, blend plan,
// vertex input, names), both per pipeline and from the same builds.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>

#include <benchmark/benchmark.h>

#include "position_vert.h"
#include "push_color_frag.h"
#include "triangle_vert.h"

#include "shader_recompiler/info.h"
#include "shader_recompiler/profile.h"
#include "video_core/amdgpu/pixel_format.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_binaries.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_graphics.h"
#include "video_core/renderer_vulkan/scheduler/vk_resource_pool.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"

namespace {

// Builds one graphics pipeline per iteration and reads two running counters, time spent in the
// driver and time for the whole construction, whose difference is the constructor's own cost. One
// Bench holds the Vulkan objects, shader modules and stage infos for every key kind. The kind
// picks the key, the vertex info and module, and whether fetch data is passed. Counters are read
// before and after the loop, so what earlier runs added drops out of the result.
struct Bench {
    Bench() {
        // The Vulkan loader looks for drivers when the instance is created, so the variable has to
        // be set first; the final 1 replaces a value already in the environment.
        setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.json", 1);
        instance = std::make_unique<Vulkan::Instance>(-1, false);
        scheduler = std::make_unique<Vulkan::Scheduler>(*instance, false);
        heap = std::make_unique<Vulkan::DescriptorHeap>(
            *instance, scheduler->GetMasterSemaphore(),
            std::array{vk::DescriptorPoolSize{vk::DescriptorType::eStorageBuffer, 8}}, 4);
        const vk::Device device = instance->GetDevice();
        triangle = Vulkan::CompileSPV(triangle_vert, device);
        position = Vulkan::CompileSPV(position_vert, device);
        color = Vulkan::CompileSPV(push_color_frag, device);
        vertex_info.hw_stage = Shader::HwStage::Vertex;
        vertex_info.pgm_hash = 0x1111;
        fragment_info.hw_stage = Shader::HwStage::Pixel;
        fragment_info.pgm_hash = 0x2222;
        fragment_info.buffers.emplace_back();
        // User data words 0 to 3 form the vertex buffer descriptor the attribute below finds at
        // dword offset 0: word 1 holds a stride of 8 bytes, two 32-bit floats, and word 3 the
        // matching formats.
        user_data[1] = 8u << 16;
        user_data[3] = static_cast<uint32_t>(AmdGpu::DataFormat::Format32_32) << 15 |
                       static_cast<uint32_t>(AmdGpu::NumberFormat::Float) << 12;
        // Copied after the stage and hash are set, so both vertex infos carry 0x1111, the hash
        // MakeKey puts in slot 3.
        fetched_info = vertex_info;
        fetched_info.user_data = user_data;
        fetch.attributes.push_back({.semantic = 0,
                                    .num_elements = 2,
                                    .sgpr_base = Shader::kFetchSharpInUserData,
                                    .dword_offset = 0});
    }
    ~Bench() {
        const vk::Device device = instance->GetDevice();
        for (const vk::ShaderModule module : {triangle, position, color}) {
            device.destroyShaderModule(module);
        }
        // The heap was built on the scheduler's semaphore, so it goes first; the instance, being
        // the first member, is destroyed last, after this body.
        heap.reset();
        scheduler.reset();
    }

    std::unique_ptr<Vulkan::Instance> instance;
    std::unique_ptr<Vulkan::Scheduler> scheduler;
    std::unique_ptr<Vulkan::DescriptorHeap> heap;
    Shader::Profile profile{};
    vk::ShaderModule triangle{}, position{}, color{};
    Shader::Info vertex_info, fragment_info, fetched_info;
    std::array<uint32_t, 16> user_data{};
    Shader::ParsedFetchShader fetch;
};

// Made on the first call, which comes before the timed loop, so set-up is paid once and stays out
// of the measurements.
Bench& TheBench() {
    static Bench bench;
    return bench;
}

enum class KeyKind { Triangle, Squaring, StaticVertexInput };

// Slots 0 and 3 hold the fragment and vertex hashes, the same slots the benchmark fills in infos
// and modules. StaticVertexInput gets the same key as Triangle; its difference lies in the host
// facts, vertex info, module and fetch data.
Vulkan::GraphicsPipelineKey MakeKey(KeyKind kind) {
    Vulkan::GraphicsPipelineKey key{};
    key.stage_hashes[0] = 0x2222;
    key.stage_hashes[3] = 0x1111;
    key.color_attachment_count = 1;
    key.color_targets[0].format = static_cast<uint32_t>(AmdGpu::DataFormat::Format8_8_8_8);
    key.write_masks[0] = 0xF;
    key.cb_shader_mask = 0xF;
    key.logic_op = 0xCC;
    key.max_samples = 1;
    key.raster_word = 4 | 2 << 5;
    if (kind == KeyKind::Squaring) {
        key.blend_controls[0] = 2 | 2 << 5 | 8 << 8 | 1u << 30;
    }
    return key;
}

void BM_GraphicsPipelineConstruction(benchmark::State& state) {
    Bench& bench = TheBench();
    const auto kind = static_cast<KeyKind>(state.range(0));
    const Vulkan::GraphicsPipelineKey key = MakeKey(kind);
    // A local copy, since the fetched case changes it below; the constructor receives it by
    // pointer, so it must outlive the loop.
    Vulkan::PipelineHostFacts facts = Vulkan::CollectPipelineHostFacts(*bench.instance);
    const bool fetched = kind == KeyKind::StaticVertexInput;
    // Without dynamic vertex input state, Vulkan needs the bindings and attributes when the
    // pipeline is created, which puts that work into the construction being measured.
    if (fetched) {
        facts.vertex_input_dynamic_state = false;
    }
    Vulkan::GraphicsPipeline::StageInfos infos{};
    infos[0] = &bench.fragment_info;
    infos[3] = fetched ? &bench.fetched_info : &bench.vertex_info;
    Vulkan::GraphicsPipeline::StageModules modules{};
    modules[0] = bench.color;
    modules[3] = fetched ? bench.position : bench.triangle;
    const Vulkan::GraphicsPipeline::StageRuntimeInfos runtime{};
    const std::optional<Shader::ParsedFetchShader> fetch =
        fetched ? std::optional{bench.fetch} : std::nullopt;
    auto& driver = Vulkan::PipelineBinaryCounters().driver_time;
    auto& built = Vulkan::GraphicsPipelineBuildCounters();
    const uint64_t driver_before = driver.load();
    const uint64_t total_before = built.nanoseconds.load();
    const uint64_t count_before = built.count.load();
    for (auto _ : state) {
        // The null pipeline cache handle gives the driver no application cache to reuse results
        // from. Record and pipeline are destroyed within the iteration, so the benchmark's own
        // wall time includes that too.
        Vulkan::PipelineCreationRecord record;
        const Vulkan::GraphicsPipeline pipeline(*bench.instance, *bench.scheduler, *bench.heap,
                                                bench.profile, key, vk::PipelineCache{}, infos,
                                                runtime, fetch, modules, record, false, &facts);
        benchmark::DoNotOptimize(pipeline.Handle());
    }
    // Dividing by 1e6 turns nanoseconds into milliseconds. Four builds with 8,000,000 ns in the
    // driver and 10,000,000 ns in total give 2 ms and 2.5 ms, hence 0.5 ms of own time and a share
    // of 0.25.
    const double count = static_cast<double>(built.count.load() - count_before);
    const double driver_ms = static_cast<double>(driver.load() - driver_before) / 1e6 / count;
    const double total_ms =
        static_cast<double>(built.nanoseconds.load() - total_before) / 1e6 / count;
    state.counters["ms_per_pipeline"] = total_ms;
    state.counters["driver_ms"] = driver_ms;
    state.counters["own_ms"] = total_ms - driver_ms;
    state.counters["own_share_of_driver"] = (total_ms - driver_ms) / driver_ms;
}
BENCHMARK(BM_GraphicsPipelineConstruction)
    ->ArgName("key")
    ->Arg(static_cast<int>(KeyKind::Triangle))
    ->Arg(static_cast<int>(KeyKind::Squaring))
    ->Arg(static_cast<int>(KeyKind::StaticVertexInput))
    ->Unit(benchmark::kMillisecond);

} // namespace
