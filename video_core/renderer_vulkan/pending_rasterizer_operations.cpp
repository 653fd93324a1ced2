/*
 * Logs each distinct operation name once; the set keeps its own copy of the text, so equal names
 * at different addresses count as one.
 */
#include "video_core/renderer_vulkan/pending_rasterizer_operations.h"

#include <mutex>
#include <set>
#include <string>

#include "common/gpu_log.h"

namespace Vulkan {

void PendingRasterizerOperation(const char* what) {
    static std::mutex mutex;
    static std::set<std::string> said;
    std::scoped_lock lock{mutex};
    if (said.emplace(what).second) {
        LOG_WARNING("Render.Vulkan", "Rasterizer: not built yet: {} (said once)", what);
    }
}

} // namespace Vulkan
