// Seam until image downloads are built: a GPU-written linear image that collection would write
// back to guest memory stays cached instead, so its content is never lost. Said once a process.
#include <atomic>

#include "common/gpu_log.h"
#include "video_core/texture_cache/texture_cache.h"

namespace VideoCore {

bool TextureCache::DownloadImageMemory(ImageId id) {
    static std::atomic<bool> said{false};
    if (!said.exchange(true)) {
        LOG_WARNING("Render.Vulkan",
                    "Image downloads not built yet: GPU-written image at {:#x} (and any later "
                    "one) stays cached instead of being written back",
                    ImageAt(id).info.guest_address);
    }
    return false;
}

} // namespace VideoCore
