/*
 * Keeps the images of the last locked pass in a small open-addressed table, valid only for the
 * stamp it was filled under. Restamp comes first under the lock and may empty the table, then Note
 * fills it. Later Current checks the stamp without the lock, and only if it holds may Find's
 * entries be believed.
 */
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_image_use_memo.h"

#include "video_core/texture_cache/texture_cache.h"

namespace Vulkan {

void ImageUseMemo::Restamp(const ImageUseStamp& now) {
    const bool follows = now.lock_epoch == stamp.lock_epoch + 1 &&
                         now.cache_tick == stamp.cache_tick && now.gpu_tick == stamp.gpu_tick;
    if (!follows) {
        Clear();
    }
    stamp = now;
}

// A repeated id takes the newest recheck verdict but keeps gpu_marked once set. With 256 entries
// held, a new id is silently left out, and Find returns null for it.
void ImageUseMemo::Note(uint32_t id, bool recheck, bool gpu_marked) {
    uint32_t at = Home(id);
    for (; index[at] != 0; at = (at + 1) % kIndexSize) {
        Entry& entry = entries[index[at] - 1];
        if (entry.id == id) {
            entry.recheck = recheck;
            entry.gpu_marked |= gpu_marked;
            return;
        }
    }
    if (count < kCapacity) {
        entries[count++] = {id, recheck, gpu_marked};
        index[at] = static_cast<uint16_t>(count);
    }
}

bool ImageUseMemo::Current(const VideoCore::TextureCache& cache, uint64_t gpu_tick) const {
    return count != 0 && stamp.gpu_tick == gpu_tick &&
           cache.TouchIsCurrent(stamp.lock_epoch, stamp.cache_tick);
}

const ImageUseMemo::Entry* ImageUseMemo::Find(uint32_t id) const {
    for (uint32_t at = Home(id); index[at] != 0; at = (at + 1) % kIndexSize) {
        const Entry& entry = entries[index[at] - 1];
        if (entry.id == id) {
            return &entry;
        }
    }
    return nullptr;
}

void ImageUseMemo::Clear() {
    if (count != 0) {
        index.fill(0);
        count = 0;
    }
}

void ImageUseMemo::Forget() {
    Clear();
    stamp = {};
}

} // namespace Vulkan
