#pragma once
// Stand-ins for what the pipeline cache reads of the rasterizer and the command processor,
// which are not built yet. Each says so in the GPU log the first time it is reached.
#include <array>
#include <cstdint>

#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/vk_rasterizer_indirect.h"
#include "video_core/renderer_vulkan/vk_rasterizer_routines.h"

namespace Vulkan {

// Stand-in for the rasterizer's frame counter: 0 until it lands.
uint64_t PendingCurrentFrame();

} // namespace Vulkan
