/*
 * Turns raw format numbers and image descriptor words into the conversions, channel selects and
 * channel counts that the IR passes need, through three independent lookups that keep no state.
 */
#include "shader_recompiler/ir/passes/pending_format_conversions.h"

#include "common/assert.h"
#include "video_core/amdgpu/number_conversion.h"
#include "video_core/amdgpu/pixel_format.h"

namespace Shader::Optimization {

using AmdGpu::DataFormat;
using AmdGpu::NumberFormat;
using Conversion = IR::NumberConversion;

// Both enumerations are crossed by value, so IR::NumberConversion has to keep the numbering of the
// type that AmdGpu::MapNumberConversion returns.
Conversion MapNumberConversion(uint32_t number_format, uint32_t data_format) {
    return static_cast<Conversion>(AmdGpu::MapNumberConversion(
        static_cast<NumberFormat>(number_format), static_cast<DataFormat>(data_format)));
}

std::array<uint32_t, 4> PendingImageDstSelect(const std::array<uint32_t, 8>& tsharp) {
    // Three bits per channel, x lowest: 0xFAC unpacks to {4, 5, 6, 7}, which the Format10_10_10_2
    // case returns as {7, 6, 5, 4}.
    const uint32_t raw = tsharp[3] & 0xFFF;
    std::array<uint32_t, 4> s{raw & 7, (raw >> 3) & 7, (raw >> 6) & 7, (raw >> 9) & 7};
    switch (static_cast<DataFormat>((tsharp[1] >> 20) & 0x3F)) {
    case DataFormat::Format8:
    case DataFormat::Format16:
    case DataFormat::Format32:
        for (uint32_t& c : s) {
            // A select of W becomes X for these single-channel formats; the constants 0 and 1 pass
            // through.
            c = c == 7 ? 4 : c;
        }
        return s;
    case DataFormat::Format11_11_10:
    case DataFormat::Format5_6_5:
    case DataFormat::Format1_5_5_5:
        return {s[2], s[1], s[0], s[3]};
    case DataFormat::Format10_10_10_2:
        return {s[3], s[2], s[1], s[0]};
    case DataFormat::Format4_4_4_4:
        return {s[1], s[2], s[3], s[0]};
    default:
        return s;
    }
}

uint32_t DataFormatComponents(uint32_t data_format) {
    switch (data_format) {
#define DUSKREND_FORMAT_COMPONENTS(value, name, comps, block, elem)                                \
    case value:                                                                                    \
        return comps;
        AMDGPU_DATA_FORMAT_LIST(DUSKREND_FORMAT_COMPONENTS)
#undef DUSKREND_FORMAT_COMPONENTS
    default:
        return 0;
    }
}

} // namespace Shader::Optimization
