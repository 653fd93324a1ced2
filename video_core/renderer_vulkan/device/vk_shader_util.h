#pragma once
// The one way the GPU side turns finished SPIR-V words into a shader module.
#include <cstdint>
#include <span>

#include <vulkan/vulkan.hpp>

namespace Vulkan {

// The caller owns the module and destroys it with the device. The words go to
// the driver unchecked: callers pass modules they built themselves, or words
// their loader has already checked. A driver failure stops the process.
vk::ShaderModule CompileSPV(std::span<const uint32_t> code, vk::Device device);

} // namespace Vulkan
