/*
 * Leaves the program untouched and logs one warning per process, however many translations run.
 */
#include "shader_recompiler/pending_pass_sequence.h"

#include <atomic>
#include "common/gpu_log.h"

namespace Shader {

void RunPendingPassSequence(IR::Program&, const RuntimeInfo&, const Profile&) {
    static std::atomic_flag reported;
    // Only the first caller finds the flag clear.
    if (!reported.test_and_set(std::memory_order_relaxed)) {
        LOG_WARNING("Render.Recompiler",
                    "The shader pass sequence is not built yet: programs are returned as "
                    "translated, without SSA form or structured control flow");
    }
}

} // namespace Shader
