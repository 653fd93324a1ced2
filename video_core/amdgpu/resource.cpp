/*
 * Derives an image's bank under Alt tiling and the byte size of a depth slice from their raw
 * fields.
 */
#include "video_core/amdgpu/resource.h"

#include "common/assert.h"
#include "video_core/amdgpu/depth_buffer.h"
#include "video_core/amdgpu/tiling.h"

namespace AmdGpu {

uint32_t ImageResource::AltTileBank() const {
    if (data_format() == DataFormat::FormatInvalid || !alt_tiling()) {
        return 0;
    }
    const auto tile_mode = static_cast<TileMode>(tiling_index());
    if (!IsMacroTiled(GetArrayMode(tile_mode))) {
        return 0;
    }
    // For multisampled images last_level holds log2 of the samples: 2 means 4.
    const uint32_t samples = IsMsaa() ? 1u << last_level() : 1u;
    const MacroTileMode mode =
        CalculateMacrotileMode(tile_mode, NumBitsPerElement(data_format()), samples);
    // raw[0] is the address shifted right by 8, so with 8 banks this takes address bits 12 to 14.
    return (raw[0] >> 4) & (GetAltNumBanks(mode) - 1);
}

uint64_t DepthBuffer::GetDepthSliceSize() const {
    ASSERT(ZFormat() != 0);
    // SliceTileMax 99, 4 bytes and 4 samples give 100 * 64 * 4 * 4 = 102400.
    return (uint64_t{SliceTileMax()} + 1) * 64 * (ZFormat() == 3 ? 4 : 2) *
           (uint64_t{1} << NumSamplesLog2());
}

} // namespace AmdGpu
