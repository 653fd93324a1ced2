// Guest threads invalidate, take fault windows over and unmap pages that the GPU writes, while the
// command processor's thread fills written ranges, reads them back for the guests and uploads
// pages around partial-write snapshots. Built into the buffer-cache tests and again under
// ThreadSanitizer; afterwards the GPU must still see its last bytes in every page.
#include <atomic>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/buffer_cache/buffer_cache_fixture.h"
#include "video_core/amdgpu/liverpool.h"

namespace {

using buffer_cache_test::kGuestBase;
using buffer_cache_test::kMiB;

constexpr uint64_t kThreadPage = 4096;
// Pages whose GPU bytes are checked, then pages that are also unmapped.
constexpr uint64_t kCheckedPages = 12;
constexpr uint64_t kUnmappedPages = 4;
// The GPU-written run of every page.
constexpr uint64_t kRunOffset = 1024;
constexpr uint32_t kRunSize = 256;

class BufferCacheThreadsTest : public buffer_cache_test::BufferCacheTest {
protected:
    AmdGpu::Liverpool* CommandProcessor() override { return &liverpool; }

    template <typename Fn>
    void OnCommandThread(Fn&& fn) {
        liverpool.SendCommand(std::forward<Fn>(fn), true);
    }
    // On the command processor's thread: the GPU writes `value` over the page's run.
    void FillRun(uint64_t page, uint32_t value) {
        const VideoCore::BufferCache::Result range =
            cache->ObtainBuffer(page + kRunOffset, kRunSize, true);
        runtime->FillBuffer(range.first, range.second, kRunSize, value);
        scheduler->Finish();
    }

    AmdGpu::Liverpool liverpool;
};

TEST_F(BufferCacheThreadsTest, InvalidationsBesideReadbacksAndSnapshotUploads) {
    const uint64_t base = kGuestBase + 10 * kMiB;
    const auto page_at = [&](uint64_t i) { return base + i * kThreadPage; };
    std::atomic<bool> done{false};
    std::atomic<uint64_t> on_gpu_bytes{0};
    const auto guest = [&](uint32_t seed) {
        std::mt19937 rng(seed);
        while (!done.load(std::memory_order_acquire)) {
            const uint64_t page = page_at(rng() % kCheckedPages);
            switch (rng() % 4) {
            case 0:
                // Into the GPU's bytes: a readback on the command processor's thread.
                on_gpu_bytes.fetch_add(cache->IsRegionGpuModified(page + kRunOffset, kRunSize));
                cache->InvalidateMemory(page + kRunOffset + rng() % (kRunSize - 4), 4, false);
                break;
            case 1:
                // Beside them: a partial-write snapshot.
                cache->InvalidateMemory(page + 64 + rng() % 512, 4, false);
                break;
            case 2:
                cache->ApplyFaultWindow(page);
                break;
            default: {
                const uint64_t gone = page_at(kCheckedPages + rng() % kUnmappedPages);
                cache->InvalidateMemory(gone, kThreadPage, false);
                cache->UnmapMemory(gone, kThreadPage);
                break;
            }
            }
        }
    };
    std::vector<std::thread> guests;
    for (uint32_t t = 0; t < 3; ++t) {
        guests.emplace_back(guest, 101 + t);
    }
    constexpr uint32_t kRounds = 40;
    for (uint32_t round = 1; round <= kRounds; ++round) {
        OnCommandThread([&, round] {
            for (uint64_t i = 0; i < kCheckedPages + kUnmappedPages; ++i) {
                if ((i + round) % 3 == 0 || round == kRounds) {
                    FillRun(page_at(i), round * 0x01010101u);
                }
            }
            // Uploads of the pages the guests marked, around the snapshots they left.
            (void)cache->ObtainBuffer(page_at(round % kCheckedPages), kThreadPage, false);
        });
    }
    done.store(true, std::memory_order_release);
    for (std::thread& t : guests) {
        t.join();
    }
    // Both kinds of CPU write met GPU data.
    EXPECT_GT(on_gpu_bytes.load(), 0u);
    EXPECT_GT(VideoCore::BufferCache::TakePartialWriteCount(), 0u);
    for (uint64_t i = 0; i < kCheckedPages; ++i) {
        std::vector<uint8_t> seen;
        OnCommandThread([&] {
            const auto result = cache->ObtainBuffer(page_at(i), kThreadPage, false);
            seen = GpuBytes(result, kThreadPage);
        });
        const std::vector<uint8_t> run(seen.begin() + kRunOffset,
                                       seen.begin() + kRunOffset + kRunSize);
        EXPECT_EQ(run, std::vector<uint8_t>(kRunSize, static_cast<uint8_t>(kRounds))) << i;
    }
}

} // namespace
