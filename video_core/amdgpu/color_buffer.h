#pragma once
// Colour target n's block of 15 registers in the register file, from CB_COLOR0_BASE + 15n, in
// the published register order. The register file hands out views of its own words.
#include <array>
#include <cstdint>

#include "video_core/amdgpu/pixel_format.h"

namespace AmdGpu {

struct ColorBuffer {
    uint32_t base = 0;
    uint32_t pitch = 0;
    uint32_t slice = 0;
    uint32_t view = 0;
    // Data format in bits 2-6, number type in bits 8-10, component swap in bits 11-12.
    uint32_t info = 0;
    uint32_t attrib = 0;
    uint32_t reserved6 = 0;
    uint32_t cmask = 0;
    uint32_t cmask_slice = 0;
    uint32_t fmask = 0;
    uint32_t fmask_slice = 0;
    uint32_t clear_word0 = 0;
    uint32_t clear_word1 = 0;
    uint32_t reserved13 = 0;
    uint32_t reserved14 = 0;

    DataFormat GetDataFmt() const {
        return static_cast<DataFormat>((info >> 2) & 0x1F);
    }

    // The register's number type matches NumberFormat except that 6 means Srgb.
    NumberFormat GetNumberFmt() const {
        const uint32_t type = (info >> 8) & 0x7;
        return type == 6 ? NumberFormat::Srgb : static_cast<NumberFormat>(type);
    }

    uint32_t GetCompSwap() const {
        return (info >> 11) & 0x3;
    }

    // The component selects x, y, z, w of the target, from the component swap
    // and the data format's packing.
    std::array<ComponentSelect, 4> Swizzle() const;
};
static_assert(sizeof(ColorBuffer) == 15 * sizeof(uint32_t));

} // namespace AmdGpu
