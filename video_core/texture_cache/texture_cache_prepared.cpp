// The ready test that lets texture binding reuse an image without the cache's lock.
#include "video_core/texture_cache/texture_cache.h"

namespace VideoCore {

bool TextureCache::IsImagePrepared(ImageId id) const {
    constexpr uint32_t kReadyMask = NeedsHashCheck | CpuModified | GpuMemoryModified |
                                    Registered | Aliased;
    if (host_writes_pending.load(std::memory_order_acquire) || !image_slots.Contains(id)) {
        return false;
    }
    const Image& image = image_slots[id];
    return (image.flags & kReadyMask) == Registered &&
           image.last_touch_tick == cache_tick.load(std::memory_order_relaxed);
}

} // namespace VideoCore
