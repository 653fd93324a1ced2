// Guest threads write and fault on tracked pages while a GPU-side thread uploads, marks GPU
// writes, downloads and clears over the same regions (two regions, read watches on). Also built
// under ThreadSanitizer; afterwards the page state, the watcher counts and the host protection
// must agree.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/buffer_cache/memory_tracker.h"
#include "tests/video_core/tracking_page_manager_rasterizer.h"
#include "video_core/page_manager.h"

namespace {

using VideoCore::MemoryTracker;
using VideoCore::PageManager;

constexpr uint64_t P = 4096;
constexpr uint64_t kRegion = 4ull << 20;
constexpr uint64_t kBoundary = 0x20000000 + kRegion; // between regions 128 and 129
// Guest faults land below the boundary, GPU writes above it; CPU writes anywhere.
constexpr uint64_t kLo = kBoundary - 128 * P;
// The window is 256 pages, 128 in each region, so random ranges often cross from one region's lock
// and bitmaps into the other's.
constexpr uint64_t kHi = kBoundary + 128 * P;

// Stands in for the host's page protection by recording the last permission asked for on each page
// of the window.
class ProtectionMirror : public PageManager::Impl {
public:
    // A small page table around the boundary keeps the sanitizer run light.
    ProtectionMirror()
        : PageManager::Impl(VideoCore::TrackedRange{kBoundary - 2 * kRegion, 4 * kRegion}) {}
    void Protect(uint64_t address, uint64_t size, int permission) override {
        // Guest threads and the GPU-side thread can both end up here, so the array needs its own
        // lock.
        std::lock_guard lock(mutex);
        for (uint64_t a = address; a < address + size; a += P) {
            // Pages outside the window are skipped, which keeps the index within the 256 entries.
            if (a >= kLo && a < kHi) {
                protection[(a - kLo) / P] = permission;
            }
        }
    }
    std::mutex mutex;
    // Starts at 3, the value expected for a page nobody watches, so pages never touched also pass
    // the final check.
    std::vector<int> protection = std::vector<int>((kHi - kLo) / P, 3);
};

TEST(MemoryTrackerConcurrency, GuestWritesFaultsAndGpuWorkAgree) {
    VideoCore::TrackingPageManagerRasterizer rasterizer(16 * P);
    auto owned = std::make_unique<ProtectionMirror>();
    // Taken before ownership moves into the manager; the reference is valid only while the manager
    // lives.
    ProtectionMirror& mirror = *owned;
    PageManager manager(&rasterizer, std::move(owned));
    MemoryTracker tracker(&manager, {false, 2});
    rasterizer.AttachTracker(&tracker);
    rasterizer.MapRange(kLo - kRegion, 3 * kRegion);

    // Only a stop signal. Relaxed order is enough because the final checks rely on the joins, not
    // on this flag.
    std::atomic<bool> gpu_done{false};
    auto guest = [&](uint32_t seed) {
        std::mt19937 rng(seed);
        while (!gpu_done.load(std::memory_order_relaxed)) {
            // Leaves 8 pages of room at the end, so the largest CPU write, 8 pages, still ends
            // inside the window.
            const uint64_t addr = kLo + rng() % (kHi - kLo - 8 * P);
            switch (rng() % 3) {
            case 0:
                tracker.MarkCpuModified(addr, 1 + rng() % (8 * P));
                break;
            // Halving the offset keeps the fault low: it is under 248 pages, so the fault lands
            // under page 124 of the window, short of the boundary at 128.
            case 1:
                // A write fault below the boundary, where the GPU never writes.
                manager.OnAccessFault(kLo + (addr - kLo) / 2, true, 0x1000 + seed);
                break;
            default:
                (void)tracker.IsGpuModified(addr, P);
                break;
            }
        }
    };
    std::vector<std::thread> guests;
    for (uint32_t t = 0; t < 3; ++t) {
        guests.emplace_back(guest, t + 1);
    }
    {
        VideoCore::TrackingPageManagerRasterizer::SetGpuThread(true);
        std::mt19937 rng(99);
        auto ignore = [](uint64_t, uint64_t) {};
        for (int i = 0; i < 1500; ++i) {
            const uint64_t addr = kLo + rng() % (kHi - kLo - 16 * P);
            const uint64_t size = 1 + rng() % (16 * P);
            // Starts less than 120 pages past the boundary, so the 4-page write ends before page
            // 124 and stays in the window.
            const uint64_t gpu_addr = kBoundary + rng() % (120 * P);
            switch (rng() % 5) {
            case 0:
                tracker.ForEachUploadRange(addr, size, false, ignore);
                break;
            // The upload keeps its region locks, and marking the same range completes the pair.
            // The two calls must stay together with equal ranges.
            case 1:
                tracker.ForEachUploadRange(gpu_addr, 4 * P, true, ignore);
                tracker.MarkGpuModified(gpu_addr, 4 * P);
                break;
            case 2:
                tracker.ForEachDownloadRange(addr, size, ignore);
                break;
            case 3:
                tracker.ClearGpuModified(addr, size);
                break;
            default:
                (void)tracker.IsCpuModified(addr, size);
                break;
            }
        }
        VideoCore::TrackingPageManagerRasterizer::SetGpuThread(false);
        gpu_done = true;
    }
    // Once the guests have ended, nothing changes the state any more, so the checks below read it
    // without locks.
    for (auto& t : guests) {
        t.join();
    }

    for (uint64_t a = kLo; a < kHi; a += P) {
        const VideoCore::RegionTracker* region = tracker.Region(a / kRegion);
        const uint32_t i = static_cast<uint32_t>((a % kRegion) / P);
        // A region that was never created counts as wholly CPU-modified, which means no watches
        // and permission 3.
        const bool cpu = region == nullptr || region->Cpu().test(i);
        const bool gpu = region != nullptr && region->Gpu().test(i);
        const VideoCore::PageState& state = mirror.State(a / P);
        SCOPED_TRACE(::testing::Message() << std::hex << a);
        ASSERT_EQ(state.write_watchers, cpu ? 0 : 1);
        ASSERT_EQ(state.read_watchers, gpu ? 1 : 0);
        // The GPU bit wins: a page with both bits set must be 0, with no access. Without it, a
        // CPU-modified page is 3 and a clean one is 1, readable but write-watched.
        ASSERT_EQ(mirror.protection[(a - kLo) / P], gpu ? 0 : cpu ? 3 : 1);
        if (region != nullptr) {
            EXPECT_EQ(region->Writable(), region->Cpu());
            EXPECT_EQ(region->Readable(), ~region->Gpu());
        }
    }
}

} // namespace
