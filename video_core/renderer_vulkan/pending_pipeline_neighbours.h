#pragma once
// Seam for the pipeline cache's neighbours that are not built yet: the overlay's
// shader-compile notice and the rasterizer's prepared-draw fast path. Each says so in the GPU
// log the first time it is reached.
#include <cstdint>

namespace Vulkan::PendingPipelineNeighbours {

// The overlay's notice of pending compilations and the growth of queued compilations and of
// waits since the last notice.
void ShaderCompileNotice(uint64_t pending, uint64_t queued_growth, uint64_t waits_growth);
// A prepared draw was handed in; the full lookup serves it until the fast path lands.
void PreparedDrawPath();

} // namespace Vulkan::PendingPipelineNeighbours
