#pragma once
// One presentable picture of the presenter's frame pool.
#include <cstdint>

#include <vulkan/vulkan.hpp>

struct VmaAllocation_T;
using VmaAllocation = VmaAllocation_T*;

namespace Vulkan {

// Value-initialised when the pool is sized; the presenter owns and destroys the image, view,
// allocation and fence. A frame with width 0 has no image yet.
struct Frame {
    uint32_t width;
    uint32_t height;
    VmaAllocation allocation;
    vk::Image image;
    vk::ImageView image_view;
    vk::Fence present_done;      // created signalled; signalled by the frame's last present
    vk::Semaphore ready_semaphore;  // timeline of the scheduler that completes the content
    uint64_t ready_tick;
    bool is_hdr;
    uint8_t id;  // index in the pool, shown in the debug name "Frame image #{}"
    uint32_t format;  // VkFormat of image
};

} // namespace Vulkan
