#pragma once
// The depth target's block of registers from DB_Z_INFO, in register order: the
// Z and stencil formats, the four base addresses and the size registers.
#include <cstdint>

namespace AmdGpu {

struct DepthBuffer {
    uint32_t z_info = 0;
    uint32_t stencil_info = 0;
    uint32_t z_read_base = 0;
    uint32_t stencil_read_base = 0;
    uint32_t z_write_base = 0;
    uint32_t stencil_write_base = 0;
    uint32_t depth_size = 0;
    uint32_t depth_slice = 0;

    // 0 invalid, 1 16-bit, 3 32-bit float.
    uint32_t ZFormat() const { return z_info & 0x3; }
    uint32_t NumSamplesLog2() const { return (z_info >> 2) & 0x3; }
    uint32_t TileModeIndex() const { return (z_info >> 20) & 0x7; }
    bool TileSurfaceEnable() const { return (z_info >> 29) & 1; }
    // 0 invalid, 1 8-bit.
    uint32_t StencilFormat() const { return stencil_info & 0x1; }
    uint32_t PitchTileMax() const { return depth_size & 0x7FF; }
    uint32_t HeightTileMax() const { return (depth_size >> 11) & 0x7FF; }
    uint32_t SliceTileMax() const { return depth_slice & 0x3FFFFF; }
    // Bytes of one slice; a Z format of 0 stops.
    uint64_t GetDepthSliceSize() const;
};
static_assert(sizeof(DepthBuffer) == 8 * sizeof(uint32_t));

// DB_DEPTH_VIEW and DB_DEPTH_CONTROL fields.
inline uint32_t DepthViewSliceStart(uint32_t depth_view) {
    return depth_view & 0x7FF;
}
inline uint32_t DepthViewSliceMax(uint32_t depth_view) {
    return (depth_view >> 13) & 0x7FF;
}
inline bool DepthControlZWrite(uint32_t depth_control) {
    return (depth_control >> 2) & 1;
}

} // namespace AmdGpu
