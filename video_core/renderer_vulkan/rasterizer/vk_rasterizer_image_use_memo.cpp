#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_image_use_memo.h"

#include "video_core/texture_cache/texture_cache.h"

namespace Vulkan {

void ImageUseMemo::Restamp(const ImageUseStamp& now) {
    const bool follows = now.lock_epoch == stamp.lock_epoch + 1 &&
                         now.cache_tick == stamp.cache_tick && now.gpu_tick == stamp.gpu_tick;
    if (!follows) {
        count = 0;
    }
    stamp = now;
}

void ImageUseMemo::Note(uint32_t id, bool recheck, bool gpu_marked) {
    for (uint32_t i = 0; i < count; ++i) {
        if (entries[i].id == id) {
            entries[i].recheck = recheck;
            entries[i].gpu_marked |= gpu_marked;
            return;
        }
    }
    if (count < kCapacity) {
        entries[count++] = {id, recheck, gpu_marked};
    }
}

bool ImageUseMemo::Current(const VideoCore::TextureCache& cache, uint64_t gpu_tick) const {
    return count != 0 && stamp.gpu_tick == gpu_tick &&
           cache.TouchIsCurrent(stamp.lock_epoch, stamp.cache_tick);
}

const ImageUseMemo::Entry* ImageUseMemo::Find(uint32_t id) const {
    for (uint32_t i = 0; i < count; ++i) {
        if (entries[i].id == id) {
            return &entries[i];
        }
    }
    return nullptr;
}

void ImageUseMemo::Forget() {
    count = 0;
    stamp = {};
}

} // namespace Vulkan
