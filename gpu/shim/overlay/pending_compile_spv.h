#pragma once
// Stand-in for Vulkan::CompileSPV, which the device layer is growing beside this: the overlay's
// modules are made here, in this one place, until it lands; then this file goes and the
// renderer calls it instead.
#include <cstdint>
#include <span>

#include <vulkan/vulkan.hpp>

namespace Overlay {

// The module of the words; a null module (and a logged error) when the driver refuses it.
vk::ShaderModule PendingCompileSpv(std::span<const uint32_t> words, vk::Device device);

} // namespace Overlay
