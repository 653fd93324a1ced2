#pragma once
// Seam for the rasterizer's operations whose neighbours are not built yet: the draw and dispatch
// recording, the draw-pipe hand-off of draws, the draw preparation
// and the texture cache's image downloads. Reaching one says so once per name in the GPU log;
// the issue that builds the neighbour deletes its entry here.
namespace Vulkan {

void PendingRasterizerOperation(const char* what);

} // namespace Vulkan
