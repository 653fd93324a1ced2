#pragma once
// State shared by the memory natives; changed under guest_memory_lock held exclusively.
#include <array>
#include <cstddef>
#include <cstdint>

#include "runtime/kernel/memory/memory_natives.h"

struct MemoryNativesState {
    std::array<DirectBlock, kDirectBlockSlots> blocks{};
    size_t direct_allocations = 0;
    size_t direct_maps = 0;
    uint64_t live_direct_bytes = 0;
    size_t flexible_maps = 0;
    size_t protects = 0;
    uint64_t file_maps = 0;
    uint64_t file_map_bytes = 0;
};

MemoryNativesState& memory_natives_state();

// When the GPU side was told about a fixed overwrite that then failed: the memory in
// [hint, hint + size rounded up) is still mapped, so queue Mapped for it again.
void requeue_mapped_after_failed_map(uint64_t hint, uint64_t size);
