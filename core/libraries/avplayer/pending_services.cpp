/*
 * Logs a warning with the first call's address and size; later calls do nothing.
 */
#include "core/libraries/avplayer/pending_services.h"

#include <atomic>

#include "common/gpu_log.h"

namespace Libraries::AvPlayer {

void pending_invalidate_memory(uint64_t address, uint64_t size) {
    static std::atomic<bool> said{false};
    // The exchange lets just one of several simultaneous callers see false.
    if (!said.exchange(true)) {
        LOG_WARNING("Lib.AvPlayer",
                    "Core::MemoryManager::InvalidateMemory is not built yet; the GPU side is not "
                    "told about movie frames (first at {:#x}, {} bytes)",
                    address, size);
    }
}

} // namespace Libraries::AvPlayer
