/*
 * Adds up the heaps that count for the GPU and holds back a reserve, which depends on whether the
 * GPU shares memory with the system.
 */
#include "video_core/renderer_vulkan/device/vk_usable_memory.h"

#include <algorithm>

namespace Vulkan {

UsableMemory ComputeUsableMemory(const vk::PhysicalDeviceMemoryProperties& memory,
                                 const vk::PhysicalDeviceMemoryBudgetPropertiesEXT* budget,
                                 bool integrated) {
    constexpr uint64_t kGiB = 1ull << 30;
    UsableMemory usable;
    uint64_t sum = 0;
    uint64_t device_local_sum = 0;
    uint64_t usage_sum = 0;
    const uint32_t count = std::min<uint32_t>(memory.memoryHeapCount, VK_MAX_MEMORY_HEAPS);
    for (uint32_t i = 0; i < count; ++i) {
        const vk::MemoryHeap& heap = memory.memoryHeaps[i];
        const bool device_local = static_cast<bool>(heap.flags & vk::MemoryHeapFlagBits::eDeviceLocal);
        if (!integrated && !device_local) {
            continue;
        }
        usable.counted_heaps.push_back(i);
        if (device_local) {
            device_local_sum += heap.size;
        }
        if (budget) {
            usage_sum += budget->heapUsage[i];
            sum += budget->heapBudget[i];
        } else {
            sum += heap.size;
        }
    }
    if (integrated) {
        // Shared memory: leave the system 8 GiB, but never plan with less than the carve-out.
        const int64_t left = static_cast<int64_t>(sum) - static_cast<int64_t>(usage_sum) -
                             static_cast<int64_t>(8 * kGiB);
        // Signed, because the remainder can fall below zero: a 6 GiB budget with 1 GiB used leaves
        // -3 GiB, so a 2 GiB device-local sum becomes the result.
        usable.bytes = static_cast<uint64_t>(std::max(left, static_cast<int64_t>(device_local_sum)));
    } else {
        // Holds back an eighth, but no more than 1 GiB: 4 GiB gives 3.5 GiB and 16 GiB gives 15
        // GiB.
        usable.bytes = sum - std::min(sum / 8, kGiB);
    }
    return usable;
}

} // namespace Vulkan
