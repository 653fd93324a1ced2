// Recording cost per command: 1 M trivial commands recorded through the
// scheduler's chunks and replayed by its recorder thread, beside the same
// Vulkan command called directly on one thread; and a command pool's
// recording and reset with the driver's default host memory beside the
// scheduler's command memory. Runs on lavapipe.
#include <chrono>
#include <cstdlib>
#include <memory>

#include <benchmark/benchmark.h>

#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/scheduler/vk_command_memory.h"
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

// A frame's worth of small commands into one buffer, then the buffer begun again, which
// frees them: with the default host allocator (argument 0) and with CommandMemory (1).
void BM_CommandPoolRecordAndReset(benchmark::State& state) {
    constexpr int kFrameCommands = 8'000;
    const vk::Device device = TheInstance().GetDevice();
    Vulkan::CommandMemory memory;
    const vk::AllocationCallbacks* host = state.range(0) != 0 ? &memory.Callbacks() : nullptr;
    const vk::CommandPoolCreateInfo pool_info{
        .flags = vk::CommandPoolCreateFlagBits::eTransient |
                 vk::CommandPoolCreateFlagBits::eResetCommandBuffer,
        .queueFamilyIndex = TheInstance().GetGraphicsQueueFamilyIndex(),
    };
    vk::CommandPool pool;
    if (device.createCommandPool(&pool_info, host, &pool) != vk::Result::eSuccess) {
        state.SkipWithError("no command pool");
        return;
    }
    vk::CommandBuffer cmd;
    const vk::CommandBufferAllocateInfo alloc{
        .commandPool = pool, .level = vk::CommandBufferLevel::ePrimary, .commandBufferCount = 1};
    if (device.allocateCommandBuffers(&alloc, &cmd) != vk::Result::eSuccess) {
        state.SkipWithError("no command buffer");
        return;
    }
    const vk::CommandBufferBeginInfo begin{.flags = vk::CommandBufferUsageFlagBits::eOneTimeSubmit};
    double record_ns = 0;
    double reset_ns = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        (void)cmd.begin(begin);
        auto mid = std::chrono::steady_clock::now();
        for (int i = 0; i < kFrameCommands; i += 4) {
            const vk::Viewport viewport{0, 0, 256, 256, 0, 1};
            const vk::Rect2D scissor{{0, 0}, {256, 256}};
            cmd.setViewport(0, viewport);
            cmd.setScissor(0, scissor);
            cmd.setDepthTestEnable(i % 8 == 0);
            cmd.setLineWidth(1.0f);
        }
        (void)cmd.end();
        const auto end = std::chrono::steady_clock::now();
        reset_ns += std::chrono::duration<double, std::nano>(mid - start).count();
        record_ns += std::chrono::duration<double, std::nano>(end - mid).count();
    }
    device.destroyCommandPool(pool, host);
    const double commands = static_cast<double>(state.iterations()) * kFrameCommands;
    state.counters["record ns/command"] = record_ns / commands;
    state.counters["reset ns/command"] = reset_ns / commands;
}
BENCHMARK(BM_CommandPoolRecordAndReset)->ArgName("command_memory")->Arg(0)->Arg(1)
    ->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace
