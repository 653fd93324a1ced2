#pragma once
// The process-wide frame counter. The rasterizer advances it at every frame start; the caches
// below the rasterizer (the pipeline cache's wait rules, the buffer report's reuse histogram)
// read it on their own threads, so it lives here, under all of them.
#include <cstdint>

namespace Vulkan {

uint64_t CurrentFrameCounter();
// Raises the counter by one and answers the new value.
uint64_t AdvanceFrameCounter();

} // namespace Vulkan
