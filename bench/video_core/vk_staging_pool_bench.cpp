// Pooled staging requests as the caches make them, with the bytes written
// through the mapping, beside the same writes into one preallocated host
// array in the same run. A submission (and a pool tick) follows every 32 MiB
// of requests so that the GPU passes the rings' space and it comes back. On
// lavapipe the mapping is host memory, so the gap is the pool's own cost.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/transfer/vk_staging_buffer_pool.h"

namespace {

constexpr uint64_t kSubmitEvery = 32ull << 20;
constexpr uint64_t kArrayBytes = 16ull << 20;

Vulkan::Instance& TheInstance() {
    static std::unique_ptr<Vulkan::Instance> instance = [] {
        setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.json", 1);
        return std::make_unique<Vulkan::Instance>(-1, false);
    }();
    return *instance;
}

std::vector<uint8_t> Source(uint64_t size) {
    std::vector<uint8_t> bytes(size);
    for (uint64_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(i * 131);
    }
    return bytes;
}

void BM_PooledRequestWrite(benchmark::State& state) {
    const auto size = static_cast<uint64_t>(state.range(0));
    Vulkan::Instance& instance = TheInstance();
    Vulkan::Scheduler scheduler(instance, true);
    Vulkan::StagingBufferPool pool(instance, scheduler);
    const std::vector<uint8_t> source = Source(size);
    uint64_t since_submit = 0;
    for (auto _ : state) {
        const Vulkan::StagingBufferRef ref =
            pool.Request(size, VideoCore::MemoryUsage::HostUncached, 16);
        std::memcpy(ref.mapped_data, source.data(), size);
        benchmark::ClobberMemory();
        since_submit += size;
        if (since_submit >= kSubmitEvery) {
            since_submit = 0;
            Vulkan::SubmitInfo info{};
            scheduler.Flush(info);
            pool.Tick();
        }
    }
    scheduler.Finish();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    state.counters["rings"] =
        static_cast<double>(pool.PooledCount(VideoCore::MemoryUsage::HostUncached));
}
BENCHMARK(BM_PooledRequestWrite)->Arg(4 << 10)->Arg(1 << 20)->UseRealTime();

// The peer: the same writes, one after another, into one 16 MiB array that
// wraps like a ring, without any bookkeeping.
void BM_HostArrayWrite(benchmark::State& state) {
    const auto size = static_cast<uint64_t>(state.range(0));
    const std::vector<uint8_t> source = Source(size);
    std::vector<uint8_t> array(kArrayBytes, 0);
    uint64_t offset = 0;
    for (auto _ : state) {
        if (offset + size > kArrayBytes) {
            offset = 0;
        }
        std::memcpy(array.data() + offset, source.data(), size);
        benchmark::ClobberMemory();
        offset = (offset + size + 15) & ~uint64_t{15};
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_HostArrayWrite)->Arg(4 << 10)->Arg(1 << 20)->UseRealTime();

} // namespace
