#pragma once
// The memory report (DUSKREND_MEMORY_STATS): the runtime's pools and caches with their reserved
// and used bytes, one line each, printed on the command processor's thread every N-th frame.
#include <cstdint>
#include <string>
#include <vector>

struct VmaAllocator_T;

namespace Vulkan {

struct MemoryPool {
    std::string name;
    uint64_t reserved = 0;
    uint64_t used = 0;
    uint64_t count = 0; // allocations, images, arenas, ...; the name says what
};

// A heading with the frame number, then one "Memory: " line per pool.
std::string MemoryPoolText(uint64_t frame, const std::vector<MemoryPool>& pools);
// The frames between reports: 0 (off) when unset, empty or "0"; N for a number N; 1000 else.
uint32_t MemoryStatsPeriodFromValue(const char* value);
uint32_t MemoryStatsPeriod();
// One line per Vulkan memory heap that holds anything: the allocator's blocks (reserved) and
// allocations (used), with the driver's own figure for the heap where it gives one.
void AppendAllocatorPools(VmaAllocator_T* allocator, std::vector<MemoryPool>& pools);

} // namespace Vulkan
