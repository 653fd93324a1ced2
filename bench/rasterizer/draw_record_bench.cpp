// The recording thread's cost per steady-state draw through Rasterizer::Draw (the same pipeline
// and targets every draw, two vertex streams, two textures, the memos hitting), beside two loops
// on the same lavapipe device in the same run. Each loop re-records a reset command buffer whose
// memory lavapipe already holds (a first fill is mostly page faults, over ten times slower): the
// bare vkCmdBindPipeline + vkCmdDraw pair, and the Vulkan calls of one recorded draw (vertex
// input and buffers, pushed descriptors and constants, pipeline, draw). Each row also counts the
// Vulkan commands it records per draw, once, outside the timing.
#include <time.h>

#include <cstdlib>
#include <memory>

#include <benchmark/benchmark.h>

#include "draw_record_bench_census.h"
#include "draw_record_bench_common.h"
#include "draw_record_bench_peer.h"
#include "draw_record_bench_scene.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_draw_entry.h"

namespace DrawRecordBench {

Vulkan::Instance& TheInstance() {
    static std::unique_ptr<Vulkan::Instance> instance = [] {
        setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.json", 1);
        return std::make_unique<Vulkan::Instance>(-1, false);
    }();
    return *instance;
}

namespace {

uint64_t ThisThreadCpuNs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

// The peer's processor time per draw, once its row ran: the draw rows print their own beside it.
double g_peer_cpu_per_draw_ns = 0;

void SetPerDraw(benchmark::State& state) {
    state.counters["per_draw"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kDrawsPerPass,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

template <void (PeerScene::*Record)()>
double PeerLoop(benchmark::State& state, const char* label) {
    PeerScene scene;
    // The first fill, outside the timing: lavapipe then holds the memory of a whole pass.
    scene.Begin();
    for (uint32_t i = 0; i < kDrawsPerPass; ++i) {
        (scene.*Record)();
    }
    scene.EndAndReset();
    const double calls_per_draw = CountCommands(label, [&] {
        scene.Begin();
        for (uint32_t i = 0; i < kDrawsPerPass; ++i) {
            (scene.*Record)();
        }
        scene.EndAndReset();
    });
    const uint64_t cpu_before = ThisThreadCpuNs();
    for (auto _ : state) {
        scene.Begin();
        for (uint32_t i = 0; i < kDrawsPerPass; ++i) {
            (scene.*Record)();
        }
        scene.EndAndReset();
    }
    const double cpu_per_draw = static_cast<double>(ThisThreadCpuNs() - cpu_before) /
                                (static_cast<double>(state.iterations()) * kDrawsPerPass);
    SetPerDraw(state);
    state.counters["vk_calls"] = calls_per_draw;
    state.counters["cpu_per_draw_ns"] = cpu_per_draw;
    return cpu_per_draw;
}

void BM_PeerBindPipelineAndDraw(benchmark::State& state) {
    PeerLoop<&PeerScene::RecordBarePair>(state, "Peer, bare pair");
}
BENCHMARK(BM_PeerBindPipelineAndDraw)->Unit(benchmark::kMicrosecond);

void BM_PeerDrawCalls(benchmark::State& state) {
    g_peer_cpu_per_draw_ns = PeerLoop<&PeerScene::RecordDrawCalls>(state, "Peer, one draw's calls");
}
BENCHMARK(BM_PeerDrawCalls)->Unit(benchmark::kMicrosecond);

void DrawLoop(benchmark::State& state, bool use_recorder, bool specialization_memo = true,
              bool moving = false, bool moving_record = false) {
    DrawScene scene(use_recorder, false, moving_record);
    scene.MoveAddressesEveryDraw(moving);
    scene.OnProcessor([specialization_memo](Vulkan::Rasterizer& rasterizer) {
        rasterizer.GetPipelineCache().SetSpecializationMemo(specialization_memo);
    });
    // The first pass builds the pipeline, the images and the memos; the second fills the
    // command buffers' memory once more, as the peers' first fill does.
    for (int warm = 0; warm < 2; ++warm) {
        scene.Draws(kDrawsPerPass);
        scene.Finish();
    }
    const double calls_per_draw =
        CountCommands(use_recorder ? "Draw, recorder thread" : "Draw, direct", [&] {
            scene.Draws(kDrawsPerPass);
            scene.Finish();
        });
    const uint64_t recorded = scene.Entry().recorded;
    const uint64_t target_hits = scene.Entry().target_memo.Stats().last_key_hits;
    const uint64_t state_hits = scene.Entry().render_state_memo.Hits();
    const auto refreshes = [&scene] {
        uint64_t count = 0;
        scene.OnProcessor([&count](Vulkan::Rasterizer& rasterizer) {
            count = rasterizer.GetPipelineCache().SpecializationRefreshes();
        });
        return count;
    };
    const uint64_t refreshes_before = refreshes();
    uint64_t lookup_hits_before = 0;
    scene.OnProcessor([&lookup_hits_before](Vulkan::Rasterizer& rasterizer) {
        lookup_hits_before = rasterizer.GetPipelineCache().GraphicsLookupMemoHits();
    });
    const uint64_t cpu_before = scene.DrawCpuNs();
    for (auto _ : state) {
        scene.Draws(kDrawsPerPass);
        state.PauseTiming();
        scene.Finish();
        state.ResumeTiming();
    }
    SetPerDraw(state);
    state.counters["vk_calls"] = calls_per_draw;
    // Per draw: each should be 1 (every draw recorded, the target's last key and the render
    // state memo hitting).
    const double draws = static_cast<double>(state.iterations()) * kDrawsPerPass;
    state.counters["recorded"] = static_cast<double>(scene.Entry().recorded - recorded) / draws;
    state.counters["target_hits"] =
        static_cast<double>(scene.Entry().target_memo.Stats().last_key_hits - target_hits) / draws;
    state.counters["state_hits"] =
        static_cast<double>(scene.Entry().render_state_memo.Hits() - state_hits) / draws;
    // The recording thread's processor time per draw, comparable with the peers' CPU figure on
    // a machine whose other work takes turns with it (the real time counts those turns).
    const double cpu_per_draw = static_cast<double>(scene.DrawCpuNs() - cpu_before) / draws;
    state.counters["cpu_per_draw_ns"] = cpu_per_draw;
    // The draw's processor time over the peer's (the same draw's Vulkan calls re-recorded), both
    // from this run; 0 when the peer row was filtered out.
    state.counters["x_peer"] =
        g_peer_cpu_per_draw_ns > 0 ? cpu_per_draw / g_peer_cpu_per_draw_ns : 0.0;
    // Stage specialisations built per draw: 0 while the memo holds.
    state.counters["specialization_builds"] = static_cast<double>(refreshes() - refreshes_before) / draws;
    // Lookups answered by the last lookup's memo per draw: 1 while it holds.
    uint64_t lookup_hits = 0;
    scene.OnProcessor([&lookup_hits](Vulkan::Rasterizer& rasterizer) {
        lookup_hits = rasterizer.GetPipelineCache().GraphicsLookupMemoHits();
    });
    state.counters["lookup_memo"] = static_cast<double>(lookup_hits - lookup_hits_before) / draws;
}

// The command-processor thread's cost with the scheduler's recorder thread making the Vulkan
// calls, as the game runs.
void BM_DrawThroughRasterizer(benchmark::State& state) {
    DrawLoop(state, true);
}
BENCHMARK(BM_DrawThroughRasterizer)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same with the Vulkan calls made on the recording thread itself, as the peers make them.
void BM_DrawThroughRasterizerDirect(benchmark::State& state) {
    DrawLoop(state, false);
}
BENCHMARK(BM_DrawThroughRasterizerDirect)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same with every stage lookup building its specialisation again, as before its memo.
void BM_DrawThroughRasterizerDirectNoSpecializationMemo(benchmark::State& state) {
    DrawLoop(state, false, false);
}
BENCHMARK(BM_DrawThroughRasterizerDirectNoSpecializationMemo)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// The same with every draw's vertex V#s and texture table at other addresses than the draw
// before (two copies of each in turn), as a game's draws move through their rings: the pipeline
// is still the same, and the lookup's memo should still answer.
void BM_DrawThroughRasterizerDirectMovingAddresses(benchmark::State& state) {
    DrawLoop(state, false, true, true);
}
BENCHMARK(BM_DrawThroughRasterizerDirectMovingAddresses)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// As a game's draws: the pixel stage also reads a constant record through a V# in its user
// data, at a new address every draw (the next of 64), with the scheduler's recorder thread
// making the Vulkan calls. Its processor time per draw beside the peer's Vulkan calls of one
// draw (x_peer); the record's bytes are read, compared and copied on every draw.
void BM_DrawThroughRasterizerMovingRecord(benchmark::State& state) {
    DrawLoop(state, true, true, false, true);
}
BENCHMARK(BM_DrawThroughRasterizerMovingRecord)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A draw-preparation worker's work per draw (the pipeline key, the stages' flattened user data
// and descriptors, the vertex input of one record) for the scene's draw, with its addresses
// steady or moving every draw; beside the peer's Vulkan calls of one draw.
void PrepareLoop(benchmark::State& state, bool moving) {
    DrawScene scene(false);
    scene.MoveAddressesEveryDraw(moving);
    // Compiles the programs and the pipeline, then fills the worker's memos.
    scene.Draws(kDrawsPerPass);
    scene.Finish();
    scene.PrepareDraws(kDrawsPerPass);
    uint64_t ns = 0;
    for (auto _ : state) {
        ns += scene.PrepareDraws(kDrawsPerPass);
    }
    SetPerDraw(state);
    const double cpu_per_draw =
        static_cast<double>(ns) / (static_cast<double>(state.iterations()) * kDrawsPerPass);
    state.counters["cpu_per_draw_ns"] = cpu_per_draw;
    state.counters["x_peer"] =
        g_peer_cpu_per_draw_ns > 0 ? cpu_per_draw / g_peer_cpu_per_draw_ns : 0.0;
}

void BM_PrepareDrawOnWorker(benchmark::State& state) {
    PrepareLoop(state, false);
}
BENCHMARK(BM_PrepareDrawOnWorker)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PrepareDrawOnWorkerMovingAddresses(benchmark::State& state) {
    PrepareLoop(state, true);
}
BENCHMARK(BM_PrepareDrawOnWorkerMovingAddresses)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace
} // namespace DrawRecordBench
