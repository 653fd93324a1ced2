/*
 * Checks how flexible pages are taken from the part of the pool that begins right after the
 * direct-memory budget, and how they come back. One test drives the page allocator by page number
 * under the exclusive lock; the others put a region over the pages taken and then remove or
 * replace it. Removing the region must return the pages, lower the bytes in use and zero the
 * contents before anyone takes them again.
 */
#include <gtest/gtest.h>

#include "guest_memory_fixture.h"

namespace {

constexpr uint64_t kPage = kGuestPage;

class FlexiblePagesTest : public GuestRangeTest {
protected:
    void SetUp() override {
        GuestRangeTest::SetUp();
        // These tests call no native that would create the pool first.
        ensure_direct_memory_pool();
    }
    uint64_t offset_of(int64_t page) {
        return direct_memory_budget() + static_cast<uint64_t>(page) * kPage;
    }
    // A flexible map of count pages; returns its address.
    uint64_t map_flexible(uint64_t count) {
        // One lock covers both steps, so no other thread can come between taking the pages and
        // mapping them.
        GuestMemoryExclusive lock;
        const int64_t page = take_flexible_pages(count);
        EXPECT_GE(page, 0);
        uint64_t address = 0;
        EXPECT_EQ(map_guest_range(&address, count * kPage, kProtCpuRead | kProtCpuWrite, 0, 0,
                                  RegionKind::Flexible, 0, offset_of(page)),
                  0u);
        return address;
    }
};

TEST_F(FlexiblePagesTest, TakesTheLowestRunThatFits) {
    GuestMemoryExclusive lock;
    // Pages 0-2 go here, 3-72 to the next call and 73 to the third.
    EXPECT_EQ(take_flexible_pages(3), 0);
    EXPECT_EQ(take_flexible_pages(70), 3); // crosses bitmap words
    EXPECT_EQ(take_flexible_pages(1), 73);
    release_flexible_pages(offset_of(1), kPage); // hole of one page at 1
    EXPECT_EQ(take_flexible_pages(2), 74); // the hole is too small
    EXPECT_EQ(take_flexible_pages(1), 1);
    EXPECT_EQ(take_flexible_pages(0), -1);
    EXPECT_EQ(take_flexible_pages(kFlexiblePageCount), -1);
    // Pages 0 to 75 are in use by now, so this takes all that is left.
    EXPECT_EQ(take_flexible_pages(kFlexiblePageCount - 76), 76); // exactly the rest
    EXPECT_EQ(take_flexible_pages(1), -1);
}

TEST_F(FlexiblePagesTest, RemovedRegionGivesBackZeroedPages) {
    const uint64_t first = map_flexible(4);
    EXPECT_EQ(flexible_bytes_in_use(), 4 * kPage);
    std::memset(guest(first), 0xAB, 4 * kPage);
    // Removes pages 1 and 2 of 0 to 3, splitting the region.
    ASSERT_EQ(unmap(first + kPage, 2 * kPage), 0u);
    EXPECT_EQ(flexible_bytes_in_use(), 2 * kPage);
    EXPECT_EQ(guest(first)[0], 0xAB); // the rest is untouched
    EXPECT_EQ(guest(first + 3 * kPage)[kPage - 1], 0xAB);

    // The freed pages come back first, and read as zeros.
    const uint64_t again = map_flexible(2);
    ASSERT_EQ(guest_regions()[find_guest_region(again)].section_offset, offset_of(1));
    for (uint64_t i = 0; i < 2 * kPage; i += 512) {
        ASSERT_EQ(guest(again)[i], 0) << i;
    }
    EXPECT_EQ(flexible_bytes_in_use(), 4 * kPage);
}

TEST_F(FlexiblePagesTest, FixedMapOverFlexibleReleasesIt) {
    const uint64_t flexible = map_flexible(2);
    guest(flexible)[0] = 1;
    // No unmap is called: replacing the region has to return its pages by itself.
    map_fixed(flexible, 2 * kPage, 0);
    EXPECT_EQ(flexible_bytes_in_use(), 0u);
    GuestMemoryExclusive lock;
    EXPECT_EQ(take_flexible_pages(2), 0);
    EXPECT_EQ(host(offset_of(0))[0], 0);
}

} // namespace
