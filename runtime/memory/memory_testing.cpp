/*
 * Tears down the host side before replacing the state, because the region table, view pointer and
 * section needed for the release are lost with it. The new range is written last, over the default
 * state, under the exclusive guest-memory lock.
 */
#include "runtime/memory/memory_testing.h"

#include "runtime/memory/gpu_memory_notices.h"
#include "runtime/memory/guest_memory_lock.h"
#include "runtime/memory/guest_memory_state.h"

void guest_memory_reset_for_test(uint64_t base, uint64_t end) {
    reset_gpu_memory_notices();
    GuestMemoryExclusive lock;
    GuestMemoryState& s = guest_memory_state();
    for (const HostRegion& region : s.host_regions) {
        Platform::ReleaseAddressRange(region.start, region.end - region.start);
    }
    if (s.host_view) {
        Platform::UnmapSectionView(s.host_view, s.section.size);
    }
    Platform::CloseSharedSection(s.section);
    s = GuestMemoryState{};
    s.range_base = base;
    s.range_end = end;
    reset_direct_memory_budget();
    set_neo_mode(false);
    set_disabled_optimizations(0);
}
