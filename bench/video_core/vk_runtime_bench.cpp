// A 16 MiB buffer uploaded through the runtime (host-visible staging buffer
// to a device-local buffer) and read back the same way, beside memcpy of the
// same bytes in one run. Runs on lavapipe, where "device memory" is host
// memory too: the figure is the runtime's and the driver's overhead.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace {

constexpr uint64_t kBytes = 16ull << 20;

Vulkan::Instance& TheInstance() {
    static std::unique_ptr<Vulkan::Instance> instance = [] {
        setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.json", 1);
        return std::make_unique<Vulkan::Instance>(-1, false);
    }();
    return *instance;
}

void BM_RuntimeUploadAndReadBack(benchmark::State& state) {
    Vulkan::Instance& instance = TheInstance();
    Vulkan::Scheduler scheduler(instance, true);
    Vulkan::Runtime runtime(instance, scheduler);
    scheduler.SetOnSubmit([&runtime](Vulkan::SubmitInfo&) { runtime.FlushBarriers(); });
    const VideoCore::Buffer up(instance, 0, kBytes, VideoCore::MemoryUsage::HostUncached);
    const VideoCore::Buffer gpu(instance, 0, kBytes, VideoCore::MemoryUsage::DeviceLocal);
    const VideoCore::Buffer down(instance, 0, kBytes, VideoCore::MemoryUsage::HostCached);
    // Every page touched before timing.
    std::memset(up.MappedData().data(), 0x5a, kBytes);
    std::memset(down.MappedData().data(), 0, kBytes);
    const vk::BufferCopy whole{.size = kBytes};
    for (auto _ : state) {
        runtime.CopyBuffer(&up, &gpu, std::span(&whole, 1));
        runtime.CopyBuffer(&gpu, &down, std::span(&whole, 1));
        scheduler.Finish();
        benchmark::DoNotOptimize(down.MappedData()[kBytes - 1]);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_RuntimeUploadAndReadBack)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same through the runtime's staging pool: every iteration requests its
// memory again, as the caches do, and ticks the pool once per submission.
void BM_StagingPoolUploadAndReadBack(benchmark::State& state) {
    Vulkan::Instance& instance = TheInstance();
    Vulkan::Scheduler scheduler(instance, true);
    Vulkan::Runtime runtime(instance, scheduler);
    scheduler.SetOnSubmit([&runtime](Vulkan::SubmitInfo&) { runtime.FlushBarriers(); });
    Vulkan::StagingBufferPool& pool = runtime.GetStagingPool();
    for (const auto usage : {VideoCore::MemoryUsage::HostUncached, VideoCore::MemoryUsage::HostCached}) {
        std::memset(pool.Request(kBytes, usage).mapped_data, 0x5a, kBytes); // pages touched
    }
    const Vulkan::StagingBufferRef warm = pool.Request(kBytes, VideoCore::MemoryUsage::DeviceLocal);
    runtime.FillBuffer(warm.buffer, warm.offset, kBytes, 0);
    scheduler.Finish();
    for (auto _ : state) {
        const Vulkan::StagingBufferRef up = pool.Request(kBytes, VideoCore::MemoryUsage::HostUncached);
        const Vulkan::StagingBufferRef gpu = pool.Request(kBytes, VideoCore::MemoryUsage::DeviceLocal);
        const Vulkan::StagingBufferRef down = pool.Request(kBytes, VideoCore::MemoryUsage::HostCached);
        const vk::BufferCopy in{.srcOffset = up.offset, .dstOffset = gpu.offset, .size = kBytes};
        const vk::BufferCopy out{.srcOffset = gpu.offset, .dstOffset = down.offset, .size = kBytes};
        runtime.CopyBuffer(up.buffer, gpu.buffer, std::span(&in, 1));
        runtime.CopyBuffer(gpu.buffer, down.buffer, std::span(&out, 1));
        scheduler.Finish();
        runtime.TickStagingPool();
        benchmark::DoNotOptimize(down.mapped_data[kBytes - 1]);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_StagingPoolUploadAndReadBack)->Unit(benchmark::kMillisecond)->UseRealTime();

// Small staging requests as the caches make them, beside malloc and free of
// the same size.
void BM_StagingPoolSmallRequest(benchmark::State& state) {
    Vulkan::Instance& instance = TheInstance();
    Vulkan::Scheduler scheduler(instance, true);
    Vulkan::Runtime runtime(instance, scheduler);
    Vulkan::StagingBufferPool& pool = runtime.GetStagingPool();
    uint64_t n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(pool.Request(4096, VideoCore::MemoryUsage::HostUncached, 16));
        // A submission every 1024 requests lets the GPU pass the space.
        if ((++n & 1023) == 0) {
            state.PauseTiming();
            scheduler.Finish();
            runtime.TickStagingPool();
            state.ResumeTiming();
        }
    }
    scheduler.Finish();
}
BENCHMARK(BM_StagingPoolSmallRequest);

void BM_MallocSmallRequest(benchmark::State& state) {
    for (auto _ : state) {
        void* memory = std::malloc(4096);
        benchmark::DoNotOptimize(memory);
        std::free(memory);
    }
}
BENCHMARK(BM_MallocSmallRequest);

// The reference: the same two moves of 16 MiB by memcpy on one thread.
void BM_MemcpyUploadAndReadBack(benchmark::State& state) {
    std::vector<uint8_t> source(kBytes, 0x5a), middle(kBytes, 0), target(kBytes, 0);
    for (auto _ : state) {
        std::memcpy(middle.data(), source.data(), kBytes);
        std::memcpy(target.data(), middle.data(), kBytes);
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_MemcpyUploadAndReadBack)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
