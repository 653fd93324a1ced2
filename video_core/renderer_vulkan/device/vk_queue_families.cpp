/*
 * Picks the device's queue families by scanning the driver's list, first for graphics and then for
 * sparse binding. Both results are indices into the given span.
 */
#include "video_core/renderer_vulkan/device/vk_queue_families.h"

#include "common/gpu_log.h"

namespace Vulkan {

std::optional<QueueFamilyChoice> ChooseQueueFamilies(
    std::span<const vk::QueueFamilyProperties> families) {
    if (families.empty()) {
        LOG_CRITICAL("Render.Vulkan", "Physical device reported no queues.");
        return std::nullopt;
    }
    std::optional<uint32_t> graphics;
    // There is no break, so the last match wins: with graphics on families 0 and 2 the result is
    // 2.
    for (uint32_t i = 0; i < families.size(); ++i) {
        if (families[i].queueFlags & vk::QueueFlagBits::eGraphics) {
            graphics = i;
        }
    }
    if (!graphics) {
        LOG_CRITICAL("Render.Vulkan", "Unable to find graphics and/or present queues.");
        return std::nullopt;
    }
    if (families[*graphics].queueFlags & vk::QueueFlagBits::eSparseBinding) {
        return QueueFamilyChoice{*graphics, *graphics};
    }
    // Here the first match wins: if graphics is 0 and only 1 and 2 can bind sparse memory, the
    // choice is {0, 1}.
    for (uint32_t i = 0; i < families.size(); ++i) {
        if (families[i].queueCount > 0 &&
            (families[i].queueFlags & vk::QueueFlagBits::eSparseBinding)) {
            return QueueFamilyChoice{*graphics, i};
        }
    }
    // The buffer cache backs guest memory with sparse buffers; without them nothing runs.
    LOG_CRITICAL("Render.Vulkan",
                 "No queue family offers sparse binding, which the buffer cache needs.");
    return std::nullopt;
}

} // namespace Vulkan
