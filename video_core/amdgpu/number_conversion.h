#pragma once
// The conversion kind (0 to 7) a shader applies when it reads or writes a value of a GCN
// format that the host binds with a raw integer or float format. Header-only so that both the
// shader recompiler and the pipeline cache use it without linking each other.
#include <cstdint>
#include "common/assert.h"
#include "video_core/amdgpu/pixel_format.h"

namespace AmdGpu {

// Stops for a SnormNz number format with a data format that has no signed normalised reading.
inline uint32_t MapNumberConversion(NumberFormat number_format, DataFormat data_format) {
    switch (number_format) {
    case NumberFormat::Unorm:
        switch (data_format) {
        case DataFormat::Format32:
        case DataFormat::Format32_32:
        case DataFormat::Format32_32_32:
        case DataFormat::Format32_32_32_32:
            return 6;
        default:
            return 0;
        }
    case NumberFormat::Uscaled:
        return 1;
    case NumberFormat::Sscaled:
        return 2;
    case NumberFormat::SnormNz:
        switch (data_format) {
        case DataFormat::Format8:
        case DataFormat::Format8_8:
        case DataFormat::Format8_8_8_8:
            return 4;
        case DataFormat::Format16:
        case DataFormat::Format16_16:
        case DataFormat::Format16_16_16_16:
            return 5;
        default:
            UNREACHABLE_MSG("data_fmt = {}", static_cast<uint32_t>(data_format));
        }
    case NumberFormat::Srgb:
        return data_format == DataFormat::FormatBc6 ? 7 : 0;
    case NumberFormat::Ubnorm:
        return 3;
    default:
        return 0;
    }
}

} // namespace AmdGpu
