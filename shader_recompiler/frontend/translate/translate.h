#pragma once
// The translator of one program: decoded GCN instructions to IR that reads and writes the
// GCN registers directly, one control-flow-graph block at a time. Every instruction family is
// a method; the operand readers and writers below are the only way families touch operands.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/frontend/instruction.h"
#include "shader_recompiler/frontend/translate/translate_stop.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/attribute.h"
#include "shader_recompiler/ir/condition.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader {

// How a 16-bit half or a packed pair is read and written: zero-extended, sign-extended or as a
// float widened to 32 bits.
enum class HalfView : uint32_t {
    Unsigned = 0,
    Signed = 1,
    Float = 2,
};

// The condition a vector compare tests; NE of the integer opcode names is LG, U is unordered.
enum class CompareCondition : uint32_t {
    F = 0,
    EQ = 1,
    LG = 2,
    GT = 3,
    GE = 4,
    LT = 5,
    LE = 6,
    TRU = 7,
    U = 8,
};

class Translator {
public:
    using U64F64 = IR::TypedValue<IR::Type::U64 | IR::Type::F64>;

    Translator(Info& info, const RuntimeInfo& runtime_info, const Profile& profile);

    // Translates one control-flow-graph block into `block`; an empty instruction list leaves
    // the block untouched.
    void Translate(IR::Block* block, uint32_t start_pc, IR::Condition condition,
                   std::span<const GcnInstruction> instructions);
    void TranslateInstruction(const GcnInstruction& inst);
    // Writes the stage's hardware inputs into their registers at the start of `block`.
    void EmitPrologue(IR::Block* block);

    // Logs an instruction this translator cannot handle and marks the translation as failed;
    // nothing is emitted for it and translation goes on.
    void LogMissingOpcode(const GcnInstruction& inst);
    // The same for a known opcode in a form (`form` names it) that is not translated.
    void LogUntranslatedForm(const GcnInstruction& inst, std::string_view form);
    uint32_t GetScratchVgpr(uint32_t key);

    // Operand readers. GetSrc and GetSrc64 take IR::U32/IR::F32 and IR::U64/IR::F64 as the view.
    template <typename T = IR::U32>
    T GetSrc(const GcnOperand& operand);
    // A 16-bit source, widened to 32 bits (U32 in the integer views, F32 in the float view).
    IR::U32F32 GetSrc16(const GcnOperand& operand, HalfView view);
    template <typename T = IR::U64>
    T GetSrc64(const GcnOperand& operand);
    // The two words of a 64-bit register operand (SGPR/VGPR pair, VCC), empty for other kinds.
    IR::Value GetRegisterPair(const GcnOperand& operand);
    // The low and the high half of a packed 16-bit source.
    std::pair<IR::U32F32, IR::U32F32> GetSrcPk(const GcnOperand& operand, HalfView view);
    IR::F32 GetSrcMix(const GcnOperand& operand);

    // Operand writers.
    void SetDst(const GcnOperand& operand, const IR::U32F32& value);
    void SetDst16(const GcnOperand& operand, const IR::U32F32& value, bool is_signed);
    void SetDst64(const GcnOperand& operand, const U64F64& value);
    void SetDstPk(const GcnOperand& operand, const IR::U32F32& low, const IR::U32F32& high,
                  HalfView view);

    // Instruction families.
    void EmitScalarAlu(const GcnInstruction& inst);
    void EmitScalarMemory(const GcnInstruction& inst);
    void EmitFlowControl(const GcnInstruction& inst);
    void EmitVectorAlu(const GcnInstruction& inst);
    void EmitVectorMemory(const GcnInstruction& inst);
    void EmitDataShare(const GcnInstruction& inst);
    void EmitVectorInterpolation(const GcnInstruction& inst);
    void EmitExport(const GcnInstruction& inst);
    // The fetch-shader call of a vertex-like stage.
    void EmitFetch(const GcnInstruction& inst);

    // Scalar flow.
    void S_GETPC_B64(const GcnInstruction& inst);
    void S_SENDMSG(const GcnInstruction& inst);

    // Scalar ALU.
    void S_ADD_U32(const GcnInstruction& inst);
    void S_SUB_U32(const GcnInstruction& inst);
    void S_ADD_I32(const GcnInstruction& inst);
    void S_SUB_I32(const GcnInstruction& inst);
    void S_ADDC_U32(const GcnInstruction& inst);
    void S_SUBB_U32(const GcnInstruction& inst);
    void S_MIN_U32(bool is_signed, const GcnInstruction& inst);
    void S_MAX_U32(bool is_signed, const GcnInstruction& inst);
    void S_CSELECT_B32(const GcnInstruction& inst);
    void S_CSELECT_B64(const GcnInstruction& inst);
    // The 32-bit logical forms: op 0 and, 1 or, 2 xor; negate_src1 complements S1 first,
    // negate_result the result.
    void S_LOGIC_B32(int op, bool negate_src1, bool negate_result, const GcnInstruction& inst);
    void S_LOGIC_B64(int op, bool negate_src1, bool negate_result, const GcnInstruction& inst);
    void S_LSHL_B32(const GcnInstruction& inst);
    void S_LSHR_B32(const GcnInstruction& inst);
    void S_ASHR_I32(const GcnInstruction& inst);
    void S_LSHL_B64(const GcnInstruction& inst);
    void S_ASHR_I64(const GcnInstruction& inst);
    void S_BFM_B32(const GcnInstruction& inst);
    void S_MUL_I32(const GcnInstruction& inst);
    void S_BFE(bool is_signed, const GcnInstruction& inst);
    void S_ABSDIFF_I32(const GcnInstruction& inst);
    void S_MOV(const GcnInstruction& inst);
    void S_MOV_B64(const GcnInstruction& inst);
    void S_NOT_B32(const GcnInstruction& inst);
    void S_NOT_B64(const GcnInstruction& inst);
    void S_BREV_B32(const GcnInstruction& inst);
    void S_BCNT1_I32_B32(const GcnInstruction& inst);
    void S_BCNT1_I32_B64(const GcnInstruction& inst);
    void S_FF1_I32_B32(const GcnInstruction& inst);
    void S_FF1_I32_B64(const GcnInstruction& inst);
    void S_FLBIT_I32_B32(const GcnInstruction& inst);
    void S_FLBIT_I32_B64(const GcnInstruction& inst);
    void S_BITSET_B32(uint32_t bit, const GcnInstruction& inst);
    void S_BITSET_B64(uint64_t bit, const GcnInstruction& inst);
    void S_SAVEEXEC_B64(bool orn2, const GcnInstruction& inst);
    void S_ABS_I32(const GcnInstruction& inst);
    void S_MOVK(const GcnInstruction& inst);
    void S_CMOVK(const GcnInstruction& inst);
    void S_CMPK(int condition, bool is_signed, const GcnInstruction& inst);
    void S_ADDK_I32(const GcnInstruction& inst);
    void S_MULK_I32(const GcnInstruction& inst);
    void S_CMP(int condition, bool is_signed, const GcnInstruction& inst);
    void S_BITCMP(bool compare_one, bool is_64, const GcnInstruction& inst);

    // Vector ALU: moves.
    void V_MOV_B32(const GcnInstruction& inst);
    void V_CNDMASK_B32(const GcnInstruction& inst);
    void V_MOVRELD_B32(const GcnInstruction& inst);
    void V_MOVRELS_B32(const GcnInstruction& inst);
    void V_MOVRELSD_B32(const GcnInstruction& inst);
    // Relative VGPR access, unrolled over the VGPRs from `base` to the shader's VGPR count.
    void MovRelWrite(uint32_t base, const IR::U32& value, const IR::U32& index);
    IR::U32 MovRelRead(uint32_t base, const IR::U32& index);
    // False (with the translation marked failed) when S0 names no VGPR to count from.
    bool IsMovRelBase(const GcnInstruction& inst);

    // Vector ALU: 32-bit float arithmetic. `legacy` picks the forms whose zero factor wins.
    void V_ADD_F32(const GcnInstruction& inst);
    void V_SUB_F32(bool reverse, const GcnInstruction& inst);
    void V_MUL_F32(bool legacy, const GcnInstruction& inst);
    void V_MAC_F32(bool legacy, const GcnInstruction& inst);
    void V_MAD_F32(bool legacy, const GcnInstruction& inst);
    void V_MADMK_F32(const GcnInstruction& inst);
    void V_FMA_F32(const GcnInstruction& inst);
    void V_MIN_F32(bool legacy, const GcnInstruction& inst);
    void V_MAX_F32(bool legacy, const GcnInstruction& inst);
    // op 0 minimum, 1 maximum, 2 median.
    void V_MINMAX3_F32(int op, const GcnInstruction& inst);
    void V_LDEXP_F32(const GcnInstruction& inst);
    void V_RCP_LEGACY_F32(const GcnInstruction& inst);
    IR::F32 MulLegacy(const IR::F32& a, const IR::F32& b);

    // Vector ALU: cube-map coordinates.
    void V_CUBEID_F32(const GcnInstruction& inst);
    void V_CUBESC_F32(const GcnInstruction& inst);
    void V_CUBETC_F32(const GcnInstruction& inst);
    void V_CUBEMA_F32(const GcnInstruction& inst);
    IR::F32 SelectCubeResult(const IR::F32& x, const IR::F32& y, const IR::F32& z,
                             const IR::F32& rx, const IR::F32& ry, const IR::F32& rz);

    // Vector ALU: conversions.
    void V_CVT_RPI_I32_F32(const GcnInstruction& inst);
    void V_CVT_F16_F32(const GcnInstruction& inst);
    void V_CVT_F32_F16(const GcnInstruction& inst);
    void V_CVT_OFF_F32_I4(const GcnInstruction& inst);
    void V_CVT_F32_UBYTE(uint32_t byte, const GcnInstruction& inst);
    void V_CVT_PK_U8_F32(const GcnInstruction& inst);

    // Vector ALU: integer, bit, carry and compare rows; false when the opcode is none of them.
    bool EmitVectorInteger(const GcnInstruction& inst);
    void V_CMP_F32(CompareCondition condition, bool ordered, bool writes_exec,
                   const GcnInstruction& inst);
    void V_CMP_F64(CompareCondition condition, bool ordered, bool writes_exec,
                   const GcnInstruction& inst);
    void V_CMP_U32(CompareCondition condition, bool is_signed, bool writes_exec,
                   const GcnInstruction& inst);
    void V_CMP_U64(CompareCondition condition, bool is_signed, bool writes_exec,
                   const GcnInstruction& inst);
    void V_CMP_CLASS_F32(const GcnInstruction& inst);
    IR::U1 FloatCompare(CompareCondition condition, bool ordered, const IR::F32F64& a,
                        const IR::F32F64& b);
    IR::U1 IntegerCompare(CompareCondition condition, bool is_signed, const IR::U32U64& a,
                          const IR::U32U64& b);
    void WriteCompareResult(bool writes_exec, const IR::U1& result, const GcnInstruction& inst);
    // The per-lane carry: to SDST in the VOP3b form, to VCC otherwise; read from S2 or VCC.
    void SetCarryOut(const IR::U1& flag, const GcnInstruction& inst);
    IR::U32 GetCarryIn(const GcnInstruction& inst);
    void V_ADD_I32(const GcnInstruction& inst);
    void V_SUB_I32(bool reverse, const GcnInstruction& inst);
    void V_ADDC_U32(const GcnInstruction& inst);
    void V_SUBB_U32(bool reverse, const GcnInstruction& inst);
    void V_MAD_U64_U32(const GcnInstruction& inst);
    void V_SAD_U32(const GcnInstruction& inst);
    void V_BFE(bool is_signed, const GcnInstruction& inst);
    void V_FFBH(bool is_signed, const GcnInstruction& inst);
    void V_ALIGN(bool bytes, const GcnInstruction& inst);

    // Vector ALU: 16-bit, packed and mixed-precision rows; false when the opcode is none.
    bool EmitVectorHalf(const GcnInstruction& inst);
    // Vector ALU: the lane rows (read-first, read and write lane); false when the opcode is none.
    bool EmitVectorLane(const GcnInstruction& inst);
    void V_PK(const GcnInstruction& inst);
    void V_MAD_MIX(const GcnInstruction& inst);

    // Buffer memory. `typed` picks the FORMAT forms; an atomic's operation is its row index.
    void BUFFER_LOAD(uint32_t num_dwords, bool typed, const GcnInstruction& inst);
    void BUFFER_LOAD_NARROW(uint32_t bits, bool is_signed, const GcnInstruction& inst);
    void BUFFER_STORE(uint32_t num_dwords, bool typed, const GcnInstruction& inst);
    void BUFFER_STORE_NARROW(uint32_t bits, const GcnInstruction& inst);
    void BUFFER_ATOMIC(uint32_t op_index, const GcnInstruction& inst);
    void BUFFER_ATOMIC_X2(bool is_max, bool is_signed, const GcnInstruction& inst);
    // Image memory (MIMG); false when the instruction is not an image one.
    bool EmitVectorImage(const GcnInstruction& inst);

    // Exports and interpolation.
    void ExportRenderTarget(const GcnInstruction& inst);
    void ExportDepth(const GcnInstruction& inst);
    void V_INTERP_P1_F32(const GcnInstruction& inst);
    void V_INTERP_P2_F32(const GcnInstruction& inst);
    void V_INTERP_MOV_F32(const GcnInstruction& inst);

    // Scalar memory.
    void S_LOAD_DWORD(uint32_t num_dwords, const GcnInstruction& inst);
    void S_BUFFER_LOAD_DWORD(uint32_t num_dwords, const GcnInstruction& inst);
    void S_MEMTIME(const GcnInstruction& inst);

    // Register codes 0-127 as the SMRD fields carry them (SGPRs, VCC, M0, EXEC halves): true
    // when the IR has a register for the code.
    static bool IsScalarCodeMapped(uint32_t code);
    IR::U32 GetScalarCode(uint32_t code);
    void SetScalarCode(uint32_t code, const IR::U32& value);

    IR::IREmitter ir;
    Info& info;
    const RuntimeInfo& runtime_info;
    const Profile& profile;
    uint32_t next_vgpr_num = 0;
    std::unordered_map<uint32_t, uint32_t> vgpr_map;
    std::array<IR::Attribute, 16> vgpr_to_interp{};
    // The parsed fetch shader of a vertex-like stage that calls one (read by the prologue).
    std::optional<ParsedFetchShader> fetch_shader;
    uint32_t pc = 0;
    // Byte offset of the instruction being translated (the stops name it).
    uint32_t inst_pc = 0;

private:
    IR::U1 SignedAddOverflow(const IR::U32& a, const IR::U32& b, const IR::U32& result,
                             bool is_sub);
    IR::U32 Clamp32Modifiers(IR::U32 value, const GcnOperand& operand);
    IR::F32 OutputModifiers(IR::F32 value, const GcnOperand& operand);
};

} // namespace Shader
