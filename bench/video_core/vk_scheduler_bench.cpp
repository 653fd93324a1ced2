// Recording cost per command: 1 M trivial commands recorded through the
// scheduler's chunks and replayed by its recorder thread, beside the same
// Vulkan command called directly on one thread. Runs on lavapipe.
#include <chrono>
#include <cstdlib>
#include <memory>

#include <benchmark/benchmark.h>

#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace {

constexpr int kCommands = 1'000'000;

Vulkan::Instance& TheInstance() {
    static std::unique_ptr<Vulkan::Instance> instance = [] {
        setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.json", 1);
        return std::make_unique<Vulkan::Instance>(-1, false);
    }();
    return *instance;
}

// Recorded and replayed: the time ends once the recorder has put every
// command into the command buffer.
void BM_RecordAndReplay(benchmark::State& state) {
    Vulkan::Scheduler scheduler(TheInstance(), true);
    double recording_ns = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kCommands; ++i) {
            scheduler.Record([](vk::CommandBuffer cmd) { cmd.setLineWidth(1.0f); });
            // As the rasterizer does after each draw: hand over every 32 KiB.
            scheduler.DispatchChunks(false);
        }
        recording_ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
        scheduler.WaitRecorderIdle();
        state.PauseTiming();
        scheduler.Finish();
        state.ResumeTiming();
    }
    state.counters["ns/command"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kCommands,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // What the recording thread itself spends, before the replay finishes.
    state.counters["recording-thread ns/command"] =
        recording_ns / (static_cast<double>(state.iterations()) * kCommands);
}
BENCHMARK(BM_RecordAndReplay)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The reference: the same command straight into the command buffer.
void BM_DirectVulkanCall(benchmark::State& state) {
    Vulkan::Scheduler scheduler(TheInstance(), false);
    for (auto _ : state) {
        const vk::CommandBuffer cmd = scheduler.CommandBuffer();
        for (int i = 0; i < kCommands; ++i) {
            cmd.setLineWidth(1.0f);
        }
        state.PauseTiming();
        scheduler.Finish();
        state.ResumeTiming();
    }
    state.counters["ns/command"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kCommands,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DirectVulkanCall)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace
