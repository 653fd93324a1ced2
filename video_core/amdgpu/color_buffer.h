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

    uint64_t Address() const {
        return uint64_t{base} << 8;
    }
    uint32_t PitchTileMax() const {
        return pitch & 0x7FF;
    }
    uint32_t SliceTileMax() const {
        return slice & 0x3FFFFF;
    }
    uint32_t SliceStart() const {
        return view & 0x7FF;
    }
    uint32_t SliceMax() const {
        return (view >> 13) & 0x7FF;
    }
    bool IsLinearGeneral() const {
        return (info >> 7) & 1;
    }
    bool FastClear() const {
        return (info >> 13) & 1;
    }
    bool Compression() const {
        return (info >> 14) & 1;
    }
    bool AltTiling() const {
        return (info >> 31) & 1;
    }
    uint32_t TileModeIndex() const {
        return attrib & 0x1F;
    }
    uint32_t NumFragmentsLog2() const {
        return (attrib >> 15) & 0x3;
    }

    // The component selects x, y, z, w of the target, from the component swap
    // and the data format's packing.
    std::array<ComponentSelect, 4> Swizzle() const;
};
static_assert(sizeof(ColorBuffer) == 15 * sizeof(uint32_t));

} // namespace AmdGpu
