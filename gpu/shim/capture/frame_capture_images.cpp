// The rasterizer's image descriptions, reduced to the four fields a capture keeps.
#include <array>

#include "gpu/shim/capture/frame_capture.h"
#include "video_core/texture_cache/image_info.h"

namespace FrameCapture {

namespace {

ImageDesc DescOf(const VideoCore::ImageInfo& info) {
    return {.address = info.guest_address, .format = static_cast<uint32_t>(info.pixel_format),
            .width = info.width, .height = info.height};
}

} // namespace

// Converts the bound images into descriptions held in local storage, then calls the overload that
// takes ImageDesc pointers. Those pointers are valid only until this function returns.
void BeginPass(const VideoCore::ImageInfo* const* slots, uint32_t slot_count,
               const VideoCore::ImageInfo* depth, std::string state_text,
               const uint32_t* asked_formats, const uint32_t* view_formats) {
    // A pass has at most 8 colour slots.
    std::array<ImageDesc, 8> descs{};
    // An empty slot stays null at its own index: slots {A, null, B} become {&descs[0], null,
    // &descs[2]}, so B is still slot 2.
    std::array<const ImageDesc*, 8> pointers{};
    // Both arrays hold 8 entries, so a larger count would index past them; slots from 8 on are
    // dropped.
    slot_count = std::min<uint32_t>(slot_count, 8);
    for (uint32_t i = 0; i < slot_count; ++i) {
        if (slots[i]) {
            descs[i] = DescOf(*slots[i]);
            pointers[i] = &descs[i];
        }
    }
    const ImageDesc depth_desc = depth ? DescOf(*depth) : ImageDesc{};
    BeginPass(pointers.data(), slot_count, depth ? &depth_desc : nullptr, std::move(state_text),
              asked_formats, view_formats);
}

void RecordTexture(const VideoCore::ImageInfo& image, bool written, uint32_t asked_format,
                   uint32_t view_format) {
    RecordTexture(DescOf(image), written, asked_format, view_format);
}

} // namespace FrameCapture
