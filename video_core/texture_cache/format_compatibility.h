#pragma once
// Which Vulkan formats may reinterpret each other's bytes when two cached
// images lie at one guest address.
#include <cstdint>
#include <span>

#include <vulkan/vulkan.hpp>

namespace VideoCore {

// True when a equals b or every class bit of b is also set in a: directional.
// A format outside the table stops the process.
bool IsVulkanFormatCompatible(vk::Format a, vk::Format b);

struct FormatClass {
    vk::Format format;
    uint32_t mask;
};
std::span<const FormatClass> FormatClassTable();

} // namespace VideoCore
