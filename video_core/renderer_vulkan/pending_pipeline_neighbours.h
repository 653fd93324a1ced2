#pragma once
// Seam for the pipeline cache's neighbours that are not built yet: pipeline warm-up, the disk
// store's statistics tick, the overlay's shader-compile notice, and the rasterizer's
// prepared-draw fast path. Each says so in the GPU log the first time it is reached.
#include <cstdint>

namespace Vulkan::PendingPipelineNeighbours {

void PumpWarmUp();
void TickDiskStatistics();
// The overlay's notice of pending compilations and their growth since the last notice.
void ShaderCompileNotice();
// A prepared draw was handed in; the full lookup serves it until the fast path lands.
void PreparedDrawPath();

} // namespace Vulkan::PendingPipelineNeighbours
