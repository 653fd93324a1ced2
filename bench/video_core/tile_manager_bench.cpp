// DetileImage of a 16 MiB 32-bit Thin2DThin image on lavapipe (record,
// dispatch and wait), beside memcpy of the same 16 MiB and the tests' CPU
// model of the addresses, in one run.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "tests/video_core/tile_reference.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/texture_cache/tile_manager.h"

namespace {

constexpr uint32_t kSide = 2048; // 2048 x 2048 x 4 bytes = 16 MiB

Vulkan::Instance& TheInstance() {
    static std::unique_ptr<Vulkan::Instance> instance = [] {
        // Set before the instance exists, as the Vulkan loader picks its driver from it; the final
        // 1 replaces a value already in the environment.
        setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.json", 1);
        return std::make_unique<Vulkan::Instance>(-1, false);
    }();
    return *instance;
}

// Shared by the GPU and CPU model benchmarks, so both detile the same layout.
VideoCore::ImageInfo BenchImage() {
    return TileReference::TiledImageInfo(AmdGpu::TileMode::Thin2DThin, vk::Format::eR32Uint, 32,
                                         kSide, kSide, 1, 1);
}

void BM_DetileImage16MiB(benchmark::State& state) {
    Vulkan::Instance& instance = TheInstance();
    Vulkan::Scheduler scheduler(instance, true);
    Vulkan::Runtime runtime(instance, scheduler);
    // Flushes the runtime's pending barriers at each submission. The callback holds a reference to
    // the local runtime, so nothing may be submitted once that is gone.
    scheduler.SetOnSubmit([&runtime](Vulkan::SubmitInfo&) { runtime.FlushBarriers(); });
    VideoCore::StreamBuffer stream(instance, scheduler, VideoCore::MemoryUsage::Stream, 1 << 20);
    VideoCore::TileManager tiles(instance, scheduler, runtime, stream);
    const VideoCore::ImageInfo info = BenchImage();
    // Sized by guest_size rather than width x height x 4, so it covers whatever the tiled layout
    // takes up.
    VideoCore::Buffer guest(instance, 0, info.guest_size, VideoCore::MemoryUsage::HostUncached);
    std::memset(guest.MappedData().data(), 0x5a, info.guest_size);
    // The pipeline and the staging memory exist before timing.
    tiles.DetileImage(&guest, 0, info);
    // Waits for the warm-up dispatch, which would otherwise run into the first timed iteration.
    scheduler.Finish();
    for (auto _ : state) {
        benchmark::DoNotOptimize(tiles.DetileImage(&guest, 0, info));
        // Each iteration waits for its own dispatch, so the time covers the whole detile and not
        // just its recording; the staging pool is ticked only after that.
        scheduler.Finish();
        runtime.TickStagingPool();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * info.guest_size));
}
// Real time is used because the calling thread sleeps in Finish while the driver works, which its
// CPU time would miss.
BENCHMARK(BM_DetileImage16MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Memcpy16MiB(benchmark::State& state) {
    const size_t bytes = size_t{kSide} * kSide * 4;
    // Filling both vectors touches their pages before timing, so page faults stay out of the first
    // copy.
    std::vector<uint8_t> source(bytes, 0x5a), target(bytes, 0);
    for (auto _ : state) {
        std::memcpy(target.data(), source.data(), bytes);
        benchmark::DoNotOptimize(target.data());
        // Makes the compiler treat the copied bytes as read, so it can't drop the memcpy.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_Memcpy16MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CpuModelDetile16MiB(benchmark::State& state) {
    const VideoCore::ImageInfo info = BenchImage();
    const std::vector<uint8_t> guest(info.guest_size, 0x5a);
    for (auto _ : state) {
        // Runs on the calling thread with the same 0x5a fill as the GPU benchmark, and the result
        // is kept so the work isn't optimized away.
        benchmark::DoNotOptimize(TileReference::Detile(info, 1, guest));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * info.guest_size));
}
BENCHMARK(BM_CpuModelDetile16MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
