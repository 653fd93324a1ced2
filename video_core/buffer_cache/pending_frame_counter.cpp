/*
 * Answers frame 0 on each call, and the function-local static lets only the first call log.
 */
#include "video_core/buffer_cache/pending_frame_counter.h"

#include "common/gpu_log.h"

namespace VideoCore {

uint64_t PendingFrameCounter() {
    static const bool said = [] {
        LOG_WARNING("Render", "Rasterizer not built yet: buffer reuse is measured in frame 0");
        return true;
    }();
    (void)said;
    return 0;
}

} // namespace VideoCore
