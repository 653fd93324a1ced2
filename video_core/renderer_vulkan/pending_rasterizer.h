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
