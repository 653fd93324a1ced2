/*
 * Supplies 0 as the current frame and warns on the first request; since the number does not
 * advance, the distance between two readings is 0.
 */
#include "video_core/renderer_vulkan/pending_rasterizer.h"

#include <atomic>

#include "common/gpu_log.h"

namespace Vulkan {

namespace {

void SayOnce(std::atomic<bool>& said, const char* what) {
    if (!said.exchange(true, std::memory_order_relaxed)) {
        LOG_WARNING("Render.Vulkan", "pipeline cache: {} is a stand-in until the rasterizer and "
                                     "command processor land", what);
    }
}

std::atomic<bool> said_frame{false};

} // namespace

uint64_t PendingCurrentFrame() {
    SayOnce(said_frame, "the frame counter");
    return 0;
}

} // namespace Vulkan
