#pragma once
// Stand-in for the rasterizer's frame counter, which the buffer report's reuse histogram reads,
// until the rasterizer lands. It answers 0 and says so in the GPU log the first time.
#include <cstdint>

namespace VideoCore {

uint64_t PendingFrameCounter();

} // namespace VideoCore
