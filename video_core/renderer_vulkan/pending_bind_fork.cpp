// Seam: the fork of resource binding onto the texture-bind helper is not built yet. A draw
// that could fork binds serially instead; reaching the seam says so once. The issue that builds
// the fork deletes this file.
#include "video_core/renderer_vulkan/pending_rasterizer_operations.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"

namespace Vulkan {

bool Rasterizer::BindResourcesForked(const Pipeline& pipeline,
                                     std::span<const Shader::Info* const> stages) {
    PendingRasterizerOperation("the texture-bind helper's fork of resource binding (bound "
                               "serially)");
    return BindResourcesSerial(pipeline, stages);
}

} // namespace Vulkan
