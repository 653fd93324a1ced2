// The ready tests that let texture binding reuse an image, and a draw end its use of one,
// without the cache's lock.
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

bool TextureCache::TouchIsCurrent(ImageId id) const {
    if (!image_slots.Contains(id)) {
        return false;
    }
    const Image& image = image_slots[id];
    return image.last_touch_tick == cache_tick.load(std::memory_order_relaxed) ||
           !(image.flags & Registered);
}

} // namespace VideoCore
