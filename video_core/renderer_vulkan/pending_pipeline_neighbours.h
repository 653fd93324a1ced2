#pragma once
// Seam for the pipeline cache's neighbour that is not built yet: the overlay's shader-compile
// notice. It says so in the GPU log the first time it is reached.
#include <cstdint>

namespace Vulkan::PendingPipelineNeighbours {

// The overlay's notice of pending compilations and the growth of queued compilations and of
// waits since the last notice.
void ShaderCompileNotice(uint64_t pending, uint64_t queued_growth, uint64_t waits_growth);

} // namespace Vulkan::PendingPipelineNeighbours
