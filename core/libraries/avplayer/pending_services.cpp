#include "core/libraries/avplayer/pending_services.h"

#include <atomic>

#include "common/gpu_log.h"

namespace Libraries::AvPlayer {

int pending_guest_path_to_host(const char* guest_path, char* host_path, size_t size) {
    LOG_ERROR("Lib.AvPlayer", "guest_path_to_host (the guest mount table) is not built yet; "
                              "cannot open {} by path",
              guest_path == nullptr ? "(null)" : guest_path);
    if (host_path != nullptr && size > 0) {
        host_path[0] = '\0';
    }
    return 2;
}

void pending_invalidate_memory(uint64_t address, uint64_t size) {
    static std::atomic<bool> said{false};
    if (!said.exchange(true)) {
        LOG_WARNING("Lib.AvPlayer",
                    "Core::MemoryManager::InvalidateMemory is not built yet; the GPU side is not "
                    "told about movie frames (first at {:#x}, {} bytes)",
                    address, size);
    }
}

} // namespace Libraries::AvPlayer
