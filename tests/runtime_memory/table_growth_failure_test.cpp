// The guest region table that cannot grow. operator new is replaced for this test
// program so that a test can make every allocation of its own thread fail for a while.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "guest_memory_fixture.h"
#include "runtime/memory/guest_memory_state.h"

namespace {
thread_local bool t_refuse_allocations = false;
} // namespace

void* operator new(std::size_t size) {
    if (t_refuse_allocations) {
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(size ? size : 1)) {
        return p;
    }
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept {
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

constexpr uint64_t kPage = kGuestPage;

struct RefuseAllocations {
    RefuseAllocations() { t_refuse_allocations = true; }
    ~RefuseAllocations() { t_refuse_allocations = false; }
};

class FullRegionTableTest : public GuestRangeTest {
protected:
    // One-page regions from base_ on until the table is at its capacity, so the next
    // split needs it to grow.
    void SetUp() override {
        GuestRangeTest::SetUp();
        map_fixed(base_, 4096 * kPage, 0);
        GuestMemoryExclusive lock;
        std::vector<GuestRegion>& regions = guest_memory_state().regions;
        for (uint64_t page = 1; regions.size() < regions.capacity(); ++page) {
            ASSERT_EQ(split_guest_region(base_ + page * kPage), 0);
        }
        count_ = regions.size();
        ASSERT_GT(count_, 8u);
    }
    size_t count_ = 0;
};

TEST_F(FullRegionTableTest, UnmapThatCannotSplitFailsBeforeChangingAnything) {
    // A whole region needs no split, so a full table does not stand in its way.
    uint32_t result = 0;
    {
        GuestMemoryExclusive lock;
        RefuseAllocations refuse;
        result = unmap_guest_range(base_ + 3 * kPage, kPage);
    }
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(guest_regions().size(), count_ - 1);
    EXPECT_EQ(host_perms_at(base_ + 3 * kPage), "---p");

    const uint64_t last = guest_regions().back().start; // the big remainder
    {
        GuestMemoryExclusive lock;
        RefuseAllocations refuse;
        result = unmap_guest_range(last + kPage, kPage);
    }
    EXPECT_EQ(result, kErrorNoMemory);
    EXPECT_EQ(guest_regions().size(), count_ - 1);
    EXPECT_EQ(host_perms_at(last + kPage), "rw-s"); // the view is still there
    EXPECT_TRUE(is_guest_range_mapped(last, 3 * kPage));
    guest(last + kPage)[0] = 1;

    // With room again the same unmap goes through.
    EXPECT_EQ(unmap(last + kPage, kPage), 0u);
    EXPECT_FALSE(is_guest_range_mapped(last + kPage, kPage));
    EXPECT_EQ(host_perms_at(last + kPage), "---p");
}

TEST_F(FullRegionTableTest, FailedSplitStillRemovesTheRegionsInside) {
    // [base+1p+half, base+4p): the split inside the second region fails; the third
    // and fourth lie wholly inside and go.
    int result = 0;
    {
        GuestMemoryExclusive lock;
        RefuseAllocations refuse;
        result = remove_guest_regions(base_ + kPage + kPage / 2, base_ + 4 * kPage);
    }
    EXPECT_EQ(result, -1);
    ASSERT_EQ(guest_regions().size(), count_ - 2);
    EXPECT_EQ(guest_regions()[1].start, base_ + kPage);
    EXPECT_EQ(guest_regions()[1].end, base_ + 2 * kPage); // left whole
    EXPECT_EQ(guest_regions()[2].start, base_ + 4 * kPage);
}

} // namespace
