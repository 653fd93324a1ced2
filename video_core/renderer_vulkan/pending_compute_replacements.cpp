// Seam: the compute replacements (a dispatch carried out as a buffer copy, a metadata clear or
// an image clear) are not built yet. Every dispatch binds its resources; reaching the seam says
// so once. The issue that builds the replacements deletes this file.
#include "video_core/renderer_vulkan/pending_rasterizer_operations.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"

namespace Vulkan {

bool Rasterizer::CarriedOutByComputeReplacement(const ComputePipeline&) {
    PendingRasterizerOperation("compute replacements (every dispatch runs its own program)");
    return false;
}

} // namespace Vulkan
