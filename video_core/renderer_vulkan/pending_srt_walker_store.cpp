/*
 * Refuses a stored walker by returning null without reading its bytes; the first refusal logs a
 * warning with that walker's size, and later ones return null silently.
 */
#include "video_core/renderer_vulkan/pending_srt_walker_store.h"

#include <atomic>

#include "common/gpu_log.h"

namespace Vulkan::PendingSrtWalkerStore {

Shader::SrtWalker AppendStoredSrtWalker(std::span<const uint8_t> code) {
    static std::atomic<bool> said{false};
    if (!said.exchange(true, std::memory_order_relaxed)) {
        LOG_WARNING("Render.Vulkan",
                    "pipeline cache: the checked walker registration is not built yet; a stored "
                    "walker of {} bytes is refused and its stage compiled again",
                    code.size());
    }
    return nullptr;
}

} // namespace Vulkan::PendingSrtWalkerStore
