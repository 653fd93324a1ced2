// The ready tests that let texture binding reuse an image, and a draw mark and release images
// it used before, without the cache's lock.
#include "video_core/texture_cache/texture_cache.h"

namespace VideoCore {

bool TextureCache::IsImagePrepared(ImageId id) const {
    constexpr uint32_t kReadyMask = NeedsHashCheck | CpuModified | GpuMemoryModified |
                                    Registered | Aliased;
    if (host_writes_pending.load(std::memory_order_acquire) || !image_slots.Contains(id)) {
        return false;
    }
    // Read without the lock: both fields are written by its holders, atomically.
    const Image& image = image_slots[id];
    return (image.flags.Load() & kReadyMask) == Registered &&
           image.last_touch_tick.Load() == cache_tick.load(std::memory_order_acquire);
}

bool TextureCache::TouchIsCurrent(uint64_t epoch, uint64_t tick) const {
    // Seq_cst: orders against a drain for a reader inside LockFreeReads.
    return lock_epoch.load(std::memory_order_seq_cst) == epoch &&
           cache_tick.load(std::memory_order_acquire) == tick &&
           !has_freed_images.load(std::memory_order_acquire);
}

} // namespace VideoCore
