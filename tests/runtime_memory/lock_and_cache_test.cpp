#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "guest_memory_fixture.h"

namespace {

constexpr uint64_t kPage = kGuestPage;

TEST(GuestMemoryLock, GenerationIsOddExactlyWhileHeldExclusively) {
    const uint64_t before = memory_generation();
    ASSERT_EQ(before % 2, 0u);
    lock_guest_memory_exclusive();
    EXPECT_EQ(memory_generation(), before + 1);
    lock_guest_memory_exclusive(); // re-entrant: no change
    lock_guest_memory_shared();    // shared inside exclusive: nothing to do
    unlock_guest_memory_shared();
    unlock_guest_memory_exclusive();
    EXPECT_EQ(memory_generation(), before + 1);
    EXPECT_TRUE(guest_memory_held_exclusive());
    unlock_guest_memory_exclusive();
    EXPECT_EQ(memory_generation(), before + 2);
    EXPECT_FALSE(guest_memory_held_exclusive());

    lock_guest_memory_shared();
    lock_guest_memory_shared();
    EXPECT_EQ(memory_generation(), before + 2);
    unlock_guest_memory_shared();
    unlock_guest_memory_shared();
}

TEST(GuestMemoryLock, SharedHoldersRunTogetherAndExcludeWriters) {
    std::atomic<bool> writer_in{false};
    lock_guest_memory_shared();
    std::thread other_reader([] {
        GuestMemoryShared lock; // must not block behind this thread's shared hold
    });
    other_reader.join();
    std::thread writer([&] {
        GuestMemoryExclusive lock;
        writer_in = true;
    });
    // The writer cannot be inside while the shared hold lasts.
    for (int i = 0; i < 1000; ++i) {
        std::this_thread::yield();
    }
    EXPECT_FALSE(writer_in.load());
    unlock_guest_memory_shared();
    writer.join();
    EXPECT_TRUE(writer_in.load());
}

TEST_F(GuestRangeTest, RangeMappedWalksAdjacentRegions) {
    map_fixed(base_, 2 * kPage, 0);
    map_fixed(base_ + 2 * kPage, 2 * kPage, 0);
    map_fixed(base_ + 6 * kPage, kPage, 0);
    struct Case {
        uint64_t address;
        uint64_t size;
        bool mapped;
    };
    const Case cases[] = {
        {base_, 4 * kPage, true},            // two adjacent regions
        {base_ + 100, 4 * kPage - 100, true}, // up to the end exactly
        {base_ + 100, 4 * kPage, false},      // one byte into the gap
        {base_ + 3 * kPage, 4 * kPage, false}, // across the gap
        {base_ + 6 * kPage, kPage, true},
        {base_ + 7 * kPage, 1, false},        // past the last region
        {base_ - kPage, 2 * kPage, false},    // starts below every region
        {base_ + 5 * kPage, 0, true},         // size 0
        {base_ + 6 * kPage, ~0ull, false},    // end wraps
    };
    for (const bool cache_off : {false, true}) {
        set_disabled_optimizations(cache_off ? kDisableRegionCache : 0);
        for (int pass = 0; pass < 2; ++pass) { // the second pass meets filled cache entries
            for (const Case& c : cases) {
                SCOPED_TRACE(testing::Message() << "cache off " << cache_off << " offset "
                                                << std::hex << c.address - base_);
                EXPECT_EQ(is_guest_range_mapped(c.address, c.size), c.mapped);
            }
        }
    }
}

TEST_F(GuestRangeTest, CacheEntriesGoStaleWithAnyExclusiveSection) {
    const uint64_t a = map_fixed(base_, 2 * kPage, 0);
    RegionCacheEntry found{};
    ASSERT_TRUE(lookup_guest_region(a + 10, &found));
    EXPECT_EQ(found.start, a);
    EXPECT_EQ(found.end, a + 2 * kPage);
    EXPECT_EQ(found.kind, RegionKind::Direct);
    ASSERT_NE(region_cache_lookup(a + 10), nullptr);

    { GuestMemoryExclusive lock; }
    EXPECT_EQ(region_cache_lookup(a + 10), nullptr);

    // Unmapped on another thread: this thread's cache must not still answer yes.
    ASSERT_TRUE(is_guest_range_mapped(a, kPage));
    std::thread([&] { EXPECT_EQ(unmap(a, 2 * kPage), 0u); }).join();
    EXPECT_FALSE(is_guest_range_mapped(a, kPage));
    EXPECT_FALSE(lookup_guest_region(a, &found));

    // No entry is filled while the generation is odd.
    map_fixed(a, kPage, 0);
    {
        GuestMemoryExclusive lock;
        EXPECT_TRUE(is_guest_range_mapped(a, kPage));
        EXPECT_EQ(region_cache_lookup(a), nullptr);
    }
    EXPECT_EQ(region_cache_lookup(a), nullptr);
}

TEST_F(GuestRangeTest, LookupsStayCorrectWhileAnotherThreadRemaps) {
    const uint64_t stable = map_fixed(base_, 4 * kPage, 0);
    std::atomic<bool> stop{false};
    std::atomic<bool> reading{false};
    std::thread writer([&] {
        // Remap only while the reader is looking, or a loaded machine may finish before it starts.
        while (!reading.load()) {
            std::this_thread::yield();
        }
        for (int i = 0; i < 300; ++i) {
            const uint64_t at = base_ + (8 + (i % 16)) * kPage;
            map_fixed(at, kPage, 0);
            EXPECT_EQ(unmap(at, kPage), 0u);
        }
        stop = true;
    });
    uint64_t checks = 0;
    reading = true;
    do {
        ASSERT_TRUE(is_guest_range_mapped(stable + kPage, 2 * kPage));
        ASSERT_FALSE(is_guest_range_mapped(base_ + 100 * kPage, kPage));
        ++checks;
    } while (!stop.load());
    writer.join();
    EXPECT_GT(checks, 0u);
}

} // namespace
