// The deferred readback queue's paths beside their peers in the same run: a resolve with nothing
// pending (the common case: two flag tests) beside an uncontended mutex; a resolve that scans a
// full queue of 64 copies and finds none beside the same scan over a flat array under a mutex;
// queueing and retiring one 64 KiB copy (watch, write, release) beside memcpy of its bytes.
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/video_core/page_manager_doubles.h"
#include "video_core/texture_cache/image_readbacks.h"
#include "video_core/texture_cache/texture_cache.h"

namespace {

constexpr uint64_t kBase = 1ull << 32;
constexpr uint64_t kCopy = 64 * 1024;

// A GPU that has always finished; guest memory is a host array.
class InstantDevice : public VideoCore::ReadbackDevice {
public:
    // Twice the 4 MiB window that WriteBack wraps addresses into, so a 64 KiB copy starting near
    // the window's end still fits.
    std::vector<uint8_t> guest = std::vector<uint8_t>(8 << 20);
    uint64_t tick = 1;
    uint64_t CurrentTick() override { return tick; }
    // While hold is set this reports 0, below the starting tick of 1, so no queued copy looks
    // finished.
    uint64_t KnownGpuTick() override { return hold ? 0 : tick; }
    void RefreshGpuTick() override {}
    void Finish(std::source_location) override { ++tick; }
    void WaitTick(uint64_t, std::source_location) override {}
    void WriteBack(uint64_t address, const Vulkan::StagingBufferRef& staging,
                   uint64_t size) override {
        std::memcpy(guest.data() + (address - kBase) % (4 << 20), staging.mapped_data, size);
    }
    void FreeStaging(const Vulkan::StagingBufferRef&) override {}
    void RunOnGpuThread(Common::UniqueFunction<void> work) override { work(); }
    uint64_t NowNs() override { return 0; }
    bool hold = false;
};

// Members are destroyed in reverse order, so the readbacks go first, while the device, pages and
// staging bytes they refer to still exist.
struct World {
    BenchDoubles::AllMapped faults;
    VideoCore::PageManager pages{
        &faults, std::make_unique<BenchDoubles::NoProtect>(VideoCore::TrackedRange{kBase, 256ull << 20})};
    InstantDevice device;
    std::vector<uint8_t> staging = std::vector<uint8_t>(kCopy, 0x5A);
    VideoCore::ImageReadbacks readbacks{device, &pages, {.deferred = true}};

    // Every download points at the same staging bytes, which the World owns, so FreeStaging has
    // nothing to release.
    VideoCore::ImageDownload Download(uint64_t offset) {
        return {kBase + offset, kCopy,
                Vulkan::StagingBufferRef{nullptr, 0, kCopy, staging.data(),
                                         VideoCore::MemoryUsage::HostCached}};
    }
};

void BM_ResolveNothingPending(benchmark::State& state) {
    World world;
    uint64_t addr = kBase;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            world.readbacks.Resolve(addr, 8, false, VideoCore::ReadbackSource::CpuWrite));
        addr += 64;
    }
}
BENCHMARK(BM_ResolveNothingPending);

void BM_PeerUncontendedMutex(benchmark::State& state) {
    std::mutex mutex;
    for (auto _ : state) {
        std::scoped_lock lock{mutex};
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_PeerUncontendedMutex);

void BM_ResolveMissOverFullQueue(benchmark::State& state) {
    World world;
    world.device.hold = true;
    {
        // Admit is called with the readbacks' mutex held; the block drops it before the Resolve
        // calls. Copies start 128 KiB apart with 64 KiB gaps, and the last ends 8128 KiB above
        // kBase.
        std::scoped_lock lock{world.readbacks.Mutex()};
        for (uint64_t i = 0; i < 64; ++i) {
            world.readbacks.Admit(world.Download(i * 2 * kCopy), {});
        }
    }
    // This is 12.5 MiB above kBase, beyond the end of the last copy, so it overlaps none.
    const uint64_t miss = kBase + 200ull * kCopy;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            world.readbacks.Resolve(miss, 8, true, VideoCore::ReadbackSource::CpuRead));
    }
    world.device.hold = false;
}
BENCHMARK(BM_ResolveMissOverFullQueue);

void BM_PeerFlatScanUnderMutex(benchmark::State& state) {
    std::mutex mutex;
    std::array<std::pair<uint64_t, uint64_t>, 64> ranges;
    for (uint64_t i = 0; i < 64; ++i) {
        ranges[i] = {kBase + i * 2 * kCopy, kBase + i * 2 * kCopy + kCopy};
    }
    const uint64_t miss = kBase + 200ull * kCopy;
    for (auto _ : state) {
        std::scoped_lock lock{mutex};
        bool hit = false;
        // There is no early exit, so all 64 entries are tested. Half-open ranges overlap when each
        // starts before the other ends; here every start lies below miss + 8, but every end lies
        // below miss too, so hit stays false.
        for (auto it = ranges.rbegin(); it != ranges.rend(); ++it) {
            hit |= it->first < miss + 8 && miss < it->second;
        }
        benchmark::DoNotOptimize(hit);
    }
}
BENCHMARK(BM_PeerFlatScanUnderMutex);

void BM_QueueAndRetire64KiB(benchmark::State& state) {
    World world;
    uint64_t offset = 0;
    for (auto _ : state) {
        std::scoped_lock lock{world.readbacks.Mutex()};
        world.readbacks.Admit(world.Download(offset), {});
        world.readbacks.Retire();
        // Cycles through 32 slots of 64 KiB, the same 2 MiB that the memcpy peer cycles through.
        offset = (offset + kCopy) % (2 << 20);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kCopy));
}
BENCHMARK(BM_QueueAndRetire64KiB);

void BM_PeerMemcpy64KiB(benchmark::State& state) {
    std::vector<uint8_t> from(kCopy, 0x5A);
    std::vector<uint8_t> to(8 << 20);
    uint64_t offset = 0;
    for (auto _ : state) {
        std::memcpy(to.data() + offset, from.data(), kCopy);
        benchmark::ClobberMemory();
        offset = (offset + kCopy) % (2 << 20);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kCopy));
}
BENCHMARK(BM_PeerMemcpy64KiB);

} // namespace
