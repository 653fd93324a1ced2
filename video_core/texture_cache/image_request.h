#pragma once
// What a binding, a target, a copy or the presenter asks the texture cache for,
// and the per-binding memo of the view it was last given.
#include <cstdint>

#include "common/slot_vector.h"
#include "video_core/texture_cache/image_info.h"
#include "video_core/texture_cache/image_view.h"

namespace VideoCore {

struct BackingImage;

enum class ImageBindKind : uint32_t {
    Texture = 0,
    Storage = 1,
    RenderTarget = 2,
    DepthTarget = 3,
    VideoOut = 4,
};
// "texture", "storage", "render target", "depth target", "video out".
const char* ImageBindKindName(ImageBindKind kind);
inline bool IsTargetKind(ImageBindKind kind) {
    return kind == ImageBindKind::RenderTarget || kind == ImageBindKind::DepthTarget;
}

struct ImageRequest {
    ImageInfo info;
    // On return from FindImage its range starts at the mip and layer the
    // request lies at inside the image found (each only when above 0).
    ImageViewInfo view;
    ImageBindKind kind = ImageBindKind::Texture;
    // The answer may be a taller image of which the request is a top slice.
    uint8_t allow_partial_view = 0;
};

// One texture binding slot's memo: while the slot keeps the same image and
// backing, its view is taken without a search.
struct BindingViewCache {
    Common::SlotId image{};
    const BackingImage* backing = nullptr;
    Common::SlotId view{};
};

} // namespace VideoCore
