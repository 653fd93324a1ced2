// The fixed PS4 range itself. These tests need the real addresses, so the test
// program is never built with AddressSanitizer or ThreadSanitizer.
#include <gtest/gtest.h>

#include "guest_memory_fixture.h"

namespace {

TEST(RealGuestRange, ReservesTheWholeRangeAndMapsInIt) {
    guest_memory_reset_for_test(kGuestRangeBase, kGuestRangeEnd);
    reserve_guest_range();
    ASSERT_EQ(host_regions().size(), 1u) << "something else occupies the PS4 range";
    EXPECT_EQ(host_regions()[0].start, 0x1000000000u);
    EXPECT_EQ(host_regions()[0].end, 0xFC00000000u);

    uint64_t address = 0;
    {
        GuestMemoryExclusive lock;
        ASSERT_EQ(map_guest_range(&address, 4 * kGuestPage, kProtCpuRead | kProtCpuWrite, 0, 0,
                                  RegionKind::Direct, 0, kGuestPage),
                  0u);
    }
    EXPECT_EQ(address, kGuestRangeBase);
    reinterpret_cast<volatile uint8_t*>(address)[3 * kGuestPage] = 0x42;
    EXPECT_EQ(host_view_base()[4 * kGuestPage], 0x42);

    // The top of the range is reachable too.
    uint64_t top = kGuestRangeEnd - kGuestPage;
    {
        GuestMemoryExclusive lock;
        ASSERT_EQ(map_guest_range(&top, kGuestPage, kProtCpuRead | kProtCpuWrite, kMapFixed, 0,
                                  RegionKind::Direct, 0, 0),
                  0u);
    }
    reinterpret_cast<volatile uint8_t*>(top)[0] = 1;
    guest_memory_reset_for_test(kGuestRangeBase, kGuestRangeEnd);
}

} // namespace
