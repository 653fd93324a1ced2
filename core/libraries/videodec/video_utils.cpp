/*
 * Lays out an NV12 frame buffer with aligned pitch and rows, and copies a decoded picture into it.
 * The copy takes its offsets and size from the layout function, writes the luma plane and then the
 * interleaved chroma plane, and last fills the padding rows of both.
 */
#include "core/libraries/videodec/video_utils.h"

#include <cstring>

extern "C" {
#include <libavutil/frame.h>
}

#include "common/assert.h"

namespace Libraries::Videodec {

// Adding 63 or 15 and clearing the low bits rounds up to the next multiple. 1920x1080 gives pitch
// 1920 and 1088 rows, so chroma starts at 2088960 and the total is 3133440 bytes.
Nv12Layout Nv12LayoutFor(uint32_t width, uint32_t height) {
    Nv12Layout layout{};
    layout.pitch = (width + 63) & ~63u;
    layout.rows = (height + 15) & ~15u;
    layout.chroma_offset = uint64_t{layout.pitch} * layout.rows;
    // Chroma takes half the luma size. The luma size is a multiple of 64 * 16, so the halving
    // loses nothing.
    layout.total_size = layout.chroma_offset * 3 / 2;
    return layout;
}

void CopyNV12Data(uint8_t* target, uint64_t target_size, const AVFrame& picture) {
    const uint32_t width = static_cast<uint32_t>(picture.width);
    const uint32_t height = static_cast<uint32_t>(picture.height);
    const Nv12Layout layout = Nv12LayoutFor(width, height);
    ASSERT(target_size >= layout.total_size);
    const uint32_t pitch = layout.pitch;
    uint8_t* chroma = target + layout.chroma_offset;
    // Each chroma pair covers two columns and two rows, the last ones possibly alone.
    const uint32_t chroma_height = (height + 1) / 2;
    // In bytes: a width of 5 needs three two-byte pairs, 6 bytes. This cannot exceed the pitch,
    // itself a multiple of 64.
    const uint32_t chroma_width = (width + 1) & ~1u;

    // One block only when the source rows are laid out exactly like the target's.
    const bool block = width == pitch && picture.linesize[0] == static_cast<int>(pitch) &&
                       picture.linesize[1] == static_cast<int>(pitch);
    if (block) {
        std::memcpy(target, picture.data[0], uint64_t{pitch} * height);
        std::memcpy(chroma, picture.data[1], uint64_t{chroma_height} * pitch);
    } else {
        // Only the picture's own bytes are copied from each row; target columns between width and
        // pitch keep their old contents.
        for (uint32_t row = 0; row < height; ++row) {
            std::memcpy(target + uint64_t{row} * pitch,
                        picture.data[0] + int64_t{row} * picture.linesize[0], width);
        }
        for (uint32_t row = 0; row < chroma_height; ++row) {
            std::memcpy(chroma + uint64_t{row} * pitch,
                        picture.data[1] + int64_t{row} * picture.linesize[1], chroma_width);
        }
    }

    // Padding rows repeat the last picture row so that filtering at the edge stays clean.
    if (height > 0) {
        // Read back from the target, which already holds the copied row. At height 1080, rows 1080
        // to 1087 are filled, and chroma rows 540 to 543 below.
        const uint8_t* last = target + uint64_t{height - 1} * pitch;
        for (uint32_t row = height; row < layout.rows; ++row) {
            std::memcpy(target + uint64_t{row} * pitch, last, width);
        }
    }
    if (chroma_height > 0) {
        const uint8_t* last = chroma + uint64_t{chroma_height - 1} * pitch;
        for (uint32_t row = chroma_height; row < layout.rows / 2; ++row) {
            std::memcpy(chroma + uint64_t{row} * pitch, last, chroma_width);
        }
    }
}

} // namespace Libraries::Videodec
