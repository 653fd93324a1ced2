#pragma once
// Stand-ins for what the pipeline cache reads of the rasterizer and the command processor,
// which are not built yet. Each says so in the GPU log the first time it is reached.
#include <array>
#include <cstdint>

#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/vk_rasterizer_routines.h"

namespace Vulkan {

// The two words of a draw's indirect parameters: the user-data registers that receive the
// base vertex and the base instance. Both 0 for a direct draw.
struct DrawIndirectParams {
    uint32_t base_vertex_reg = 0;
    uint32_t base_instance_reg = 0;
};

// Stand-in for the rasterizer's frame counter: 0 until it lands.
uint64_t PendingCurrentFrame();

} // namespace Vulkan
