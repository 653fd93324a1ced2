#include "shader_recompiler/pending_sharp_readers.h"

#include <atomic>
#include "common/gpu_log.h"

namespace Shader {

std::optional<std::span<const uint32_t>> FindSnapshotUserData(const Info&) {
    static std::atomic_flag reported;
    if (!reported.test_and_set(std::memory_order_relaxed)) {
        LOG_WARNING("Render.Recompiler",
                    "Stage register snapshots are not built yet: reading the live user data");
    }
    return std::nullopt;
}

} // namespace Shader
