// The one process-wide Vulkan-Hpp dispatcher that every Vulkan call of the GPU side goes through.
#include <vulkan/vulkan.hpp>

VULKAN_HPP_DEFAULT_DISPATCH_LOADER_DYNAMIC_STORAGE
