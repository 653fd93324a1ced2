#pragma once
// The automatic choice of GPU: Vulkan 1.3 first, then discrete GPUs, then
// anything but a CPU device, then the largest device-local heap.
#include <cstddef>
#include <span>
#include <string>

#include <vulkan/vulkan.hpp>

namespace Vulkan {

struct GpuRankingRecord {
    size_t index; // position in the enumerated list
    vk::PhysicalDeviceProperties2 properties;
    vk::PhysicalDeviceMemoryProperties memory_properties;
};

// The greatest device-local heap; 0 when there is none.
vk::DeviceSize LargestDeviceLocalHeap(const vk::PhysicalDeviceMemoryProperties& memory);
bool GpuRanksBefore(const GpuRankingRecord& a, const GpuRankingRecord& b);
// The enumeration index of the best GPU; equals keep enumeration order. The
// list must not be empty.
size_t ChooseGpuByRank(std::span<const GpuRankingRecord> records);
// "Other", "IntegratedGpu", "DiscreteGpu", "VirtualGpu", "Cpu".
std::string DeviceTypeName(vk::PhysicalDeviceType type);

} // namespace Vulkan
