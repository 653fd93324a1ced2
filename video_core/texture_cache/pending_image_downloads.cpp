// Seam until image downloads are built: a GPU-written linear image that collection would write
// back to guest memory says so and stays cached, so its content is never lost.
#include "common/gpu_log.h"
#include "video_core/texture_cache/texture_cache.h"

namespace VideoCore {

bool TextureCache::DownloadImageMemory(ImageId id) {
    const Image& image = ImageAt(id);
    LOG_WARNING("Render.Vulkan",
                "Image downloads not built yet: GPU-written image at {:#x} stays cached",
                image.info.guest_address);
    return false;
}

} // namespace VideoCore
