// The page manager under several threads at once: watcher updates over overlapping ranges that
// cross region boundaries, region-mask updates and access faults. Also built with
// ThreadSanitizer, over a small injected table and a recording protection call.
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/video_core/page_manager_fixture.h"

namespace {

using namespace page_manager_test;
using VideoCore::PageBits;
using VideoCore::TrackedRange;

constexpr uint64_t kRegion = 1ull << 22;
// Far above 2^40, where a host mapping could lie: nothing is touched there.
constexpr uint64_t kRangeBase = 0x7f1234400000;

// Replays the recorded protection calls in order over every page of the range: each page's last
// call must leave it as its counts say. Calls on one page run under its region lock, so the
// recorded order is their order.
void ExpectProtectionFollowsCounts(Fixture& f, const TrackedRange& range) {
    const uint64_t first_page = range.base / P;
    std::vector<int> protection(range.size / P, 3);
    for (const ProtectCall& c : f.impl->calls) {
        for (uint64_t a = c.address; a < c.address + c.size; a += P) {
            protection[a / P - first_page] = c.permission;
        }
    }
    int wrong = 0;
    for (uint64_t i = 0; i < protection.size(); ++i) {
        const VideoCore::PageState& state = f.impl->State(first_page + i);
        EXPECT_EQ(state.write_watchers, 0) << "page " << i;
        EXPECT_EQ(state.read_watchers, 0) << "page " << i;
        wrong += protection[i] != state.Protection();
    }
    EXPECT_EQ(wrong, 0);
}

TEST(PageManager, ConcurrentWatchersAcrossRegionsBalance) {
    // Threads add and remove overlapping ranges that span region boundaries; afterwards every
    // page is open again and the last call for each page opened it.
    const TrackedRange range{kRangeBase, 2 * kRegion};
    Fixture f(range);
    constexpr int kThreads = 4;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                const uint64_t addr = kRangeBase + kRegion - (t + 1) * 3 * P + (i % 7) * P;
                f.manager.UpdatePageWatchers<true, true>(addr, 5 * P);
                f.manager.UpdatePageWatchers<true, false>(addr + P, P);
                f.manager.UpdatePageWatchers<false, false>(addr + P, P);
                f.manager.UpdatePageWatchers<false, true>(addr, 5 * P);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    ExpectProtectionFollowsCounts(f, range);
}

TEST(PageManager, ConcurrentMarkingAndFaults) {
    // Four regions: trackers work across the boundaries between them, one thread watches pages
    // the trackers also use and takes the faults that drop its watchers again, one offers stray
    // faults anywhere (they read the counts while the others change them).
    const TrackedRange range{kRangeBase, 4 * kRegion};
    Fixture f(range);
    f.rasterizer.mapped_begin = kRangeBase;
    f.rasterizer.mapped_end = kRangeBase + 4 * kRegion;
    constexpr int kTrackers = 4;
    constexpr int kRounds = 400;
    std::vector<std::thread> threads;
    for (int t = 0; t < kTrackers; ++t) {
        threads.emplace_back([&, t] {
            const uint64_t boundary = kRangeBase + (1 + t % 3) * kRegion;
            for (int i = 0; i < kRounds; ++i) {
                const uint64_t addr = boundary - (t + 2) * P + (i % 9) * P;
                f.manager.UpdatePageWatchers<true, true>(addr, 7 * P + 100);
                // Two runs in the region the range starts in: the single-lock region path.
                const uint64_t base = (addr & ~(kRegion - 1));
                PageBits mask;
                mask.set((addr - base) / P);
                mask.set(kRegion / P - 1 - (i % 3));
                f.manager.UpdatePageWatchersForRegion<true, false>(base, mask);
                f.manager.UpdatePageWatchersForRegion<true, true>(base, mask);
                f.manager.UpdatePageWatchersForRegion<false, false>(base, mask);
                f.manager.UpdatePageWatchersForRegion<false, true>(base, mask);
                f.manager.UpdatePageWatchers<false, true>(addr, 7 * P + 100);
            }
        });
    }
    threads.emplace_back([&] {
        t_fault_drops_watcher = true;
        for (int i = 0; i < kRounds; ++i) {
            const uint64_t page = kRangeBase + kRegion - 2 * P + (i % 5) * P;
            f.manager.UpdatePageWatchers<true, true>(page, P);
            EXPECT_TRUE(f.manager.OnAccessFault(page + 8, true, 0x1000));
            f.manager.UpdatePageWatchers<true, false>(page, P);
            EXPECT_TRUE(f.manager.OnAccessFault(page + 16, false, 0x2000));
        }
    });
    threads.emplace_back([&] {
        std::mt19937_64 random(40);
        for (int i = 0; i < 4 * kRounds; ++i) {
            const uint64_t address = kRangeBase + random() % range.size;
            f.manager.OnAccessFault(address, random() & 1, 0x3000);
        }
    });
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_GE(f.rasterizer.write_faults, kRounds);
    EXPECT_GE(f.rasterizer.read_faults, kRounds);
    ExpectProtectionFollowsCounts(f, range);
}

} // namespace
