#pragma once
// How much device memory the caches may plan with.
#include <cstdint>
#include <vector>

#include <vulkan/vulkan.hpp>

namespace Vulkan {

struct UsableMemory {
    uint64_t bytes = 0;
    std::vector<uint64_t> counted_heaps; // heap indices, in heap order
};

// Device-local heaps count (every heap on an integrated GPU). With a budget the
// counted heaps' budget and usage are used instead of their sizes.
UsableMemory ComputeUsableMemory(const vk::PhysicalDeviceMemoryProperties& memory,
                                 const vk::PhysicalDeviceMemoryBudgetPropertiesEXT* budget,
                                 bool integrated);

} // namespace Vulkan
