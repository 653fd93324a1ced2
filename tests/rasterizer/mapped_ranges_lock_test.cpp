// The mapped ranges' reader/writer lock from several threads (also built under ThreadSanitizer).
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/pipeline_cache/vk_rasterizer_routines.h"

namespace {

using Vulkan::MappedRangesLock;

TEST(MappedRangesLock, ReentrantReaderDoesNotBlockItself) {
    MappedRangesLock lock;
    MappedRangesLock::ReadGuard outer{lock};
    {
        MappedRangesLock::ReadGuard inner{lock};
        EXPECT_EQ(lock.Readers(), 1u);
    }
    EXPECT_EQ(lock.Readers(), 1u);
    outer.Release();
    EXPECT_EQ(lock.Readers(), 0u);
}

TEST(MappedRangesLock, ReacquiringReleasesTheLockHeldFirst) {
    MappedRangesLock a;
    MappedRangesLock b;
    MappedRangesLock::ReadGuard guard{a};
    guard.Acquire(b);
    EXPECT_EQ(a.Readers(), 0u);
    EXPECT_EQ(b.Readers(), 1u);
}

// Writers and readers over a shared "set" (a pair that writers keep equal): a reader never sees
// a half-written pair, and a nested reader inside a writer-contended section still proceeds.
TEST(MappedRangesLock, WritersExcludeReadersAndEachOther) {
    MappedRangesLock lock;
    uint64_t first = 0;
    uint64_t second = 0;
    std::atomic<bool> torn{false};
    std::atomic<uint32_t> writers_inside{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < 3; ++w) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                MappedRangesLock::WriteGuard guard{lock};
                if (writers_inside.fetch_add(1) != 0) {
                    torn = true;
                }
                ++first;
                ++second;
                writers_inside.fetch_sub(1);
            }
        });
    }
    for (int r = 0; r < 3; ++r) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                MappedRangesLock::ReadGuard guard{lock};
                MappedRangesLock::ReadGuard nested{lock};
                if (first != second || writers_inside.load() != 0) {
                    torn = true;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_FALSE(torn.load());
    EXPECT_EQ(first, 6000u);
    EXPECT_EQ(lock.Readers(), 0u);
}

// Maps and unmaps of one range from two threads, beside readers, as the rasterizer makes them: a
// range mapped throughout stays mapped for every reader, and the set ends as it began.
TEST(MappedRangesLock, MapsAndUnmapsFromSeveralThreadsKeepTheSetConsistent) {
    MappedRangesLock lock;
    Vulkan::MappedRanges ranges;
    constexpr uint64_t kKept = 0x100000;
    constexpr uint64_t kMoving = 0x180000;
    ranges.Add(kKept, 0x10000);
    std::atomic<bool> broken{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                {
                    MappedRangesLock::WriteGuard guard{lock};
                    ranges.Add(kMoving, 0x2000);
                }
                MappedRangesLock::WriteGuard guard{lock};
                ranges.Remove(kMoving, 0x2000);
            }
        });
    }
    for (int r = 0; r < 2; ++r) {
        threads.emplace_back([&] {
            for (int i = 0; i < 4000; ++i) {
                MappedRangesLock::ReadGuard guard{lock};
                const bool moving = ranges.Contains(kMoving, 0x2000);
                if (!ranges.Contains(kKept, 0x10000) ||
                    ranges.IntervalCount() != (moving ? 2u : 1u) ||
                    ranges.Contains(kMoving, 0x2001)) {
                    broken = true;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_FALSE(broken.load());
    EXPECT_EQ(ranges.IntervalCount(), 1u);
    EXPECT_FALSE(ranges.Contains(kMoving, 1));
}

} // namespace
