#pragma once
// Stand-ins for what the pipeline cache reads of the rasterizer and the command processor,
// which are not built yet. Each says so in the GPU log the first time it is reached.
#include <array>
#include <cstdint>

#include "video_core/amdgpu/liverpool.h"

namespace Vulkan {

// The two words of a draw's indirect parameters: the user-data registers that receive the
// base vertex and the base instance. Both 0 for a direct draw.
struct DrawIndirectParams {
    uint32_t base_vertex_reg = 0;
    uint32_t base_instance_reg = 0;
};

struct DepthStencilUsage {
    bool attachment_used = false;
    bool depth_test = false;
    bool depth_write = false;
    bool depth_bounds_test = false;
    bool stencil_test = false;
};

// Stand-in until the rasterizer lands: a depth attachment is in use when the register file
// names a depth or stencil format with a read base behind it.
DepthStencilUsage PendingGetDepthStencilUsage(const AmdGpu::Liverpool::Regs& regs);

// Stand-in for the rasterizer's frame counter: 0 until it lands.
uint64_t PendingCurrentFrame();

// The compute registers of the queue the command processor is running.
struct ComputeQueueState {
    uint32_t pgm_rsrc1 = 0;
    uint32_t pgm_rsrc2 = 0;
    std::array<uint32_t, 3> num_threads{};
};

// Stand-in until the command processor's compute queues land: the register file's own compute
// registers, as the single graphics queue leaves them.
ComputeQueueState PendingComputeQueueState(const AmdGpu::Liverpool::Regs& regs);

} // namespace Vulkan
