// The one translation unit that holds the Vulkan Memory Allocator. It loads its
// functions through the loaders it is given, never by linking Vulkan.
#define VMA_IMPLEMENTATION
#define VMA_STATIC_VULKAN_FUNCTIONS 0
#define VMA_DYNAMIC_VULKAN_FUNCTIONS 1
#include <vk_mem_alloc.h>
