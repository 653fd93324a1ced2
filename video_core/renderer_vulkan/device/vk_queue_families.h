#pragma once
// The queue families the device is created with.
#include <cstdint>
#include <optional>
#include <span>

#include <vulkan/vulkan.hpp>

namespace Vulkan {

struct QueueFamilyChoice {
    uint32_t graphics; // graphics, presentation and command pools
    uint32_t sparse;   // sparse binding; the graphics family when it can
};

// The last graphics family, and a sparse-binding family; nothing, with the
// cause logged, when either is missing.
std::optional<QueueFamilyChoice> ChooseQueueFamilies(
    std::span<const vk::QueueFamilyProperties> families);

} // namespace Vulkan
