/*
 * Gathers memory figures as MemoryPool entries and turns them into the text of a report.
 * AppendAllocatorPools adds to the caller's vector without clearing it, so its heaps can follow
 * entries already there, and MemoryPoolText then prints the vector in that order. The reporting
 * period is parsed from the environment on the first call and kept for the life of the process.
 */
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_memory_report.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

// Both settings must stand before the include: VMA then loads its Vulkan entry points at run time
// instead of linking to them.
#define VMA_STATIC_VULKAN_FUNCTIONS 0
#define VMA_DYNAMIC_VULKAN_FUNCTIONS 1
#include <vk_mem_alloc.h>

namespace Vulkan {

namespace {

double MiB(uint64_t bytes) {
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

} // namespace

std::string MemoryPoolText(uint64_t frame, const std::vector<MemoryPool>& pools) {
    std::string text = fmt::format("Memory pools after {} frames:\n", frame);
    for (const MemoryPool& pool : pools) {
        text += fmt::format("Memory: {:<34} reserved {:9.1f} MiB, used {:9.1f} MiB, {}\n",
                            pool.name, MiB(pool.reserved), MiB(pool.used), pool.count);
    }
    return text;
}

uint32_t MemoryStatsPeriodFromValue(const char* value) {
    if (value == nullptr || value[0] == '\0') {
        return 0;
    }
    uint32_t period = 0;
    const char* end = value + std::strlen(value);
    const auto [ptr, ec] = std::from_chars(value, end, period);
    // The whole string must be one decimal number: "250" gives 250, while "60x", "-5" or a number
    // too big for 32 bits falls through to 1000.
    if (ec == std::errc{} && ptr == end) {
        return period;
    }
    return 1000;
}

uint32_t MemoryStatsPeriod() {
    static const uint32_t period = MemoryStatsPeriodFromValue(std::getenv("DUSKREND_MEMORY_STATS"));
    return period;
}

void AppendAllocatorPools(VmaAllocator_T* allocator, std::vector<MemoryPool>& pools) {
    if (allocator == nullptr) {
        return;
    }
    const VkPhysicalDeviceMemoryProperties* properties = nullptr;
    vmaGetMemoryProperties(allocator, &properties);
    VmaTotalStatistics stats{};
    vmaCalculateStatistics(allocator, &stats);
    for (uint32_t heap = 0; heap < properties->memoryHeapCount; ++heap) {
        const VmaDetailedStatistics& s = stats.memoryHeap[heap];
        // The name carries Vulkan's own heap index, so skipping a heap without blocks leaves a gap
        // in the numbers and does not renumber the rest.
        if (s.statistics.blockCount == 0) {
            continue;
        }
        pools.push_back({fmt::format("allocator heap {} (allocations)", heap),
                         s.statistics.blockBytes, s.statistics.allocationBytes,
                         s.statistics.allocationCount});
    }
}

} // namespace Vulkan
