// The command-processor thread's cost per draw with the draw pipe on, beside the same draw
// recorded directly, in the draw-recording benchmark's scene. Each pass is a burst of
// kDrawsPerPass draws that fits the pipe's ring, so the producer never waits; the time is taken
// on the command-processor thread around the burst only, and the pipe is drained and the work
// finished outside it. Both rows look the pipeline up on this thread, so their totals are
// reported side by side; the lookup alone and the queueing alone (QueueDrawToPipe with its
// constant uploads, for the pipeline the lookup found) are rows of their own.
#include <chrono>

#include <benchmark/benchmark.h>

#include "draw_record_bench_census.h"
#include "draw_record_bench_common.h"
#include "draw_record_bench_scene.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_graphics.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_draw_entry.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_draw_pipe.h"

namespace DrawRecordBench {
namespace {

enum class PipeRow { DrawQueued, DrawDirect, LookupOnly, QueueOnly };

void PipeLoop(benchmark::State& state, PipeRow row) {
    const bool pipe = row != PipeRow::DrawDirect;
    DrawScene scene(true, pipe);
    for (int warm = 0; warm < 2; ++warm) {
        scene.Draws(kDrawsPerPass);
        scene.Finish();
    }
    const uint64_t recorded = scene.Entry().recorded;
    uint64_t waits = 0;
    for (auto _ : state) {
        double seconds = 0;
        scene.OnProcessor([&](Vulkan::Rasterizer& rasterizer) {
            Vulkan::GraphicsPipeline* pipeline = nullptr;
            if (row == PipeRow::QueueOnly) {
                pipeline = rasterizer.GetPipelineCache().GetGraphicsPipeline({}, nullptr, false);
            }
            const uint64_t waits_before =
                pipe ? rasterizer.GetDrawPipe()->Stats().total_waits.load() : 0;
            const auto start = std::chrono::steady_clock::now();
            for (uint32_t i = 0; i < kDrawsPerPass; ++i) {
                switch (row) {
                case PipeRow::DrawQueued:
                case PipeRow::DrawDirect:
                    rasterizer.Draw(false, 0, nullptr);
                    break;
                case PipeRow::LookupOnly:
                    benchmark::DoNotOptimize(rasterizer.GetPipelineCache().GetGraphicsPipeline(
                        {}, nullptr, rasterizer.TargetsNewThisFrame()));
                    break;
                case PipeRow::QueueOnly:
                    rasterizer.QueueDrawToPipe(pipeline, nullptr, false, 0, nullptr, nullptr);
                    break;
                }
            }
            seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
                          .count();
            if (pipe) {
                waits += rasterizer.GetDrawPipe()->Stats().total_waits.load() - waits_before;
            }
        });
        state.SetIterationTime(seconds);
        scene.Finish();
    }
    const double draws = static_cast<double>(state.iterations()) * kDrawsPerPass;
    state.counters["per_draw"] =
        benchmark::Counter(draws, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // Per draw: 1 when every draw (queued or direct) was recorded; the queue-only row records
    // its packets too. The producer must never have waited for the ring.
    state.counters["recorded"] = static_cast<double>(scene.Entry().recorded - recorded) / draws;
    state.counters["producer_waits"] = static_cast<double>(waits);
}

void BM_DrawQueuedToPipe(benchmark::State& state) {
    PipeLoop(state, PipeRow::DrawQueued);
}
BENCHMARK(BM_DrawQueuedToPipe)->Unit(benchmark::kMicrosecond)->UseManualTime();

void BM_DrawRecordedDirectly(benchmark::State& state) {
    PipeLoop(state, PipeRow::DrawDirect);
}
BENCHMARK(BM_DrawRecordedDirectly)->Unit(benchmark::kMicrosecond)->UseManualTime();

void BM_PipelineLookupOnly(benchmark::State& state) {
    PipeLoop(state, PipeRow::LookupOnly);
}
BENCHMARK(BM_PipelineLookupOnly)->Unit(benchmark::kMicrosecond)->UseManualTime();

void BM_QueueDrawToPipeOnly(benchmark::State& state) {
    PipeLoop(state, PipeRow::QueueOnly);
}
BENCHMARK(BM_QueueDrawToPipeOnly)->Unit(benchmark::kMicrosecond)->UseManualTime();

// The lookup alone while the draws switch among `states` write masks in turn, as a frame's
// draws switch programs, blending and depth: with the lookup memo, and without it (every
// lookup in full) as the peer. One state is the steady draw.
void SwitchingLookups(benchmark::State& state, bool memo) {
    constexpr uint32_t kTargetMask = 0xA08E;
    constexpr uint32_t kMasks[] = {0xF, 0x1, 0x3, 0x7, 0x2, 0x6, 0xE, 0xC};
    const auto states = static_cast<uint32_t>(state.range(0));
    DrawScene scene(true, false);
    AmdGpu::Liverpool::Regs& regs = scene.Registers();
    uint64_t found = 0;
    uint64_t hits = 0;
    const auto pass = [&](Vulkan::Rasterizer& rasterizer) {
        Vulkan::PipelineCache& cache = rasterizer.GetPipelineCache();
        const uint32_t kept = regs[kTargetMask];
        for (uint32_t i = 0; i < kDrawsPerPass; ++i) {
            regs[kTargetMask] = kMasks[i % states];
            found += cache.GetGraphicsPipeline({}, nullptr, true) != nullptr;
        }
        regs[kTargetMask] = kept;
    };
    scene.OnProcessor([&](Vulkan::Rasterizer& rasterizer) {
        rasterizer.GetPipelineCache().SetGraphicsLookupMemo(memo);
        pass(rasterizer);
    });
    found = 0;
    for (auto _ : state) {
        double seconds = 0;
        scene.OnProcessor([&](Vulkan::Rasterizer& rasterizer) {
            const uint64_t hits_before = rasterizer.GetPipelineCache().GraphicsLookupMemoHits();
            const auto start = std::chrono::steady_clock::now();
            pass(rasterizer);
            seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
                          .count();
            hits += rasterizer.GetPipelineCache().GraphicsLookupMemoHits() - hits_before;
        });
        state.SetIterationTime(seconds);
    }
    scene.OnProcessor([&](Vulkan::Rasterizer& rasterizer) {
        rasterizer.GetPipelineCache().SetGraphicsLookupMemo(true);
    });
    const double lookups = static_cast<double>(state.iterations()) * kDrawsPerPass;
    state.counters["per_lookup"] =
        benchmark::Counter(lookups, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // Per lookup: 1 when every lookup found its pipeline; the memo's share of them.
    state.counters["found"] = static_cast<double>(found) / lookups;
    state.counters["memo_hits"] = static_cast<double>(hits) / lookups;
}

void BM_PipelineLookupSwitching(benchmark::State& state) {
    SwitchingLookups(state, true);
}
// Switching among 1, 2, 4 or 8 states, with the memo and without.
void SwitchingArgs(benchmark::internal::Benchmark* bench) {
    bench->ArgName("states")->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMicrosecond)
        ->UseManualTime();
}
BENCHMARK(BM_PipelineLookupSwitching)->Apply(SwitchingArgs);

void BM_PipelineLookupSwitchingNoMemo(benchmark::State& state) {
    SwitchingLookups(state, false);
}
BENCHMARK(BM_PipelineLookupSwitchingNoMemo)->Apply(SwitchingArgs);

// A frame of draws whose pixel stage reads a constant record at a new address every draw,
// timed whole: the burst on the command-processor thread, then the submission and the GPU's
// work (lavapipe's queue thread builds a descriptor set for every pushed one). With the draw
// pipe the record is copied into the constant ring; with buffer windows in the push data its
// descriptor then stays the same from draw to draw. Run the binary with
// DUSKREND_PUSH_CONSTANTS_LIMIT=128 for the layout without windows.
void MovingRecordFrame(benchmark::State& state, bool draw_pipe) {
    DrawScene scene(true, draw_pipe, true);
    for (int warm = 0; warm < 2; ++warm) {
        scene.Draws(kDrawsPerPass);
        scene.Finish();
    }
    const double calls_per_draw =
        CountCommands(draw_pipe ? "Moving record, draw pipe" : "Moving record, direct", [&] {
        scene.Draws(kDrawsPerPass);
        scene.Finish();
    });
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        scene.Draws(kDrawsPerPass);
        scene.Finish();
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    const double draws = static_cast<double>(state.iterations()) * kDrawsPerPass;
    state.counters["per_draw"] =
        benchmark::Counter(draws, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["vk_calls"] = calls_per_draw;
}

void BM_MovingRecordFrameThroughThePipe(benchmark::State& state) {
    MovingRecordFrame(state, true);
}
BENCHMARK(BM_MovingRecordFrameThroughThePipe)->Unit(benchmark::kMicrosecond)->UseManualTime();

void BM_MovingRecordFrameDirect(benchmark::State& state) {
    MovingRecordFrame(state, false);
}
BENCHMARK(BM_MovingRecordFrameDirect)->Unit(benchmark::kMicrosecond)->UseManualTime();

} // namespace
} // namespace DrawRecordBench
