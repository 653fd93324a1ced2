/*
 * Picks a GPU by comparing records pairwise through a chain of criteria, where a later one counts
 * only if the earlier ones tie. The heap size is the last criterion, and the winner is returned as
 * its position in the enumerated list.
 */
#include "video_core/renderer_vulkan/device/vk_gpu_ranking.h"

#include <algorithm>

namespace Vulkan {

vk::DeviceSize LargestDeviceLocalHeap(const vk::PhysicalDeviceMemoryProperties& memory) {
    vk::DeviceSize largest = 0;
    // The heap array has a fixed size, so the reported count is clamped to stay inside it.
    const uint32_t count = std::min<uint32_t>(memory.memoryHeapCount, VK_MAX_MEMORY_HEAPS);
    for (uint32_t i = 0; i < count; ++i) {
        if (memory.memoryHeaps[i].flags & vk::MemoryHeapFlagBits::eDeviceLocal) {
            largest = std::max(largest, memory.memoryHeaps[i].size);
        }
    }
    return largest;
}

// A strict ordering, as min_element requires: equal records give false both ways. A discrete GPU
// with 8 GiB ranks before an integrated one with 16 GiB if both support 1.3, because the heaps are
// never compared.
bool GpuRanksBefore(const GpuRankingRecord& a, const GpuRankingRecord& b) {
    const vk::PhysicalDeviceProperties& pa = a.properties.properties;
    const vk::PhysicalDeviceProperties& pb = b.properties.properties;
    const bool a_13 = pa.apiVersion >= VK_API_VERSION_1_3;
    const bool b_13 = pb.apiVersion >= VK_API_VERSION_1_3;
    if (a_13 != b_13) {
        return a_13;
    }
    const bool a_discrete = pa.deviceType == vk::PhysicalDeviceType::eDiscreteGpu;
    const bool b_discrete = pb.deviceType == vk::PhysicalDeviceType::eDiscreteGpu;
    if (a_discrete != b_discrete) {
        return a_discrete;
    }
    const bool a_cpu = pa.deviceType == vk::PhysicalDeviceType::eCpu;
    const bool b_cpu = pb.deviceType == vk::PhysicalDeviceType::eCpu;
    if (a_cpu != b_cpu) {
        // The sense is reversed here: a wins when b is the CPU device.
        return b_cpu;
    }
    return LargestDeviceLocalHeap(a.memory_properties) > LargestDeviceLocalHeap(b.memory_properties);
}

size_t ChooseGpuByRank(std::span<const GpuRankingRecord> records) {
    // The first of the best-ranked records, as a stable sort would put it.
    return std::min_element(records.begin(), records.end(), GpuRanksBefore)->index;
}

std::string DeviceTypeName(vk::PhysicalDeviceType type) {
    return vk::to_string(type);
}

} // namespace Vulkan
