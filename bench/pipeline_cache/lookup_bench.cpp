// Pipeline lookups for keys already built, on lavapipe: a draw through its prepared record, a
// frame of records in packet order with and without key serials, a draw through the full key
// build, a dispatch, and beside them std::unordered_map's find for the same 344-byte key, from the same
// run. The stage programs come from a double handing out host-compiled modules.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <unordered_map>

#include <benchmark/benchmark.h>

#include "fill_comp.h"
#include "push_color_frag.h"
#include "triangle_vert.h"

#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_regs.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_prepared_draw.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"

namespace {

// Times repeated lookups of one graphics and one compute pipeline, both built once in a shared
// LookupBench whose registers then stay unchanged. HostModules answers the cache's program
// requests from fixed arrays, so no guest code is translated. Set-up order matters: the registers
// and program source must be in place before the first lookup builds a pipeline, and the prepared
// record is copied from the key that build leaves in the cache's context. The benchmarks differ in
// whether they pass a record, and the last one searches a plain hash map with the same key type.
struct HostModules final : Vulkan::ProgramSource {
    std::array<Shader::Info, 7> infos;
    std::array<vk::ShaderModule, 7> modules{};

    // The hash is the address times 5, and PrepareRecord computes shader_id by the same formula,
    // so the two must change together.
    std::optional<Vulkan::BinaryInfo> FindBinaryInfo(uint64_t address) override {
        return Vulkan::BinaryInfo{16, address * 5};
    }
    // Rewrites the stage's slot in infos on each call and returns a pointer into it, so this
    // object must outlive the users of that pointer. Buffers already in the slot are left alone,
    // which keeps the one added for compute at set-up.
    Vulkan::StageLookupResult GetProgram(Vulkan::GraphicsKeyContext&, Shader::HwStage hw,
                                         uint32_t, const Shader::ShaderParams& params,
                                         Shader::Backend::Bindings&) override {
        const auto h = static_cast<uint32_t>(hw);
        Shader::Info& info = infos[h];
        info.hw_stage = hw;
        info.pgm_hash = params.hash;
        info.exported_targets = hw == Shader::HwStage::Pixel ? 1 : 0;
        return {&info, modules[h], std::nullopt, params.hash ^ 0x7000};
    }
};

struct LookupBench {
    LookupBench() {
        setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.json", 1);
        instance = std::make_unique<Vulkan::Instance>(-1, false);
        scheduler = std::make_unique<Vulkan::Scheduler>(*instance, false);
        const vk::Device device = instance->GetDevice();
        // The index is the hardware stage number that GetProgram uses: 0 for pixel, 1 for vertex,
        // 6 for compute. The other four handles stay null.
        source.modules[0] = Vulkan::CompileSPV(push_color_frag, device);
        source.modules[1] = Vulkan::CompileSPV(triangle_vert, device);
        source.modules[6] = Vulkan::CompileSPV(fill_comp, device);
        source.infos[6].buffers.emplace_back();
        regs = std::make_unique<AmdGpu::Liverpool::Regs>();
        regs->reg_array.fill(0);
        using namespace Vulkan::PipelineRegs;
        // Gives the stages 0x1000 and 0x2000, and compute gets 0x3000 below, so the three programs
        // have different addresses and therefore different hashes.
        for (uint32_t stage = 0; stage < 2; ++stage) {
            (*regs)[kStageRegs[stage].pgm_lo] = 0x1000 * (stage + 1);
        }
        AmdGpu::ColorBuffer& cb = regs->color_buffer(0);
        cb.base = 0x100;
        cb.info = 10 << 2;
        (*regs)[CB_TARGET_MASK] = 0xF;
        (*regs)[CB_SHADER_MASK] = 0xF;
        (*regs)[CB_COLOR_CONTROL] = 1u << 4 | 0xCCu << 16;
        (*regs)[VGT_PRIMITIVE_TYPE] = 4;
        (*regs)[COMPUTE_PGM_LO] = 0x3000;
        (*regs)[COMPUTE_NUM_THREAD_X] = 64;
        (*regs)[COMPUTE_NUM_THREAD_X + 1] = 1;
        (*regs)[COMPUTE_NUM_THREAD_X + 2] = 1;
        cache = std::make_unique<Vulkan::PipelineCache>(*instance, *scheduler, regs.get(), 12);
        // Has to come before the two lookups below, which need the source to resolve the programs
        // named in the registers.
        cache->GetKeyContext().programs = &source;
        // With no record passed, the key is built from the registers and stays in the key context,
        // where PrepareRecord picks it up.
        graphics = cache->GetGraphicsPipeline({}, nullptr, true);
        compute = cache->GetComputePipeline();
        PrepareRecord();
    }
    // A worker's record of the built draw: pixel and vertex stages with their user data.
    void PrepareRecord() {
        using namespace Vulkan::PipelineRegs;
        // The cache gets a pointer to live_hash, and the record carries the same value, as a
        // record prepared for the current state would.
        cache->SetLiveStateHash(&live_hash);
        record.state_hash = live_hash;
        // Copied into a member because the record keeps only a pointer, while the context's key
        // belongs to the cache and is refreshed by later lookups.
        record_key = cache->GetKeyContext().key;
        record.key = &record_key;
        record.key_hash = record_key.Hash();
        record.stage_count = 2;
        for (uint32_t hw = 0; hw < 2; ++hw) {
            const auto stage = static_cast<Shader::HwStage>(hw);
            // The record holds raw pointers to the program, its info and the user data, so
            // programs and flat are members that live as long as the record.
            programs[hw] = std::make_unique<Vulkan::Program>(
                stage, hw == 0 ? Shader::SwStage::Fragment : Shader::SwStage::Vertex,
                Shader::ShaderParams{});
            Vulkan::PreparedStage& out = record.stages[hw];
            out.program = programs[hw].get();
            out.info = &programs[hw]->info;
            out.hw_stage = hw;
            out.address = ProgramAddress(*regs, stage);
            out.shader_id = out.address * 5;
            for (uint32_t word = 0; word < 16; ++word) {
                flat[hw][word] = (*regs)[kStageRegs[hw].user_data + word];
            }
            out.user_data = flat[hw].data();
            out.user_data_count = 16;
        }
        // Published last, so the ready state covers every field written above.
        record.Publish(Vulkan::kPreparedReady);
    }
    ~LookupBench() {
        // The cache goes first, as it was built on the scheduler and registers and its pipelines
        // came from these modules. The instance is needed to destroy the modules and is released
        // last, as the first member.
        cache.reset();
        for (const vk::ShaderModule module : source.modules) {
            if (module) {
                instance->GetDevice().destroyShaderModule(module);
            }
        }
        scheduler.reset();
    }

    std::unique_ptr<Vulkan::Instance> instance;
    std::unique_ptr<Vulkan::Scheduler> scheduler;
    std::unique_ptr<AmdGpu::Liverpool::Regs> regs;
    HostModules source;
    std::unique_ptr<Vulkan::PipelineCache> cache;
    Vulkan::GraphicsPipeline* graphics = nullptr;
    Vulkan::ComputePipeline* compute = nullptr;
    uint64_t live_hash = 0x5EED;
    std::array<std::unique_ptr<Vulkan::Program>, 2> programs;
    std::array<std::array<uint32_t, 16>, 2> flat{};
    Vulkan::GraphicsPipelineKey record_key{};
    Vulkan::PreparedDraw record{};
};

LookupBench& TheLookupBench() {
    static LookupBench bench;
    return bench;
}

void BM_GraphicsLookupPrepared(benchmark::State& state) {
    LookupBench& bench = TheLookupBench();
    // The null test comes first so that a failed build cannot pass as a match. LastPreparedDraw is
    // read after the lookup and shows that the record itself was used; a fall back to the full key
    // would return the same pipeline but time another path.
    if (!bench.graphics ||
        bench.cache->GetGraphicsPipeline({}, &bench.record, false) != bench.graphics ||
        bench.cache->LastPreparedDraw() != &bench.record) {
        state.SkipWithError("the prepared record does not give the pipeline");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(bench.cache->GetGraphicsPipeline({}, &bench.record, false));
    }
}
BENCHMARK(BM_GraphicsLookupPrepared);

// A frame's records as the command processor meets them: 2,000 records in packet order, each
// its own memory (so the lines are not in cache as one reused record's are), whose key is
// rebuilt every 25 draws. Arg 1: the worker names each rebuilt key by a serial; Arg 0: records
// without serials, every one probing the map with its key.
void BM_GraphicsLookupPreparedFrame(benchmark::State& state) {
    LookupBench& bench = TheLookupBench();
    constexpr size_t kDraws = 2000;
    constexpr size_t kKeyRun = 25;
    // Static, so the 2,000 records are allocated once and only refilled when the benchmark library
    // calls this function again with another argument or iteration count.
    static std::unique_ptr<Vulkan::PreparedDraw[]> frame;
    if (!frame) {
        frame = std::make_unique<Vulkan::PreparedDraw[]>(kDraws);
    }
    const bool named = state.range(0) != 0;
    for (size_t d = 0; d < kDraws; ++d) {
        Vulkan::PreparedDraw& record = frame[d];
        record.state_hash = bench.record.state_hash;
        record.key = bench.record.key;
        record.key_hash = bench.record.key_hash;
        // Draws 0 to 24 get serial 1, draws 25 to 49 get 2, and the last, 1999, gets 80. Numbering
        // starts at 1 because 0 stands for a record without a serial.
        record.key_serial = named ? 1 + d / kKeyRun : 0;
        record.stage_count = bench.record.stage_count;
        record.stages = bench.record.stages;
        record.Publish(Vulkan::kPreparedReady);
    }
    // One record is enough to check, since all of them share the same key, hash and stages.
    if (bench.cache->GetGraphicsPipeline({}, &frame[0], false) != bench.graphics) {
        state.SkipWithError("the frame's records do not give the pipeline");
        return;
    }
    size_t d = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(bench.cache->GetGraphicsPipeline({}, &frame[d], false));
        // Steps through the frame in order and returns to 0 after index 1999, so the loop may run
        // for more iterations than there are records.
        d = d + 1 == kDraws ? 0 : d + 1;
    }
}
BENCHMARK(BM_GraphicsLookupPreparedFrame)->Arg(0)->Arg(1);

// Passing no record makes each lookup go through the register file; the registers have not changed
// since set-up, so the key matches the pipeline built there.
void BM_GraphicsLookupFullKey(benchmark::State& state) {
    LookupBench& bench = TheLookupBench();
    if (!bench.graphics) {
        state.SkipWithError("the graphics pipeline was not built");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(bench.cache->GetGraphicsPipeline({}, nullptr, false));
    }
}
BENCHMARK(BM_GraphicsLookupFullKey);

// The compute registers keep their set-up values, so each call asks for the one pipeline already
// built.
void BM_ComputeLookup(benchmark::State& state) {
    LookupBench& bench = TheLookupBench();
    if (!bench.compute) {
        state.SkipWithError("the compute pipeline was not built");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(bench.cache->GetComputePipeline());
    }
}
BENCHMARK(BM_ComputeLookup);

// The peer: a hash map's find for the same key, hashed the same way.
void BM_UnorderedMapFindPeer(benchmark::State& state) {
    LookupBench& bench = TheLookupBench();
    // Holds 64 copies of the current key that differ only in stage_hashes[5], from 0 to 63. The
    // search uses 17, so every find is a hit.
    std::unordered_map<Vulkan::GraphicsPipelineKey, int, Vulkan::GraphicsPipelineKeyHash> map;
    Vulkan::GraphicsPipelineKey key = bench.cache->GetKeyContext().key;
    for (uint32_t i = 0; i < 64; ++i) {
        key.stage_hashes[5] = i;
        map.emplace(key, static_cast<int>(i));
    }
    key.stage_hashes[5] = 17;
    for (auto _ : state) {
        benchmark::DoNotOptimize(map.find(key));
    }
}
BENCHMARK(BM_UnorderedMapFindPeer);

} // namespace
