// The shader-stage runs: every refusal is decided before the first word is written, so a refused
// call leaves the game's buffer as it was. The closing NOP writes only its header and first body
// dword; the rest of its body keeps what the buffer held.
#include "core/libraries/gnmdriver/gnmdriver_shader_stages.h"

#include <initializer_list>
#include <optional>

#include "common/assert.h"
#include "common/gpu_log.h"
#include "video_core/amdgpu/pm4.h"

namespace Libraries::GnmDriver {
namespace {

namespace Reg = AmdGpu::Reg;
using AmdGpu::PM4ItOpcode;
using AmdGpu::PM4Type3Header;

constexpr const char* kStageLogClass = "Lib.GnmDriver";
constexpr int32_t kStageRefused = -1;

// RSRC1 fields a modifier may replace.
constexpr uint32_t kKeepWithoutSgprs = 0xFFFFFC3F;          // bits 6-9 replaced
// A clear bit marks a field that a modifier may fill: the mask above leaves out 0x3C0, this one
// 0x030003C0. The masks serve both as the bits refused in a modifier and as the bits kept from
// RSRC1.
constexpr uint32_t kKeepWithoutSgprsAndVgprComp = 0xFCFFFC3F; // and bits 24-25

// The body word that marks a NOP as a context update the command processor skips.
constexpr uint32_t kContextUpdateNop = 0xC01E0000;
// A context update stores its register as an offset from this base, the same form that a real
// context packet carries.
constexpr uint32_t kStageContextBase = *AmdGpu::SetPacketBase(PM4ItOpcode::IT_SET_CONTEXT_REG);

// The messages of one group of exports.
struct StageMessages {
    const char* null_block;
    const char* modifier;
    const char* address;
};
constexpr StageMessages kComputeMessages{"Null pointer in shader registers.",
                                         "Invalid modifier mask.", "Invalid shader address."};
constexpr StageMessages kStageMessages{"Null pointer passed as argument", "Invalid modifier mask",
                                       "Invalid shader address"};
// The pixel stage needs no text for a null block, because there null is a valid request.
constexpr const char* kPixelAddressMessage = "Invalid shader address.";

// Writes one run from `cmd` on; Close pads it with a NOP to exactly `length` dwords.
class StageRunWriter {
public:
    // Construction writes nothing, but each later call writes at once and without a bounds check,
    // so the room for `length` dwords must be checked beforehand. `out` advances with each dword
    // while `start` stays, which is how Close learns how much was used.
    StageRunWriter(uint32_t* cmd, uint32_t length) : start{cmd}, out{cmd}, length{length} {}

    // IT_SET_SH_REG from SH register `reg` on.
    void Sh(uint32_t reg, std::initializer_list<uint32_t> values) {
        Set(PM4ItOpcode::IT_SET_SH_REG, reg, values);
    }
    // IT_SET_CONTEXT_REG, or for an update the NOP of the same length that keeps the register.
    void Context(ContextWrites mode, uint32_t reg, std::initializer_list<uint32_t> values) {
        if (mode == ContextWrites::Set) {
            Set(PM4ItOpcode::IT_SET_CONTEXT_REG, reg, values);
            return;
        }
        // The body is the marked offset plus the values, as long as that of the real packet. One
        // value takes 3 dwords in either mode, so a single run length serves both the Set and the
        // Update exports.
        Header(PM4ItOpcode::IT_NOP, static_cast<uint32_t>(values.size()) + 1);
        *out++ = kContextUpdateNop | (reg - kStageContextBase);
        Values(values);
    }
    void Close() {
        const auto written = static_cast<uint32_t>(out - start);
        // The closing NOP needs a header and at least one body dword.
        ASSERT(written + 2 <= length);
        // The body takes what is left after the header. A compute run writes 4 + 4 + 5 = 13
        // dwords, so its body is 25 - 13 - 1 = 11 and the NOP covers the last 12. The first body
        // dword is then cleared, so that an old word such as the context-update mark cannot remain
        // there. `out` is not moved past the NOP, so Close must be the last call.
        Header(PM4ItOpcode::IT_NOP, length - written - 1);
        *out = 0;
    }

private:
    void Set(PM4ItOpcode op, uint32_t reg, std::initializer_list<uint32_t> values) {
        // The packet names its first register as an offset within the register space of `op`, and
        // the values go to consecutive registers from there. The extra 1 counts that offset word,
        // so n values take n + 2 dwords with the header.
        Header(op, static_cast<uint32_t>(values.size()) + 1);
        *out++ = reg - *AmdGpu::SetPacketBase(op);
        Values(values);
    }
    void Header(PM4ItOpcode op, uint32_t body_dwords) {
        *out++ = PM4Type3Header::Make(op, body_dwords).raw;
    }
    void Values(std::initializer_list<uint32_t> values) {
        for (const uint32_t value : values) {
            *out++ = value;
        }
    }

    uint32_t* start;
    uint32_t* out;
    uint32_t length;
};

bool StageRunFits(const uint32_t* cmd, uint32_t size, uint32_t run) {
    // This refusal is silent, unlike those of CheckStageBlock. A size equal to the run is enough.
    return cmd != nullptr && size >= run;
}

// A refusal's line names the export that refused.
void LogStageRefusal(const char* caller, const char* message) {
    if (GpuLogFilter(kStageLogClass, GpuLogLevel::Error)) {
        // Called directly because the name in the line has to be the export's, which only `caller`
        // carries; the file and line are those of this helper.
        GpuLogWrite(kStageLogClass, GpuLogLevel::Error, __FILE__, __LINE__, caller, message);
    }
}

// Which modifier bits are refused, and which RSRC1 bits an accepted modifier keeps.
struct StageModifierRule {
    // One of these bits in a modifier refuses the whole call.
    uint32_t refused;
    // Used only with a non-zero modifier, which is then ORed into the bits left out here.
    uint32_t keep;
};
// Compute may replace SGPRS alone: 0x40 is accepted, 0x01000000 is refused.
constexpr StageModifierRule kComputeModifier{kKeepWithoutSgprs, kKeepWithoutSgprs};
constexpr StageModifierRule kVertexModifier{kKeepWithoutSgprsAndVgprComp,
                                            kKeepWithoutSgprsAndVgprComp};
// For stages whose exports take no modifier. Their writers pass 0, which no mask can refuse and
// which leaves RSRC1 unchanged.
constexpr StageModifierRule kNoModifier{0xFFFFFFFF, 0xFFFFFFFF};

// The local stage keeps VGPR_COMP_CNT when the modifier touches only the SGPRS field.
constexpr StageModifierRule LocalStageModifier(uint32_t modifier) {
    // The accepted bits are those of the vertex rule; only what is kept depends on the modifier.
    // With RSRC1 0x01000080, modifier 0x40 gives 0x01000040 here, whereas the vertex rule would
    // clear bit 24 and give 0x40. A modifier that sets bit 24 or 25 replaces both fields.
    return {kKeepWithoutSgprsAndVgprComp, (modifier & kKeepWithoutSgprs) == 0
                                              ? kKeepWithoutSgprs
                                              : kKeepWithoutSgprsAndVgprComp};
}

// Steps shared by the game-shader exports once the room is known: the block, then its modifier,
// then its high address word. Returns RSRC1 to write, or nothing after logging the refusal.
template <typename Block>
std::optional<uint32_t> CheckStageBlock(const char* caller, const Block* block, uint32_t modifier,
                                   StageModifierRule rule, const StageMessages& messages) {
    // Has to come first, since the later steps read through the pointer.
    if (block == nullptr) {
        LogStageRefusal(caller, messages.null_block);
        return std::nullopt;
    }
    if ((modifier & rule.refused) != 0) {
        LogStageRefusal(caller, messages.modifier);
        return std::nullopt;
    }
    // The writers put a constant 0 into the high address register, so a non-zero word here would
    // be lost and the stage would run from a different address.
    if (block->program_hi != 0) {
        LogStageRefusal(caller, messages.address);
        return std::nullopt;
    }
    // The fields are cleared before the OR, so old bits do not mix with new ones: under the
    // compute rule RSRC1 0xC0041 with modifier 0x80 becomes 0xC0081. Modifier 0 skips the
    // clearing, so it cannot be used to set SGPRS to 0.
    return modifier == 0 ? block->rsrc1 : (block->rsrc1 & rule.keep) | modifier;
}

int32_t WriteCsShader(const char* caller, uint32_t* cmd, uint32_t size,
                      const CsRegisterBlock* block, uint32_t modifier) {
    // Room is checked before the block, so a call that fails both tests is refused without a log
    // line.
    if (!StageRunFits(cmd, size, kCsShaderRun)) {
        return kStageRefused;
    }
    const std::optional<uint32_t> rsrc1 =
        CheckStageBlock(caller, block, modifier, kComputeModifier, kComputeMessages);
    if (!rsrc1) {
        return kStageRefused;
    }
    StageRunWriter run{cmd, kCsShaderRun};
    // The two values fill the low address register and the high one after it.
    run.Sh(Reg::COMPUTE_PGM_LO, {block->program_lo, 0});
    run.Sh(Reg::COMPUTE_PGM_RSRC1, {*rsrc1, block->rsrc2});
    run.Sh(Reg::COMPUTE_NUM_THREAD_X,
           {block->num_thread_x, block->num_thread_y, block->num_thread_z});
    run.Close();
    return 0;
}

int32_t WriteGsShader(const char* caller, uint32_t* cmd, uint32_t size,
                      const GsRegisterBlock* block, ContextWrites mode) {
    if (!StageRunFits(cmd, size, kGsShaderRun)) {
        return kStageRefused;
    }
    // Only the refusal matters here; with no modifier the returned RSRC1 equals the block's, which
    // is written below.
    if (!CheckStageBlock(caller, block, 0, kNoModifier, kStageMessages)) {
        return kStageRefused;
    }
    StageRunWriter run{cmd, kGsShaderRun};
    run.Sh(Reg::SPI_SHADER_PGM_LO_GS, {block->program_lo, 0});
    run.Sh(Reg::SPI_SHADER_PGM_RSRC1_GS, {block->rsrc1, block->rsrc2});
    // The three context registers are written as separate packets of 3 dwords. With the 8 dwords
    // above that makes 17 of the 29, and the closing NOP takes 12.
    run.Context(mode, Reg::VGT_STRMOUT_CONFIG, {block->vgt_strmout_config});
    run.Context(mode, Reg::VGT_GS_OUT_PRIM_TYPE, {block->vgt_gs_out_prim_type});
    run.Context(mode, Reg::VGT_GS_INSTANCE_CNT, {block->vgt_gs_instance_cnt});
    run.Close();
    return 0;
}

int32_t WriteHsShader(const char* caller, uint32_t* cmd, uint32_t size,
                      const HsRegisterBlock* block, uint32_t ls_hs_config, ContextWrites mode) {
    if (!StageRunFits(cmd, size, kHsShaderRun)) {
        return kStageRefused;
    }
    if (!CheckStageBlock(caller, block, 0, kNoModifier, kStageMessages)) {
        return kStageRefused;
    }
    StageRunWriter run{cmd, kHsShaderRun};
    run.Sh(Reg::SPI_SHADER_PGM_LO_HS, {block->program_lo, 0});
    run.Sh(Reg::SPI_SHADER_PGM_RSRC1_HS, {block->rsrc1, block->rsrc2});
    // One packet fills two neighbouring registers, maximum first. The block stores `vgt_tf_param`
    // ahead of this pair, so the order here is not the order of the fields.
    run.Context(mode, Reg::VGT_HOS_MAX_TESS_LEVEL,
                {block->vgt_hos_max_tess_level, block->vgt_hos_min_tess_level});
    run.Context(mode, Reg::VGT_TF_PARAM, {block->vgt_tf_param});
    // This value comes from the caller, not from the block, and is passed on unchecked.
    run.Context(mode, Reg::VGT_LS_HS_CONFIG, {ls_hs_config});
    run.Close();
    return 0;
}

} // namespace

int32_t WriteVsShader(const char* caller, uint32_t* cmd, uint32_t size,
                      const VsRegisterBlock* block, uint32_t modifier, ContextWrites mode) {
    if (!StageRunFits(cmd, size, kVsShaderRun)) {
        return kStageRefused;
    }
    const std::optional<uint32_t> rsrc1 =
        CheckStageBlock(caller, block, modifier, kVertexModifier, kStageMessages);
    if (!rsrc1) {
        return kStageRefused;
    }
    StageRunWriter run{cmd, kVsShaderRun};
    run.Sh(Reg::SPI_SHADER_PGM_LO_VS, {block->program_lo, 0});
    run.Sh(Reg::SPI_SHADER_PGM_RSRC1_VS, {*rsrc1, block->rsrc2});
    // The block's last field goes out first, so the values must be matched by name, not by
    // position.
    run.Context(mode, Reg::PA_CL_VS_OUT_CNTL, {block->pa_cl_vs_out_cntl});
    run.Context(mode, Reg::SPI_VS_OUT_CONFIG, {block->spi_vs_out_config});
    run.Context(mode, Reg::SPI_SHADER_POS_FORMAT, {block->spi_shader_pos_format});
    run.Close();
    return 0;
}

int32_t WritePsShader(const char* caller, uint32_t* cmd, uint32_t size,
                      const PsRegisterBlock* block, ContextWrites mode, bool mask_without_shader) {
    if (!StageRunFits(cmd, size, kPsShaderRun)) {
        return kStageRefused;
    }
    // Building the writer before the address check is harmless to a refused call, because nothing
    // is written until the first packet.
    StageRunWriter run{cmd, kPsShaderRun};
    if (block == nullptr) {
        // No pixel shader: the program address 0 and depth control 0; the newer form also opens
        // every colour channel, as a real register write even in the update form.
        run.Sh(Reg::SPI_SHADER_PGM_LO_PS, {0, 0});
        // RSRC1, RSRC2 and the other pixel registers get no packet in this branch and keep their
        // earlier values.
        run.Context(mode, Reg::DB_SHADER_CONTROL, {0});
        if (mask_without_shader) {
            run.Context(ContextWrites::Set, Reg::CB_SHADER_MASK, {0xF});
        }
        // The run is still 40 dwords long: after 7 written dwords the NOP covers 33, and after 10,
        // with the mask packet, it covers 30.
        run.Close();
        return 0;
    }
    // CheckStageBlock is not used here since it would refuse the null block handled above. The
    // check still stands ahead of the first packet.
    if (block->program_hi != 0) {
        LogStageRefusal(caller, kPixelAddressMessage);
        return kStageRefused;
    }
    run.Sh(Reg::SPI_SHADER_PGM_LO_PS, {block->program_lo, 0});
    run.Sh(Reg::SPI_SHADER_PGM_RSRC1_PS, {block->rsrc1, block->rsrc2});
    // From here on the packets take 4 + 4 + 3 + 3 + 3 + 3 = 20 dwords. With the 8 above they make
    // 28 of the 40, leaving 12 for the NOP.
    run.Context(mode, Reg::SPI_SHADER_Z_FORMAT,
                {block->spi_shader_z_format, block->spi_shader_col_format});
    run.Context(mode, Reg::SPI_PS_INPUT_ENA, {block->spi_ps_input_ena, block->spi_ps_input_addr});
    run.Context(mode, Reg::SPI_PS_IN_CONTROL, {block->spi_ps_in_control});
    run.Context(mode, Reg::SPI_BARYC_CNTL, {block->spi_baryc_cntl});
    run.Context(mode, Reg::DB_SHADER_CONTROL, {block->db_shader_control});
    run.Context(mode, Reg::CB_SHADER_MASK, {block->cb_shader_mask});
    run.Close();
    return 0;
}

int32_t sceGnmSetCsShader(uint32_t* cmd, uint32_t size, const CsRegisterBlock* block) {
    LOG_TRACE(kStageLogClass, "called");
    // `__func__` has to be expanded in the export itself; inside the shared writer it would name
    // the writer in the log.
    return WriteCsShader(__func__, cmd, size, block, 0);
}

int32_t sceGnmSetCsShaderWithModifier(uint32_t* cmd, uint32_t size, const CsRegisterBlock* block,
                                      uint32_t modifier) {
    LOG_TRACE(kStageLogClass, "called");
    return WriteCsShader(__func__, cmd, size, block, modifier);
}

int32_t sceGnmSetEsShader(uint32_t* cmd, uint32_t size, const EsRegisterBlock* block,
                          uint32_t modifier) {
    LOG_TRACE(kStageLogClass, "called");
    if (!StageRunFits(cmd, size, kEsShaderRun)) {
        return kStageRefused;
    }
    const std::optional<uint32_t> rsrc1 =
        CheckStageBlock(__func__, block, modifier, kVertexModifier, kStageMessages);
    if (!rsrc1) {
        return kStageRefused;
    }
    StageRunWriter run{cmd, kEsShaderRun};
    run.Sh(Reg::SPI_SHADER_PGM_LO_ES, {block->program_lo, 0});
    run.Sh(Reg::SPI_SHADER_PGM_RSRC1_ES, {*rsrc1, block->rsrc2});
    run.Close();
    return 0;
}

int32_t sceGnmSetGsShader(uint32_t* cmd, uint32_t size, const GsRegisterBlock* block) {
    LOG_TRACE(kStageLogClass, "called");
    return WriteGsShader(__func__, cmd, size, block, ContextWrites::Set);
}

int32_t sceGnmSetHsShader(uint32_t* cmd, uint32_t size, const HsRegisterBlock* block,
                          uint32_t ls_hs_config) {
    LOG_TRACE(kStageLogClass, "called");
    return WriteHsShader(__func__, cmd, size, block, ls_hs_config, ContextWrites::Set);
}

int32_t sceGnmSetLsShader(uint32_t* cmd, uint32_t size, const LsRegisterBlock* block,
                          uint32_t modifier) {
    LOG_TRACE(kStageLogClass, "called");
    if (!StageRunFits(cmd, size, kLsShaderRun)) {
        return kStageRefused;
    }
    const std::optional<uint32_t> rsrc1 =
        CheckStageBlock(__func__, block, modifier, LocalStageModifier(modifier), kStageMessages);
    if (!rsrc1) {
        return kStageRefused;
    }
    StageRunWriter run{cmd, kLsShaderRun};
    run.Sh(Reg::SPI_SHADER_PGM_LO_LS, {block->program_lo, 0});
    // RSRC2 alone first, then again with RSRC1.
    run.Sh(Reg::SPI_SHADER_PGM_RSRC2_LS, {block->rsrc2});
    // Carries the modified RSRC1 and the same RSRC2 as the packet before. The packets take 4 + 3 +
    // 4 = 11 dwords, and the NOP fills the 23.
    run.Sh(Reg::SPI_SHADER_PGM_RSRC1_LS, {*rsrc1, block->rsrc2});
    run.Close();
    return 0;
}

int32_t sceGnmSetPsShader(uint32_t* cmd, uint32_t size, const PsRegisterBlock* block) {
    LOG_TRACE(kStageLogClass, "called");
    // With false, a null block leaves CB_SHADER_MASK as it was.
    return WritePsShader(__func__, cmd, size, block, ContextWrites::Set, false);
}

int32_t sceGnmSetPsShader350(uint32_t* cmd, uint32_t size, const PsRegisterBlock* block) {
    LOG_TRACE(kStageLogClass, "called");
    // The flag matters only for a null block; with a real one this export writes the same run as
    // sceGnmSetPsShader.
    return WritePsShader(__func__, cmd, size, block, ContextWrites::Set, true);
}

int32_t sceGnmSetVsShader(uint32_t* cmd, uint32_t size, const VsRegisterBlock* block,
                          uint32_t modifier) {
    LOG_TRACE(kStageLogClass, "called");
    return WriteVsShader(__func__, cmd, size, block, modifier, ContextWrites::Set);
}

int32_t sceGnmUpdateGsShader(uint32_t* cmd, uint32_t size, const GsRegisterBlock* block) {
    LOG_TRACE(kStageLogClass, "called");
    // Update affects the context packets alone: the program address and the RSRC words are still
    // written as real SH registers.
    return WriteGsShader(__func__, cmd, size, block, ContextWrites::Update);
}

int32_t sceGnmUpdateHsShader(uint32_t* cmd, uint32_t size, const HsRegisterBlock* block,
                             uint32_t ls_hs_config) {
    LOG_TRACE(kStageLogClass, "called");
    // Since `ls_hs_config` goes to a context register, this form carries it in a NOP and the
    // register does not change.
    return WriteHsShader(__func__, cmd, size, block, ls_hs_config, ContextWrites::Update);
}

int32_t sceGnmUpdatePsShader(uint32_t* cmd, uint32_t size, const PsRegisterBlock* block) {
    LOG_TRACE(kStageLogClass, "called");
    return WritePsShader(__func__, cmd, size, block, ContextWrites::Update, false);
}

int32_t sceGnmUpdatePsShader350(uint32_t* cmd, uint32_t size, const PsRegisterBlock* block) {
    LOG_TRACE(kStageLogClass, "called");
    return WritePsShader(__func__, cmd, size, block, ContextWrites::Update, true);
}

int32_t sceGnmUpdateVsShader(uint32_t* cmd, uint32_t size, const VsRegisterBlock* block,
                             uint32_t modifier) {
    LOG_TRACE(kStageLogClass, "called");
    // The modifier keeps its effect in the update form, because RSRC1 is an SH register.
    return WriteVsShader(__func__, cmd, size, block, modifier, ContextWrites::Update);
}

} // namespace Libraries::GnmDriver
