/*
 * Answers lookups as a cache that holds no images: readbacks report false, a range search gives
 * kNoImage and a metadata search gives nothing. As no image index is handed out, the methods that
 * take one stop as unreachable.
 */
#include "video_core/renderer_vulkan/pending_texture_cache.h"

#include <cstdlib>
#include <atomic>

#include "common/assert.h"

namespace VideoCore {

void TextureCache::AnnounceOnce() {
    // Every buffer lookup passes here: one relaxed load once announced.
    static std::atomic<bool> announced{false};
    // The plain load spares later calls the write of an exchange; the exchange decides which
    // thread logs when several pass the load together.
    if (announced.load(std::memory_order_relaxed) || announced.exchange(true)) {
        return;
    }
    LOG_WARNING("Render.Vulkan",
                "Texture cache not built yet: buffers see no image readbacks and no images");
}

bool TextureCache::ResolveReadbacks(uint64_t, uint64_t, bool, ReadbackSource) {
    AnnounceOnce();
    return false;
}

uint32_t TextureCache::FindImageFromRange(uint64_t, uint32_t, bool) {
    AnnounceOnce();
    ++find_calls;
    return kNoImage;
}

void TextureCache::TouchImage(uint32_t image) {
    UNREACHABLE_MSG("Texture cache not built: image {} was never handed out", image);
}

Image& TextureCache::GetImage(uint32_t image) {
    UNREACHABLE_MSG("Texture cache not built: image {} was never handed out", image);
}

void TextureCache::TileImage(uint32_t image, std::span<const vk::BufferImageCopy>, Buffer*,
                             uint64_t) {
    UNREACHABLE_MSG("Texture cache not built: image {} was never handed out", image);
}

std::optional<TextureCache::MetadataType> TextureCache::FindMetadata(uint64_t) const {
    return std::nullopt;
}

} // namespace VideoCore
