/*
 * Places memory in a low area by moving that area's cursor upward. low_map rounds a request to
 * guest pages and uses the map area, while the low allocator calls place_at_cursor on the handles
 * area. Placing never moves a cursor back, so addresses it has passed are not tried again.
 */
#include <cstdio>

#include "common/alignment.h"
#include "runtime/memory/guest_address_space.h"
#include "runtime/memory/guest_memory_lock.h"
#include "runtime/memory/low_alloc.h"
#include "runtime/memory/low_memory_state.h"
#include "runtime/memory/direct_memory_counters.h"

namespace {

constexpr uint64_t kPlacementGap = 0x10000;

} // namespace

LowAreas& low_areas() {
    static auto* areas = new LowAreas;
    return *areas;
}

uint64_t place_at_cursor(LowArea& area, uint64_t size, Platform::HostProtection protection) {
    GuestMemoryExclusive lock;
    // The gap can push the cursor past end, where end - cursor would wrap, so that is tested
    // first.
    while (area.cursor <= area.end && size <= area.end - area.cursor) {
        const uint64_t address = area.cursor;
        area.cursor += size + kPlacementGap;
        if (Platform::AllocateFixed(address, size, protection) == 0) {
            return address;
        }
    }
    return 0;
}

void* low_map(uint64_t size, uint32_t flags) {
    const uint64_t rounded = align_up(size, kGuestPage);
    uint64_t address = 0;
    // A rounded value below size means align_up wrapped.
    if (size != 0 && rounded >= size) {
        address = place_at_cursor(low_areas().map, rounded, host_protection_of_mask(flags));
    }
    if (address == 0) {
        if (memory_failure_message_allowed()) {
            std::printf("Runtime: %s of %llu bytes failed (0x%x), direct memory in use=%llu\n",
                        "low memory map (guest image or stack)",
                        static_cast<unsigned long long>(size), kErrorNoMemory,
                        static_cast<unsigned long long>(memory_live_direct_bytes()));
        }
        return nullptr;
    }
    return reinterpret_cast<void*>(address);
}
