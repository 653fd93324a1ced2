/*
 * Logs one warning for the whole process in place of the compiler statistics line; std::call_once
 * holds even when several threads arrive together.
 */
#include "core/libraries/videoout/pending_frame_stats_neighbours.h"

#include <mutex>

#include "common/gpu_log.h"

namespace Libraries::VideoOut {

void PendingPrintCompilerStats() {
    static std::once_flag once;
    std::call_once(once, [] {
        LOG_WARNING("Lib.VideoOut", "Pipeline cache not reachable from the frame statistics yet: "
                                    "no compiler statistics line");
    });
}

} // namespace Libraries::VideoOut
