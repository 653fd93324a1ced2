/*
 * Maps hardware stages and register names to positions in the register file, and turns raw dwords
 * into field values. A caller picks a stage's registers with RegsOf, reads them from the regs
 * object it holds, and cuts fields out with Bits; ProgramAddress chains the first two steps for a
 * stage's code address. Nothing here keeps state, so calls need no particular order.
 */
#pragma once
// The registers the pipeline cache reads, by published name and dword index in the register
// file, with the few field readers its key and runtime-information builders share.
#include <cstdint>

#include "video_core/amdgpu/liverpool.h"
#include "shader_recompiler/stage.h"

namespace Vulkan::PipelineRegs {

// Per hardware stage (fs, vs, gs, es, hs, ls): program address, resources, user data.
struct StageRegs {
    // Index of the low address dword; the high dword sits at the next index, which is why readers
    // use pgm_lo + 1.
    uint32_t pgm_lo;
    // RSRC2 has no field of its own: it is read as rsrc1 + 1.
    uint32_t rsrc1;
    uint32_t user_data;
};
// Indexed by the numeric value of HwStage, so the rows must stay in that enum's order. Compute has
// no row here and uses the COMPUTE_ constants below instead.
inline constexpr StageRegs kStageRegs[6] = {
    {0x2C08, 0x2C0A, 0x2C0C}, {0x2C48, 0x2C4A, 0x2C4C}, {0x2C88, 0x2C8A, 0x2C8C},
    {0x2CC8, 0x2CCA, 0x2CCC}, {0x2D08, 0x2D0A, 0x2D0C}, {0x2D48, 0x2D4A, 0x2D4C},
};

// First of three consecutive dwords, X, Y and Z, read as this index plus 0 to 2.
inline constexpr uint32_t COMPUTE_NUM_THREAD_X = 0x2E07;
inline constexpr uint32_t COMPUTE_PGM_LO = 0x2E0C;
inline constexpr uint32_t COMPUTE_PGM_RSRC1 = 0x2E12;
inline constexpr uint32_t COMPUTE_PGM_RSRC2 = 0x2E13;
inline constexpr uint32_t COMPUTE_USER_DATA_0 = 0x2E40;

inline constexpr uint32_t DB_RENDER_OVERRIDE = 0xA003;
inline constexpr uint32_t DB_Z_INFO = 0xA010;
inline constexpr uint32_t DB_STENCIL_INFO = 0xA011;
inline constexpr uint32_t DB_Z_READ_BASE = 0xA012;
inline constexpr uint32_t DB_STENCIL_READ_BASE = 0xA013;
inline constexpr uint32_t CB_TARGET_MASK = 0xA08E;
inline constexpr uint32_t CB_SHADER_MASK = 0xA08F;
// First of a run of per-input dwords; input i is read at this index plus i.
inline constexpr uint32_t SPI_PS_INPUT_CNTL_0 = 0xA191;
inline constexpr uint32_t SPI_PS_INPUT_ENA = 0xA1B3;
inline constexpr uint32_t SPI_PS_INPUT_ADDR = 0xA1B4;
inline constexpr uint32_t SPI_PS_IN_CONTROL = 0xA1B6;
inline constexpr uint32_t SPI_BARYC_CNTL = 0xA1B8;
inline constexpr uint32_t SPI_SHADER_Z_FORMAT = 0xA1C4;
inline constexpr uint32_t SPI_SHADER_COL_FORMAT = 0xA1C5;
inline constexpr uint32_t CB_BLEND0_CONTROL = 0xA1E0;
inline constexpr uint32_t CB_COLOR_CONTROL = 0xA202;
inline constexpr uint32_t DB_SHADER_CONTROL = 0xA203;
inline constexpr uint32_t PA_CL_CLIP_CNTL = 0xA204;
inline constexpr uint32_t PA_SU_SC_MODE_CNTL = 0xA205;
inline constexpr uint32_t PA_CL_VS_OUT_CNTL = 0xA207;
inline constexpr uint32_t PA_SU_POINT_SIZE = 0xA280;
inline constexpr uint32_t VGT_GS_MODE = 0xA290;
inline constexpr uint32_t VGT_GS_OUT_PRIM_TYPE = 0xA29B;
inline constexpr uint32_t VGT_INSTANCE_STEP_RATE_0 = 0xA2A8;
inline constexpr uint32_t VGT_INSTANCE_STEP_RATE_1 = 0xA2A9;
inline constexpr uint32_t VGT_ESGS_RING_ITEMSIZE = 0xA2AB;
inline constexpr uint32_t VGT_GS_MAX_VERT_OUT = 0xA2CE;
inline constexpr uint32_t VGT_SHADER_STAGES_EN = 0xA2D5;
inline constexpr uint32_t VGT_LS_HS_CONFIG = 0xA2D6;
inline constexpr uint32_t VGT_GS_VERT_ITEMSIZE = 0xA2D7;
inline constexpr uint32_t VGT_TF_PARAM = 0xA2DB;
inline constexpr uint32_t VGT_GS_INSTANCE_CNT = 0xA2E4;
inline constexpr uint32_t VGT_STRMOUT_CONFIG = 0xA2E5;
inline constexpr uint32_t PA_SC_AA_CONFIG = 0xA2F8;
inline constexpr uint32_t CB_COLOR0_BASE = 0xA318;
inline constexpr uint32_t VGT_PRIMITIVE_TYPE = 0xC242;

// Extracts count bits starting at bit first: Bits(0x1234, 8, 4) is 0x2. Both first and count must
// be below 32, since a wider shift of a 32-bit value is undefined; a whole dword is read directly
// instead.
inline constexpr uint32_t Bits(uint32_t value, uint32_t first, uint32_t count) {
    return (value >> first) & ((1u << count) - 1);
}

inline const StageRegs& RegsOf(Shader::HwStage stage) {
    return kStageRegs[static_cast<uint32_t>(stage)];
}

// The stage's program address: (LO | HI << 32) << 8, 40 bits.
inline uint64_t ProgramAddress(const AmdGpu::Liverpool::Regs& regs, Shader::HwStage stage) {
    // The registers count in 256-byte units, so a LO of 0x1234 with a zero HI gives address
    // 0x123400.
    const uint32_t lo = RegsOf(stage).pgm_lo;
    const uint64_t raw = regs[lo] | (uint64_t{regs[lo + 1]} << 32);
    return (raw << 8) & ((uint64_t{1} << 40) - 1);
}

} // namespace Vulkan::PipelineRegs
