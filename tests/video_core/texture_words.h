/*
 * Packs plain field values into the raw words of an AmdGpu::ImageResource, so a test sets only the
 * fields it cares about and calls Words.
 */
#pragma once
// Texture descriptor (T#) words from named fields, as a game writes them.
#include <cstdint>

#include "video_core/amdgpu/resource.h"

namespace TestWords {

struct Texture {
    uint64_t address = 0x100000;
    uint32_t data = 0;   // DATA_FORMAT
    uint32_t number = 0; // NUM_FORMAT
    uint32_t width = 1;
    uint32_t height = 1;
    uint32_t pitch = 1;
    uint32_t base_level = 0;
    uint32_t last_level = 0;
    uint32_t tile = 8;
    bool pow2 = false;
    uint32_t type = 9;
    uint32_t depth = 0; // DEPTH field: depth - 1, or layers - 1
    // Four 3-bit selectors, the first in the lowest bits: 4, 5, 6 and 7 pack to 0xFAC.
    uint32_t dst_sel = 4 | 5 << 3 | 6 << 6 | 7 << 9;
    uint32_t min_lod = 0;
    uint32_t base_array = 0;
    uint32_t last_array = 0;
    bool alt = false;

    AmdGpu::ImageResource Words() const {
        AmdGpu::ImageResource r{};
        // The low 8 bits are dropped, so addresses must be multiples of 256; 0x100000 is stored as
        // 0x1000.
        const uint64_t base = address >> 8;
        r.raw[0] = static_cast<uint32_t>(base);
        r.raw[1] = static_cast<uint32_t>(base >> 32) & 0x3F;
        r.raw[1] |= (min_lod & 0xFFF) << 8 | (data & 0x3F) << 20 | (number & 0xF) << 26;
        // Width, height and pitch are stored minus one, so 1 becomes 0; depth is stored as given.
        r.raw[2] = ((width - 1) & 0x3FFF) | ((height - 1) & 0x3FFF) << 14;
        r.raw[3] = (dst_sel & 0xFFF) | (base_level & 0xF) << 12 | (last_level & 0xF) << 16 |
                   (tile & 0x1F) << 20 | uint32_t{pow2} << 25 | (type & 0xF) << 28;
        r.raw[4] = (depth & 0x1FFF) | ((pitch - 1) & 0x3FFF) << 13;
        r.raw[5] = (base_array & 0x1FFF) | (last_array & 0x1FFF) << 13;
        r.raw[6] = uint32_t{alt} << 24;
        return r;
    }
};

} // namespace TestWords
