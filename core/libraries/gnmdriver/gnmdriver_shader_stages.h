#pragma once
// The shader-stage exports: each writes one fixed-length run of register packets for a hardware
// stage into the game's command buffer `cmd` of `size` dwords (a larger size is fine, the run
// keeps its length) and returns 0, or -1 with nothing written. The Update forms carry the
// context registers in NOPs the command processor skips, so those registers keep their values.
#include <cstdint>

namespace Libraries::GnmDriver {

// The register blocks the game's shader toolchain writes: read-only guest records. Word 0 is the
// program's address >> 8, word 1 its high part, which must be 0 (programs lie below 2^40).
struct CsRegisterBlock {
    uint32_t program_lo;
    uint32_t program_hi;
    uint32_t rsrc1;
    uint32_t rsrc2;
    uint32_t num_thread_x;
    uint32_t num_thread_y;
    uint32_t num_thread_z;
};

struct EsRegisterBlock {
    uint32_t program_lo;
    uint32_t program_hi;
    uint32_t rsrc1;
    uint32_t rsrc2;
};

struct GsRegisterBlock {
    uint32_t program_lo;
    uint32_t program_hi;
    uint32_t rsrc1;
    uint32_t rsrc2;
    uint32_t vgt_strmout_config;
    uint32_t vgt_gs_out_prim_type;
    uint32_t vgt_gs_instance_cnt;
};

struct HsRegisterBlock {
    uint32_t program_lo;
    uint32_t program_hi;
    uint32_t rsrc1;
    uint32_t rsrc2;
    uint32_t vgt_tf_param;
    uint32_t vgt_hos_max_tess_level;
    uint32_t vgt_hos_min_tess_level;
};

struct LsRegisterBlock {
    uint32_t program_lo;
    uint32_t program_hi;
    uint32_t rsrc1;
    uint32_t rsrc2;
};

struct PsRegisterBlock {
    uint32_t program_lo;
    uint32_t program_hi;
    uint32_t rsrc1;
    uint32_t rsrc2;
    uint32_t spi_shader_z_format;
    uint32_t spi_shader_col_format;
    uint32_t spi_ps_input_ena;
    uint32_t spi_ps_input_addr;
    uint32_t spi_ps_in_control;
    uint32_t spi_baryc_cntl;
    uint32_t db_shader_control;
    uint32_t cb_shader_mask;
};

struct VsRegisterBlock {
    uint32_t program_lo;
    uint32_t program_hi;
    uint32_t rsrc1;
    uint32_t rsrc2;
    uint32_t spi_vs_out_config;
    uint32_t spi_shader_pos_format;
    uint32_t pa_cl_vs_out_cntl;
};

static_assert(sizeof(CsRegisterBlock) == 7 * 4 && sizeof(PsRegisterBlock) == 12 * 4);

// Run lengths in dwords.
inline constexpr uint32_t kCsShaderRun = 25;
inline constexpr uint32_t kEsShaderRun = 20;
inline constexpr uint32_t kGsShaderRun = 29;
inline constexpr uint32_t kHsShaderRun = 30;
inline constexpr uint32_t kLsShaderRun = 23;
inline constexpr uint32_t kPsShaderRun = 40;
inline constexpr uint32_t kVsShaderRun = 29;

// The result for a built-in shader id that does not exist.
inline constexpr int32_t kUnknownEmbeddedShader = static_cast<int32_t>(0x8EEE00FF);

// A shader modifier replaces RSRC1's SGPRS field (bits 6-9) and, for the vertex, export and local
// stages, its VGPR_COMP_CNT field (bits 24-25); 0 leaves RSRC1 as the block gives it.
int32_t sceGnmSetCsShader(uint32_t* cmd, uint32_t size, const CsRegisterBlock* block);
int32_t sceGnmSetCsShaderWithModifier(uint32_t* cmd, uint32_t size, const CsRegisterBlock* block,
                                      uint32_t modifier);
int32_t sceGnmSetEsShader(uint32_t* cmd, uint32_t size, const EsRegisterBlock* block,
                          uint32_t modifier);
int32_t sceGnmSetGsShader(uint32_t* cmd, uint32_t size, const GsRegisterBlock* block);
int32_t sceGnmSetHsShader(uint32_t* cmd, uint32_t size, const HsRegisterBlock* block,
                          uint32_t ls_hs_config);
int32_t sceGnmSetLsShader(uint32_t* cmd, uint32_t size, const LsRegisterBlock* block,
                          uint32_t modifier);
// A null block writes the run that switches the pixel shader off.
int32_t sceGnmSetPsShader(uint32_t* cmd, uint32_t size, const PsRegisterBlock* block);
int32_t sceGnmSetPsShader350(uint32_t* cmd, uint32_t size, const PsRegisterBlock* block);
int32_t sceGnmSetVsShader(uint32_t* cmd, uint32_t size, const VsRegisterBlock* block,
                          uint32_t modifier);
int32_t sceGnmUpdateGsShader(uint32_t* cmd, uint32_t size, const GsRegisterBlock* block);
int32_t sceGnmUpdateHsShader(uint32_t* cmd, uint32_t size, const HsRegisterBlock* block,
                             uint32_t ls_hs_config);
int32_t sceGnmUpdatePsShader(uint32_t* cmd, uint32_t size, const PsRegisterBlock* block);
int32_t sceGnmUpdatePsShader350(uint32_t* cmd, uint32_t size, const PsRegisterBlock* block);
int32_t sceGnmUpdateVsShader(uint32_t* cmd, uint32_t size, const VsRegisterBlock* block,
                             uint32_t modifier);

// The built-in shaders: vertex shader 0 (a rectangle over the viewport), pixel shaders 0 and 1
// (zero colour). Any other id logs and returns kUnknownEmbeddedShader; -1 also when the programs
// could not be placed in guest memory.
int32_t sceGnmSetEmbeddedVsShader(uint32_t* cmd, uint32_t size, uint32_t shader_id);
int32_t sceGnmSetEmbeddedPsShader(uint32_t* cmd, uint32_t size, uint32_t shader_id);

// The shared writers behind the exports above (the built-in shaders use the VS and PS ones).
enum class ContextWrites : uint8_t { Set, Update };
// `caller` names the export in the refusal's log line.
int32_t WriteVsShader(const char* caller, uint32_t* cmd, uint32_t size,
                      const VsRegisterBlock* block, uint32_t modifier, ContextWrites mode);
int32_t WritePsShader(const char* caller, uint32_t* cmd, uint32_t size,
                      const PsRegisterBlock* block, ContextWrites mode, bool mask_without_shader);

} // namespace Libraries::GnmDriver
