/*
 * Checks that notices about guest memory reach the registered callbacks in the order they were
 * queued, and only once deliver_gpu_memory_notifications() runs. The callbacks append to the
 * global g_seen, which the tests compare with what they expect; each entry also records whether
 * the memory lock was held during the call. notify_fixed_overwrite() does not wait for delivery:
 * its notice is in g_seen as soon as it returns.
 */
#include <gtest/gtest.h>

#include <vector>

#include "guest_memory_fixture.h"

namespace {

constexpr uint64_t kPage = kGuestPage;

struct Seen {
    GpuNoticeKind kind;
    uint64_t start;
    uint64_t size;
    bool lock_held;
    bool operator==(const Seen&) const = default;
};

std::vector<Seen> g_seen;

// A callback receives just a start and a size, so the kind is a template argument and each
// instantiation stamps its own on the entry.
template <GpuNoticeKind Kind>
void record(uint64_t start, uint64_t size) {
    g_seen.push_back({Kind, start, size, guest_memory_held_exclusive()});
}

class NoticesTest : public GuestRangeTest {
protected:
    void SetUp() override {
        GuestRangeTest::SetUp();
        g_seen.clear();
        set_gpu_memory_callback(GpuNoticeKind::Mapped, record<GpuNoticeKind::Mapped>);
        set_gpu_memory_callback(GpuNoticeKind::Unmapped, record<GpuNoticeKind::Unmapped>);
        set_gpu_memory_callback(GpuNoticeKind::Written, record<GpuNoticeKind::Written>);
    }
};

TEST_F(NoticesTest, ArriveInOrderOutsideTheLock) {
    const uint64_t a = map_fixed(base_, 2 * kPage, 0);
    const uint64_t b = map_fixed(base_ + 4 * kPage, kPage, 0);
    queue_gpu_memory_notification(GpuNoticeKind::Written, a + 16, 32);
    // The range is pages 1 to 4 from base_: the second page of a, the unmapped pages 2 and 3, and
    // all of b. The gap gives no notice, and the one for a covers just the page removed.
    ASSERT_EQ(unmap(a + kPage, 4 * kPage), 0u); // one notice per overlapped region
    EXPECT_TRUE(g_seen.empty()); // nothing before delivery
    // More than the queue's first capacity, to cross a growth in the middle.
    for (uint64_t i = 0; i < 100; ++i) {
        queue_gpu_memory_notification(GpuNoticeKind::Written, i, 1);
    }
    deliver_gpu_memory_notifications();

    // Two Mapped, one Written and two Unmapped notices, then the 100 from the loop.
    ASSERT_EQ(g_seen.size(), 105u);
    const std::vector<Seen> head = {
        {GpuNoticeKind::Mapped, a, 2 * kPage, false},
        {GpuNoticeKind::Mapped, b, kPage, false},
        {GpuNoticeKind::Written, a + 16, 32, false},
        {GpuNoticeKind::Unmapped, a + kPage, kPage, false},
        {GpuNoticeKind::Unmapped, b, kPage, false},
    };
    EXPECT_EQ(std::vector<Seen>(g_seen.begin(), g_seen.begin() + 5), head);
    for (uint64_t i = 0; i < 100; ++i) {
        ASSERT_EQ(g_seen[5 + i].start, i);
    }
    g_seen.clear();
    deliver_gpu_memory_notifications(); // the queue is empty now
    EXPECT_TRUE(g_seen.empty());
}

TEST_F(NoticesTest, EmptySlotDropsItsKind) {
    set_gpu_memory_callback(GpuNoticeKind::Mapped, nullptr);
    // The Mapped slot is empty here but filled again before delivery. That no Mapped notice
    // arrives shows that a notice is dropped when it is queued, not when it is delivered.
    const uint64_t a = map_fixed(base_, kPage, 0);
    ASSERT_EQ(unmap(a, kPage), 0u);
    set_gpu_memory_callback(GpuNoticeKind::Mapped, record<GpuNoticeKind::Mapped>);
    deliver_gpu_memory_notifications();
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].kind, GpuNoticeKind::Unmapped);
}

TEST_F(NoticesTest, FixedOverwriteWarnsOnlyForReplacedMemory) {
    map_fixed(base_ + 8 * kPage, 2 * kPage, 0);
    deliver_gpu_memory_notifications();
    g_seen.clear();
    struct Case {
        const char* name;
        uint64_t address;
        uint64_t size;
        uint32_t flags;
        bool expected;
        // The request in whole pages, not the overlap: two pages from r - kPage touch one mapped
        // page and report two, and a size of 1 reports kPage.
        uint64_t reported_size;
    };
    const uint64_t r = base_ + 8 * kPage;
    const Case cases[] = {
        {"fixed over the region", r, kPage, kMapFixed, true, kPage},
        {"size rounded up", r + kPage, 1, kMapFixed, true, kPage},
        {"reaching into the region", r - kPage, 2 * kPage, kMapFixed, true, 2 * kPage},
        {"beside the region", r + 2 * kPage, kPage, kMapFixed, false, 0},
        {"not fixed", r, kPage, 0, false, 0},
        {"no-overwrite", r, kPage, kMapFixed | kMapNoOverwrite, false, 0},
        {"misaligned", r + 0x1000, kPage, kMapFixed, false, 0},
        {"address 0", 0, kPage, kMapFixed, false, 0},
        {"size 0", r, 0, kMapFixed, false, 0},
        {"size wrapping when rounded up", r + kPage, ~0ull, kMapFixed, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_seen.clear();
        EXPECT_EQ(notify_fixed_overwrite(c.address, c.size, c.flags), c.expected);
        if (c.expected) {
            ASSERT_EQ(g_seen.size(), 1u);
            EXPECT_EQ(g_seen[0], (Seen{GpuNoticeKind::Unmapped, c.address, c.reported_size, false}));
        } else {
            EXPECT_TRUE(g_seen.empty());
        }
    }
    // The first case again, now with nobody to tell: the result says whether a notice was given,
    // not whether memory would be replaced.
    set_gpu_memory_callback(GpuNoticeKind::Unmapped, nullptr);
    EXPECT_FALSE(notify_fixed_overwrite(r, kPage, kMapFixed));
}

} // namespace
