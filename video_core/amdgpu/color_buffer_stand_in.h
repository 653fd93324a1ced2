#pragma once
// Stand-in for the command processor's colour-buffer registers: only the
// fields the clear-colour conversion reads. Replace it with the register
// file's own record once that exists; the accessors keep their names.
#include <array>
#include <cstdint>

#include "video_core/amdgpu/pixel_format.h"

namespace AmdGpu {

struct ColorBuffer {
    // Data format in bits 2-6, number type in bits 8-10, component swap in bits 11-12.
    uint32_t info = 0;
    uint32_t clear_word0 = 0;
    uint32_t clear_word1 = 0;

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

} // namespace AmdGpu
