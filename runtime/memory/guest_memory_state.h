#pragma once
// Process-wide state of the guest address space, shared by the files of this folder.
#include <array>
#include <vector>

#include "common/alignment.h"

#include "platform/shared_memory.h"
#include "runtime/memory/guest_address_space.h"

struct GuestMemoryState {
    uint64_t range_base = kGuestRangeBase;
    uint64_t range_end = kGuestRangeEnd;
    std::vector<HostRegion> host_regions;
    std::vector<InUsePart> in_use;
    std::vector<GuestRegion> regions;
    Platform::SharedSection section;
    uint8_t* host_view = nullptr;
    bool commit_on_map = false;
    uint64_t flexible_bytes = 0;
    uint64_t fixed_overwrites = 0;
    std::array<uint64_t, kFlexiblePageCount / 64> flexible_used{};
};

// Leaked on purpose: guest threads may use it while the process exits.
GuestMemoryState& guest_memory_state();


// Forgets the budget read from the environment (tests only).
void reset_direct_memory_budget();
