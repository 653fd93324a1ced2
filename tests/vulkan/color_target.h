#pragma once
// The small RGBA8 colour target the draw tests render into and read back: a 2D image usable as
// attachment and copy source, and its view.
#include <cstdint>
#include <vk_mem_alloc.h>
#include <vulkan/vulkan.hpp>

#include "tests/vulkan/harness/vulkan_harness.h"

namespace VulkanTest {

struct Rgba8Target {
    vk::Image image;
    VmaAllocation allocation = VK_NULL_HANDLE;
    vk::ImageView view;
};

// False when the image cannot be created; the caller's ASSERT says so.
inline bool CreateRgba8Target(VmaAllocator allocator, vk::Device device, uint32_t size,
                              Rgba8Target& target) {
    const VkImageCreateInfo info = Image2DInfo(
        vk::Format::eR8G8B8A8Unorm, size, size,
        VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
    const VmaAllocationCreateInfo alloc{.usage = VMA_MEMORY_USAGE_AUTO};
    VkImage raw = VK_NULL_HANDLE;
    if (vmaCreateImage(allocator, &info, &alloc, &raw, &target.allocation, nullptr) !=
        VK_SUCCESS) {
        return false;
    }
    target.image = raw;
    target.view = device
                      .createImageView({.image = target.image,
                                        .viewType = vk::ImageViewType::e2D,
                                        .format = vk::Format::eR8G8B8A8Unorm,
                                        .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0,
                                                             1, 0, 1}})
                      .value;
    return true;
}

} // namespace VulkanTest
