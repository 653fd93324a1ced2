/*
 * Logs one warning the first time the notice is reached and drops its three arguments; the atomic
 * exchange lets exactly one caller see false, even when several threads arrive together.
 */
#include "video_core/renderer_vulkan/pending_pipeline_neighbours.h"

#include <atomic>

#include "common/gpu_log.h"

namespace Vulkan::PendingPipelineNeighbours {

namespace {

std::atomic<bool> said_notice{false};

void SayNeighbourOnce(std::atomic<bool>& said, const char* what) {
    if (!said.exchange(true, std::memory_order_relaxed)) {
        LOG_WARNING("Render.Vulkan", "pipeline cache: {} is not built yet; skipped", what);
    }
}

} // namespace

void ShaderCompileNotice(uint64_t, uint64_t, uint64_t) {
    SayNeighbourOnce(said_notice, "the overlay's shader-compile notice");
}

} // namespace Vulkan::PendingPipelineNeighbours
