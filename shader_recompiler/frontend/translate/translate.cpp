/*
 * Turns decoded GCN instructions into IR, one block at a time, and sets up the registers a shader
 * stage starts with. Translate walks a block's instructions and hands them by category to the Emit
 * methods, which read operands through the GetSrc family and write results through the SetDst
 * family. Both families apply the operand's modifiers, so callers work with plain values. The
 * emitter, the program counter and the scratch register map are shared state, and Translate and
 * EmitPrologue each point the emitter at their block before emitting. Unsupported input either
 * stops at an assertion or sets info.translation_failed.
 */
#include "shader_recompiler/frontend/translate/translate.h"

#include <bit>
#include <cmath>
#include "common/assert.h"
#include "common/gpu_log.h"
#include "shader_recompiler/frontend/format.h"
#include "video_core/amdgpu/pixel_format.h"

namespace Shader {

namespace {

using Kind = GcnOperandKind;
using AmdGpu::NumberFormat;

constexpr std::string_view kLogClass = "Render.Recompiler";

// The F32 bit patterns of inline float codes 240-248.
constexpr std::array<uint32_t, 9> kInlineFloatBits{0x3F000000u, 0xBF000000u, 0x3F800000u,
                                                   0xBF800000u, 0x40000000u, 0xC0000000u,
                                                   0x40800000u, 0xC0800000u, 0x3E22F983u};
// There is no entry for code 248, so the 64-bit readers must rule out FloatInvTwoPi before they
// index this table; index 8 would lie past its end.
constexpr std::array<double, 8> kInlineDoubles{0.5, -0.5, 1.0, -1.0, 2.0, -2.0, 4.0, -4.0};

bool IsInlineInteger(Kind kind) {
    return kind == Kind::IntZero || kind == Kind::IntPositive || kind == Kind::IntNegative;
}

bool IsInlineFloat(Kind kind) {
    // The range test relies on these kinds being numbered consecutively. The table lookups also
    // rely on the numbers starting at 240, since they subtract that to get an index.
    return kind >= Kind::FloatHalf && kind <= Kind::FloatInvTwoPi;
}

// Codes above 128 count up and codes above 192 count down: 129 gives 1, 192 gives 64, 193 gives -1
// and 208 gives -16. The kind must agree with the code, because the kind alone picks the formula.
int32_t InlineInteger(const GcnOperand& operand) {
    switch (operand.kind) {
    case Kind::IntPositive:
        return static_cast<int32_t>(operand.code) - 128;
    case Kind::IntNegative:
        return 192 - static_cast<int32_t>(operand.code);
    default:
        return 0;
    }
}

// The 32-bit pattern of an inline constant or literal (the same in both 32-bit views).
uint32_t ConstantBits(const GcnOperand& operand) {
    if (IsInlineInteger(operand.kind)) {
        // Negative values keep their two's complement pattern, so -1 becomes 0xFFFFFFFF.
        return static_cast<uint32_t>(InlineInteger(operand));
    }
    if (IsInlineFloat(operand.kind)) {
        return kInlineFloatBits[static_cast<uint32_t>(operand.kind) - 240];
    }
    return operand.code; // literal
}

bool IsConstant(Kind kind) {
    return IsInlineInteger(kind) || IsInlineFloat(kind) || kind == Kind::Literal;
}

IR::ScalarReg Sgpr(uint32_t code) {
    return IR::ScalarReg{code};
}
IR::VectorReg Vgpr(uint32_t code) {
    return IR::VectorReg{code};
}

// One 32-bit half of the lane mask (0 low, 1 high).
IR::U32 ExecHalf(IR::IREmitter& ir, uint32_t half) {
    // The per-lane EXEC flag is gathered into a 64-bit mask before it is split, so lane 40 shows
    // up as bit 8 of the high half.
    return IR::U32{ir.CompositeExtract(ir.UnpackUint2x32(ir.Ballot(ir.GetExec())), half)};
}

// Being noreturn lets the operand switches end in this call without giving their result a value on
// that path.
[[noreturn]] void UnexpectedOperand(const GcnOperand& operand) {
    UNREACHABLE_MSG("Unexpected operand: {}", static_cast<uint32_t>(operand.kind));
}

// The input-address packing of the fragment barycentrics: bits 0-6 and their VGPR counts.
struct BaryInput {
    IR::Attribute attribute;
    uint32_t num_vgprs;
};
// The position in this table is the bit number in the input address mask. The constructor and
// EmitPrologue both index it that way, so reordering the entries would break the link between
// registers and attributes in both places.
constexpr std::array<BaryInput, 7> kBaryInputs{{
    {IR::Attribute::BaryCoordSmoothSample, 2},
    {IR::Attribute::BaryCoordSmooth, 2},
    {IR::Attribute::BaryCoordSmoothCentroid, 2},
    {IR::Attribute::BaryCoordPullModel, 3},
    {IR::Attribute::BaryCoordNoPerspSample, 2},
    {IR::Attribute::BaryCoordNoPersp, 2},
    {IR::Attribute::BaryCoordNoPerspCentroid, 2},
}};

} // namespace

Translator::Translator(Info& info_, const RuntimeInfo& runtime_info_, const Profile& profile_)
    : info{info_}, runtime_info{runtime_info_}, profile{profile_} {
    // Scratch registers start right after the VGPRs the program declares, so they do not collide
    // with the program's own.
    next_vgpr_num = runtime_info.program_resources.num_vgprs();
    vgpr_map.max_load_factor(1.0f);
    if (runtime_info.hw_stage == HwStage::Pixel) {
        const uint32_t addr = runtime_info.fs_info.input_addr;
        // Entries are numbered as EmitPrologue numbers the VGPRs, with disabled inputs taking no
        // slot. An address mask of 0x5 has bits 0 and 2 set, so entries 0-1 map to the smooth
        // sample input and entries 2-3 to the smooth centroid one.
        uint32_t entry = 0;
        for (uint32_t bit = 0; bit < kBaryInputs.size(); ++bit) {
            if ((addr >> bit) & 1) {
                for (uint32_t i = 0; i < kBaryInputs[bit].num_vgprs; ++i) {
                    vgpr_to_interp[entry++] = kBaryInputs[bit].attribute;
                }
            }
        }
    }
}

void Translator::Translate(IR::Block* block, uint32_t start_pc, IR::Condition condition,
                           std::span<const GcnInstruction> instructions) {
    // An empty block returns before the condition is looked at, so it gets no condition value from
    // here.
    if (instructions.empty()) {
        return;
    }
    ir = IR::IREmitter{*block, block->begin()};
    pc = start_pc;
    for (const GcnInstruction& inst : instructions) {
        // The two counters differ while an instruction is translated: with a start of 0x100 and a
        // length of 4, inst_pc is 0x100 and pc is already 0x104. S_GETPC_B64 depends on pc being
        // the later one.
        inst_pc = pc;
        pc += inst.length;
        // This call is how a vertex program enters its fetch shader, so EmitFetch handles it in
        // place instead of the category dispatch. The stages asserted below are the ones that can
        // run a vertex program.
        if (inst.opcode == GcnOpcode::S_SWAPPC_B64) {
            // TranslateInstruction opens this scope for the other instructions; this branch
            // bypasses it and has to open its own.
            const TranslatingScope scope{inst, inst_pc};
            const HwStage stage = info.hw_stage;
            ASSERT(stage == HwStage::Vertex || stage == HwStage::Export ||
                   stage == HwStage::Local);
            EmitFetch(inst);
        } else {
            TranslateInstruction(inst);
        }
    }
    // The test relies on enum order: values below Scc0 need no run-time condition. It runs after
    // the loop so that the condition reflects the registers as the last instruction left them.
    if (static_cast<uint32_t>(condition) >= static_cast<uint32_t>(IR::Condition::Scc0)) {
        block->SetCond(ir.ConditionRef(ir.Condition(condition)));
    }
}

void Translator::TranslateInstruction(const GcnInstruction& inst) {
    const TranslatingScope scope{inst, inst_pc};
    switch (inst.category) {
    case GcnCategory::ScalarALU:
        return EmitScalarAlu(inst);
    case GcnCategory::ScalarMemory:
        return EmitScalarMemory(inst);
    case GcnCategory::VectorALU:
        return EmitVectorAlu(inst);
    case GcnCategory::VectorMemory:
        return EmitVectorMemory(inst);
    case GcnCategory::FlowControl:
        return EmitFlowControl(inst);
    case GcnCategory::DataShare:
        return EmitDataShare(inst);
    case GcnCategory::VectorInterpolation:
        return EmitVectorInterpolation(inst);
    case GcnCategory::Export:
        return EmitExport(inst);
    // Debug and profile instructions produce no IR.
    case GcnCategory::DebugProfile:
        return;
    default:
        UNREACHABLE();
    }
}

// Logging does not stop the walk: later instructions are still translated, and the flag is what
// tells the caller that the result is incomplete.
void Translator::LogMissingOpcode(const GcnInstruction& inst) {
    LOG_ERROR(kLogClass, "Unknown opcode {} ({}, category = {})", GetOpcodeName(inst.opcode),
              static_cast<uint32_t>(inst.opcode), GetCategoryName(inst.category));
    info.translation_failed = true;
}

void Translator::LogUntranslatedForm(const GcnInstruction& inst, std::string_view form) {
    LOG_ERROR(kLogClass, "{} ({}) with {} is not translated{}", GetOpcodeName(inst.opcode),
              static_cast<uint32_t>(inst.opcode), form, TranslatingSuffix());
    info.translation_failed = true;
}

// The same key gets the same register for the lifetime of the translator, and registers are not
// handed back. In a program with 24 VGPRs the first key gets v24, the second v25, and a later
// request for the first key returns v24 again.
uint32_t Translator::GetScratchVgpr(uint32_t key) {
    const auto it = vgpr_map.find(key);
    if (it != vgpr_map.end()) {
        return it->second;
    }
    // A VGPR number has to fit in eight bits, so v255 is the last one that can be handed out.
    ASSERT_MSG(next_vgpr_num < 256, "Out of VGPRs");
    const uint32_t vgpr = next_vgpr_num++;
    vgpr_map.emplace(key, vgpr);
    return vgpr;
}

// ---- Operand readers ----

IR::U32 Translator::Clamp32Modifiers(IR::U32 value, const GcnOperand& operand) {
    // Clearing the sign comes before flipping it, so both modifiers together give the negated
    // magnitude: 0xBF800000 becomes 0x3F800000 and then 0xBF800000 again. In the other order abs
    // would undo neg.
    if (operand.abs) {
        value = IR::U32{ir.BitwiseAnd(value, ir.Imm32(0x7FFFFFFFu))};
    }
    if (operand.neg) {
        value = IR::U32{ir.BitwiseXor(value, ir.Imm32(0x80000000u))};
    }
    return value;
}

// Reads an operand as raw 32-bit data. The modifiers act on bit 31 whatever the operand holds,
// including constants, so neg on the integer 1 gives 0x80000001 and not -1.
template <>
IR::U32 Translator::GetSrc<IR::U32>(const GcnOperand& operand) {
    IR::U32 value;
    switch (operand.kind) {
    case Kind::ScalarGpr:
        value = ir.GetScalarReg(Sgpr(operand.code));
        break;
    case Kind::VectorGpr:
        value = ir.GetVectorReg(Vgpr(operand.code));
        break;
    case Kind::VccLo:
        value = ir.GetVccLo();
        break;
    case Kind::VccHi:
        value = ir.GetVccHi();
        break;
    case Kind::M0:
        value = ir.GetM0();
        break;
    case Kind::ExecLo:
    case Kind::ExecHi:
        value = ExecHalf(ir, operand.kind == Kind::ExecLo ? 0 : 1);
        break;
    case Kind::Scc:
        // SCC is a flag in the IR, so it is widened to the 1 or 0 that an instruction sees as a
        // number.
        value = IR::U32{ir.Select(ir.GetScc(), ir.Imm32(1u), ir.Imm32(0u))};
        break;
    case Kind::Sdwa:
        UNREACHABLE_MSG("unhandled SDWA");
    case Kind::Dpp:
        UNREACHABLE_MSG("unhandled DPP");
    default:
        if (!IsConstant(operand.kind)) {
            UnexpectedOperand(operand);
        }
        value = ir.Imm32(ConstantBits(operand));
        break;
    }
    return Clamp32Modifiers(value, operand);
}

// Reads an operand as a 32-bit float. Registers that the IR keeps as integers are reinterpreted
// bit for bit, and the modifiers are float operations here, unlike the bit masks of the U32
// reader.
template <>
IR::F32 Translator::GetSrc<IR::F32>(const GcnOperand& operand) {
    IR::F32 value;
    switch (operand.kind) {
    case Kind::ScalarGpr:
        value = ir.GetScalarReg<IR::F32>(Sgpr(operand.code));
        break;
    case Kind::VectorGpr:
        value = ir.GetVectorReg<IR::F32>(Vgpr(operand.code));
        break;
    case Kind::VccLo:
        value = ir.BitCastF32U32(ir.GetVccLo());
        break;
    case Kind::VccHi:
        value = ir.BitCastF32U32(ir.GetVccHi());
        break;
    case Kind::M0:
        value = ir.BitCastF32U32(ir.GetM0());
        break;
    case Kind::ExecLo:
    case Kind::ExecHi:
        value = ir.BitCastF32U32(ExecHalf(ir, operand.kind == Kind::ExecLo ? 0 : 1));
        break;
    case Kind::Scc:
        UNREACHABLE();
    case Kind::Sdwa:
        UNREACHABLE_MSG("unhandled SDWA");
    case Kind::Dpp:
        UNREACHABLE_MSG("unhandled DPP");
    default:
        if (!IsConstant(operand.kind)) {
            UnexpectedOperand(operand);
        }
        // Inline integers are reinterpreted and not converted: code 129 gives the pattern
        // 0x00000001, a tiny denormal, and not 1.0.
        value = ir.Imm32(std::bit_cast<float>(ConstantBits(operand)));
        break;
    }
    return IR::F32{ir.FPAbsNeg(value, operand.abs, operand.neg)};
}

// Reads one 16-bit half of an operand and widens it to 32 bits, with op_sel choosing the high
// half. The view decides the result type: F32 for Float, otherwise U32 with zero or sign
// extension. SetDst16 is the counterpart that narrows a result again.
IR::U32F32 Translator::GetSrc16(const GcnOperand& operand, HalfView view) {
    const bool is_float = view == HalfView::Float;
    const uint32_t half = operand.op_sel ? 1 : 0;
    if (operand.kind == Kind::Sdwa || operand.kind == Kind::Dpp) {
        // Reading the marker as 0 would compile wrong values and report success: the
        // operand fails the translation like an instruction that cannot be translated.
        LOG_ERROR(kLogClass, "{}", operand.kind == Kind::Sdwa ? "unhandled SDWA" : "unhandled DPP");
        info.translation_failed = true;
        return is_float ? IR::U32F32{ir.Imm32(0.0f)} : IR::U32F32{ir.Imm32(0u)};
    }
    // Constants take no part in the half selection. Inline floats are stored as 32-bit patterns,
    // so 1.0 is already the widened 0x3F800000 and needs no unpacking.
    if (IsConstant(operand.kind)) {
        const uint32_t bits = ConstantBits(operand);
        if (is_float) {
            return IR::U32F32{ir.FPAbsNeg(ir.Imm32(std::bit_cast<float>(bits)), operand.abs,
                                          operand.neg)};
        }
        return Clamp32Modifiers(ir.Imm32(bits), operand);
    }
    IR::U32 reg;
    switch (operand.kind) {
    case Kind::ScalarGpr:
        reg = is_float ? ir.BitCastU32F32(ir.GetScalarReg<IR::F32>(Sgpr(operand.code)))
                       : ir.GetScalarReg(Sgpr(operand.code));
        break;
    case Kind::VectorGpr:
        reg = is_float ? ir.BitCastU32F32(ir.GetVectorReg<IR::F32>(Vgpr(operand.code)))
                       : ir.GetVectorReg(Vgpr(operand.code));
        break;
    case Kind::VccLo:
        reg = ir.GetVccLo();
        break;
    default:
        UnexpectedOperand(operand);
    }
    if (is_float) {
        const IR::F32 value{ir.CompositeExtract(ir.Unpack2x16(NumberFormat::Float, reg), half)};
        return IR::U32F32{ir.FPAbsNeg(value, operand.abs, operand.neg)};
    }
    // The unpacked integer half arrives typed as F32 although it holds integer bits, hence the bit
    // cast. For register 0xFFFE1234 with op_sel set, the half is 0xFFFE, which the extract turns
    // into -2 when signed and 65534 when unsigned.
    const IR::F32 element{ir.CompositeExtract(ir.Unpack2x16(NumberFormat::Uint, reg), half)};
    const IR::U32 value = ir.BitFieldExtract(ir.BitCastU32F32(element), ir.Imm32(0u),
                                             ir.Imm32(16u), view == HalfView::Signed);
    return Clamp32Modifiers(value, operand);
}

// Reads two consecutive registers as a low and a high word. An empty result is no error but means
// that the operand is not such a pair; the 64-bit readers test for it and then try EXEC and the
// constants.
IR::Value Translator::GetRegisterPair(const GcnOperand& operand) {
    IR::U32 lo;
    IR::U32 hi;
    switch (operand.kind) {
    case Kind::ScalarGpr:
        lo = ir.GetScalarReg(Sgpr(operand.code));
        hi = ir.GetScalarReg(Sgpr(operand.code) + 1);
        break;
    case Kind::VectorGpr:
        lo = ir.GetVectorReg(Vgpr(operand.code));
        hi = ir.GetVectorReg(Vgpr(operand.code) + 1);
        break;
    case Kind::VccLo:
        lo = ir.GetVccLo();
        hi = ir.GetVccHi();
        break;
    default:
        return {};
    }
    return ir.CompositeConstruct(lo, hi);
}

// Reads 64 bits of integer or mask data. EXEC is built directly from the lane flags, which is why
// GetRegisterPair leaves it out.
template <>
IR::U64 Translator::GetSrc64<IR::U64>(const GcnOperand& operand) {
    IR::U64 value;
    if (const IR::Value words = GetRegisterPair(operand); !words.IsEmpty()) {
        value = ir.PackUint2x32(words);
    } else if (operand.kind == Kind::ExecLo) {
        value = ir.Ballot(ir.GetExec());
    } else if (IsInlineInteger(operand.kind)) {
        // The value is sign-extended, so an inline -1 fills all 64 bits.
        value = ir.Imm64(static_cast<int64_t>(InlineInteger(operand)));
    } else if (IsInlineFloat(operand.kind) && operand.kind != Kind::FloatInvTwoPi) {
        value = ir.Imm64(
            std::bit_cast<uint64_t>(kInlineDoubles[static_cast<uint32_t>(operand.kind) - 240]));
    } else if (operand.kind == Kind::Literal) {
        // A literal has only 32 bits and is zero-extended here: 0x80000000 stays positive. The F64
        // reader places the same literal in the high word instead.
        value = ir.Imm64(uint64_t{operand.code});
    } else {
        UnexpectedOperand(operand);
    }
    if (operand.abs || operand.neg) {
        // The sign bit lives in the high word: the 32-bit modifiers apply to it alone.
        const IR::Value words = ir.UnpackUint2x32(value);
        const IR::U32 hi = Clamp32Modifiers(IR::U32{ir.CompositeExtract(words, 1)}, operand);
        value = ir.PackUint2x32(ir.CompositeConstruct(ir.CompositeExtract(words, 0), hi));
    }
    return value;
}

// Reads a double from a register pair or a constant. Inline floats come from the table of doubles,
// because the 32-bit patterns would mean something else in this format.
template <>
IR::F64 Translator::GetSrc64<IR::F64>(const GcnOperand& operand) {
    IR::F64 value;
    if (const IR::Value words = GetRegisterPair(operand); !words.IsEmpty()) {
        value = ir.PackDouble2x32(words);
    } else if (operand.kind == Kind::ExecLo) {
        UNREACHABLE();
    } else if (IsInlineInteger(operand.kind)) {
        // As in the F32 reader, the integer's bits are taken over without conversion to a
        // floating-point number.
        value = ir.Imm64(std::bit_cast<double>(static_cast<int64_t>(InlineInteger(operand))));
    } else if (IsInlineFloat(operand.kind) && operand.kind != Kind::FloatInvTwoPi) {
        value = ir.Imm64(kInlineDoubles[static_cast<uint32_t>(operand.kind) - 240]);
    } else if (operand.kind == Kind::Literal) {
        // A literal supplies the high word and the low word is zero, so 0x3FF00000 becomes
        // 0x3FF0000000000000, which is 1.0.
        value = ir.Imm64(std::bit_cast<double>(uint64_t{operand.code} << 32));
    } else {
        UnexpectedOperand(operand);
    }
    return IR::F64{ir.FPAbsNeg(value, operand.abs, operand.neg)};
}

// Reads the two sources of a packed 16-bit operation. op_sel picks the register half that feeds
// the low result and op_sel_hi the one that feeds the high result, so 0x00020001 with op_sel clear
// and op_sel_hi set gives the pair 1 and 2. With both bits clear, the low half feeds both.
std::pair<IR::U32F32, IR::U32F32> Translator::GetSrcPk(const GcnOperand& operand,
                                                       HalfView view) {
    const bool is_float = view == HalfView::Float;
    IR::U32F32 lo, hi;
    if (IsConstant(operand.kind)) {
        const uint32_t bits = ConstantBits(operand);
        // A constant is treated as a value in the low half with nothing above it, so a select bit
        // that is set yields zero.
        const auto imm = [&](bool zero) -> IR::U32F32 {
            if (is_float) {
                return IR::U32F32{ir.Imm32(zero ? 0.0f : std::bit_cast<float>(bits))};
            }
            return IR::U32F32{ir.Imm32(zero ? 0u : bits)};
        };
        lo = imm(operand.op_sel);
        hi = imm(operand.op_sel_hi);
    } else {
        IR::U32 reg;
        switch (operand.kind) {
        case Kind::ScalarGpr:
            reg = ir.GetScalarReg(Sgpr(operand.code));
            break;
        case Kind::VectorGpr:
            reg = ir.GetVectorReg(Vgpr(operand.code));
            break;
        case Kind::VccLo:
            reg = ir.GetVccLo();
            break;
        default:
            UnexpectedOperand(operand);
        }
        const IR::Value halves =
            ir.Unpack2x16(is_float ? NumberFormat::Float : NumberFormat::Uint, reg);
        const auto element = [&](bool high) -> IR::U32F32 {
            const IR::F32 e{ir.CompositeExtract(halves, high ? 1 : 0)};
            if (is_float) {
                return IR::U32F32{e};
            }
            return IR::U32F32{ir.BitFieldExtract(ir.BitCastU32F32(e), ir.Imm32(0u),
                                                 ir.Imm32(16u), view == HalfView::Signed)};
        };
        lo = element(operand.op_sel);
        hi = element(operand.op_sel_hi);
    }
    // Each half has its own negate bit. Integer views negate arithmetically, unlike the sign-bit
    // flip that GetSrc16 applies to integers.
    const auto negate = [&](const IR::U32F32& v) -> IR::U32F32 {
        return is_float ? IR::U32F32{ir.FPNeg(IR::F32{v})} : IR::U32F32{ir.INeg(IR::U32{v})};
    };
    if (operand.neg) {
        lo = negate(lo);
    }
    if (operand.neg_hi) {
        hi = negate(hi);
    }
    return {lo, hi};
}

// Reads a source of a mixed-precision operation and returns it as F32. Here op_sel_hi chooses
// between a 16-bit and a 32-bit source, and op_sel picks the half in the 16-bit case: 0x3C000000
// with both bits set reads the half 0x3C00, which is 1.0.
IR::F32 Translator::GetSrcMix(const GcnOperand& operand) {
    IR::F32 value;
    switch (operand.kind) {
    case Kind::ScalarGpr:
    case Kind::VectorGpr:
    case Kind::VccLo: {
        const bool is_sgpr = operand.kind == Kind::ScalarGpr;
        if (operand.op_sel_hi) {
            const IR::U32 reg = operand.kind == Kind::VccLo ? ir.GetVccLo()
                                : is_sgpr ? ir.GetScalarReg(Sgpr(operand.code))
                                          : ir.GetVectorReg(Vgpr(operand.code));
            value = IR::F32{ir.CompositeExtract(ir.Unpack2x16(NumberFormat::Float, reg),
                                                operand.op_sel ? 1 : 0)};
        } else if (operand.kind == Kind::VccLo) {
            value = ir.BitCastF32U32(ir.GetVccLo());
        } else {
            value = is_sgpr ? ir.GetScalarReg<IR::F32>(Sgpr(operand.code))
                            : ir.GetVectorReg<IR::F32>(Vgpr(operand.code));
        }
        break;
    }
    case Kind::VccHi:
    case Kind::M0:
    case Kind::Scc:
        UNREACHABLE();
    default:
        if (!IsConstant(operand.kind)) {
            UnexpectedOperand(operand);
        }
        // Constants are taken as 32-bit floats whatever op_sel_hi says.
        value = ir.Imm32(std::bit_cast<float>(ConstantBits(operand)));
        break;
    }
    // neg_hi stands for abs in mixed-precision sources.
    return IR::F32{ir.FPAbsNeg(value, operand.neg_hi, operand.neg)};
}

// ---- Operand writers ----

IR::F32 Translator::OutputModifiers(IR::F32 value, const GcnOperand& operand) {
    // The multiplier is applied before the clamp: 0.75 with a multiplier of 2 becomes 1.5 and then
    // 1.0. A multiplier of zero means that none is set.
    if (operand.multiplier != 0.0f) { // a NaN counts as set
        value = IR::F32{ir.FPMul(value, ir.Imm32(operand.multiplier))};
    }
    if (operand.clamp) {
        // GCN's DX10_CLAMP mode decides whether a clamped NaN becomes 0, so the mode picks between
        // two operations instead of sharing one.
        value = runtime_info.program_resources.dx10_clamp()
                    ? IR::F32{ir.FPSaturate(value)}
                    : IR::F32{ir.FPClamp(value, ir.Imm32(0.0f), ir.Imm32(1.0f))};
    }
    return value;
}

// Writes a 32-bit result. The value's type decides what happens to it: floats pass through the
// output modifiers, while integers are stored as they are and the operand's clamp bit has no
// effect on them here.
void Translator::SetDst(const GcnOperand& operand, const IR::U32F32& value_) {
    IR::U32F32 value = value_;
    if (value.Type() == IR::Type::F32) {
        value = IR::U32F32{OutputModifiers(IR::F32{value}, operand)};
    }
    // The VCC and M0 setters are given integers, so a float result is reinterpreted first; the
    // general registers are passed either type.
    const auto bits = [&] {
        return value.Type() == IR::Type::F32 ? ir.BitCastU32F32(IR::F32{value}) : IR::U32{value};
    };
    switch (operand.kind) {
    case Kind::ScalarGpr:
        return ir.SetScalarReg(Sgpr(operand.code), value);
    case Kind::VectorGpr:
        return ir.SetVectorReg(Vgpr(operand.code), value);
    case Kind::VccLo:
        return ir.SetVccLo(bits());
    case Kind::VccHi:
        return ir.SetVccHi(bits());
    case Kind::M0:
        return ir.SetM0(bits());
    default:
        UNREACHABLE_MSG("Unknown field {}", static_cast<uint32_t>(operand.kind));
    }
}

// Writes a 16-bit result into one half of a register. Floats are modified at 32 bits and then
// narrowed to half precision, and integers are saturated only when clamp is set.
void Translator::SetDst16(const GcnOperand& operand, const IR::U32F32& value_, bool is_signed) {
    IR::U32 half;
    if (value_.Type() == IR::Type::F32) {
        const IR::F32 value = OutputModifiers(IR::F32{value_}, operand);
        half = IR::U32{ir.UConvert(32, ir.BitCastU16F16(IR::F16{ir.FPConvert(16, value)}))};
    } else if (value_.Type() == IR::Type::U32) {
        half = IR::U32{value_};
        if (operand.clamp) {
            // Saturation uses the range of the 16-bit type: a signed 40000 becomes 32767, and an
            // unsigned 70000 becomes 65535.
            half = is_signed ? ir.SClamp32(half, ir.Imm32(-32768), ir.Imm32(32767))
                             : ir.UMin32(half, ir.Imm32(0xFFFFu));
        }
    } else {
        UNREACHABLE();
    }
    // The register is read, patched and written back so that its other half survives. Inserting
    // 0x3C00 into 0xAAAABBBB with op_sel set gives 0x3C00BBBB. Only 16 bits are inserted, so the
    // sign bits above a negative half do not spill over.
    const IR::U32 offset = ir.Imm32(operand.op_sel ? 16u : 0u);
    switch (operand.kind) {
    case Kind::VectorGpr: {
        const IR::U32 old = ir.GetVectorReg(Vgpr(operand.code));
        ir.SetVectorReg(Vgpr(operand.code),
                        IR::U32{ir.BitFieldInsert(old, half, offset, ir.Imm32(16u))});
        break;
    }
    case Kind::ScalarGpr: {
        const IR::U32 old = ir.GetScalarReg(Sgpr(operand.code));
        ir.SetScalarReg(Sgpr(operand.code),
                        IR::U32{ir.BitFieldInsert(old, half, offset, ir.Imm32(16u))});
        break;
    }
    default:
        UnexpectedOperand(operand);
    }
}

// Writes a 64-bit result as two 32-bit words, after applying the output modifiers if it is a
// double. EXEC is the exception: it takes the undivided 64-bit value.
void Translator::SetDst64(const GcnOperand& operand, const U64F64& value_) {
    IR::Value value = value_;
    IR::Value words;
    if (value_.Type() == IR::Type::F64) {
        IR::F64 f{value_};
        if (operand.multiplier != 0.0f) {
            f = IR::F64{ir.FPMul(f, ir.Imm64(static_cast<double>(operand.multiplier)))};
        }
        if (operand.clamp) {
            f = runtime_info.program_resources.dx10_clamp()
                    ? IR::F64{ir.FPSaturate(f)}
                    : IR::F64{ir.FPClamp(f, ir.Imm64(0.0), ir.Imm64(1.0))};
        }
        value = f;
        // The words are split from the modified double, so the split has to stay after the
        // multiplier and the clamp.
        words = ir.UnpackDouble2x32(f);
    } else if (operand.kind != Kind::ExecLo) {
        words = ir.UnpackUint2x32(IR::U64{value_});
    }
    const auto lo = [&] { return IR::U32{ir.CompositeExtract(words, 0)}; };
    const auto hi = [&] { return IR::U32{ir.CompositeExtract(words, 1)}; };
    switch (operand.kind) {
    case Kind::ScalarGpr: {
        const IR::U32 high = hi();
        ir.SetScalarReg(Sgpr(operand.code) + 1, high);
        ir.SetScalarReg(Sgpr(operand.code), lo());
        break;
    }
    case Kind::VectorGpr: {
        const IR::U32 high = hi();
        ir.SetVectorReg(Vgpr(operand.code) + 1, high);
        ir.SetVectorReg(Vgpr(operand.code), lo());
        break;
    }
    case Kind::VccLo: {
        const IR::U32 low = lo();
        ir.SetVccLo(low);
        ir.SetVccHi(hi());
        break;
    }
    case Kind::ExecLo:
        // EXEC is a lane mask, so a floating-point result is rejected as a destination mismatch.
        if (value.Type() != IR::Type::U64) {
            UnexpectedOperand(operand);
        }
        // This reverses the Ballot used when EXEC is read: each lane picks its own bit out of the
        // mask.
        ir.SetExec(ir.InverseBallot(IR::U64{value}));
        break;
    default:
        UnexpectedOperand(operand);
    }
}

// Packs two results into one register, low in bits 0-15 and high in bits 16-31. The clamp has to
// happen here, half by half, because SetDst receives the packed word as an integer and skips the
// output modifiers for it.
void Translator::SetDstPk(const GcnOperand& operand, const IR::U32F32& low_,
                          const IR::U32F32& high_, HalfView view) {
    IR::U32F32 low = low_, high = high_;
    if (operand.clamp) {
        const auto clamp = [&](const IR::U32F32& x) -> IR::U32F32 {
            switch (view) {
            case HalfView::Unsigned:
                return IR::U32F32{ir.UMin32(IR::U32{x}, ir.Imm32(0xFFFFu))};
            case HalfView::Signed:
                return IR::U32F32{ir.SClamp32(IR::U32{x}, ir.Imm32(-32768), ir.Imm32(32767))};
            default:
                return IR::U32F32{runtime_info.program_resources.dx10_clamp()
                                      ? ir.FPSaturate(IR::F32{x})
                                      : ir.FPClamp(IR::F32{x}, ir.Imm32(0.0f), ir.Imm32(1.0f))};
            }
        };
        low = clamp(low);
        high = clamp(high);
    }
    IR::U32 packed;
    if (view == HalfView::Float) {
        packed = ir.Pack2x16(NumberFormat::Float, ir.CompositeConstruct(low, high));
    } else {
        // Packing as Uint takes elements typed as F32 that carry integer bits, the mirror image of
        // the unpacking in GetSrc16.
        const IR::F32 l = ir.BitCastF32U32(IR::U32{low});
        const IR::F32 h = ir.BitCastF32U32(IR::U32{high});
        packed = ir.Pack2x16(NumberFormat::Uint, ir.CompositeConstruct(l, h));
    }
    SetDst(operand, packed);
}

// ---- Register codes of the SMRD fields ----

bool Translator::IsScalarCodeMapped(uint32_t code) {
    return code < IR::kNumScalarRegs || code == 106 || code == 107 || code == 124 ||
           code == 126 || code == 127;
}

IR::U32 Translator::GetScalarCode(uint32_t code) {
    switch (code) {
    case 106:
        return ir.GetVccLo();
    case 107:
        return ir.GetVccHi();
    case 124:
        return ir.GetM0();
    case 126:
    case 127:
        return ExecHalf(ir, code - 126);
    default:
        // Callers are expected to test the code with IsScalarCodeMapped first, so an unmapped code
        // here is a programming error and not bad shader input.
        ASSERT(code < IR::kNumScalarRegs);
        return ir.GetScalarReg(Sgpr(code));
    }
}

// Writing 126 and then 127 works as a pair of separate calls, because the second call reads EXEC
// again and so keeps the half that the first one stored.
void Translator::SetScalarCode(uint32_t code, const IR::U32& value) {
    switch (code) {
    case 106:
        return ir.SetVccLo(value);
    case 107:
        return ir.SetVccHi(value);
    case 124:
        return ir.SetM0(value);
    case 126:
    case 127: {
        // One half of the lane mask: the other half is kept.
        const IR::Value words = ir.UnpackUint2x32(ir.Ballot(ir.GetExec()));
        const IR::Value other = ir.CompositeExtract(words, code == 126 ? 1 : 0);
        const IR::Value pair = code == 126 ? ir.CompositeConstruct(value, other)
                                           : ir.CompositeConstruct(other, value);
        return ir.SetExec(ir.InverseBallot(ir.PackUint2x32(pair)));
    }
    default:
        ASSERT(code < IR::kNumScalarRegs);
        return ir.SetScalarReg(Sgpr(code), value);
    }
}

// ---- Stage prologue ----

namespace {

// A user-data register number from the SH register offset of the stage's user-data range.
uint32_t UdRegFromShOffset(uint32_t sh_offset, HwStage stage) {
    // Offset zero means that the draw has no such register. The callers compare against the 0xFF
    // returned for it.
    if (sh_offset == 0) {
        return 0xFF;
    }
    uint32_t base = 0;
    switch (stage) {
    case HwStage::Vertex:
        base = 0x4C;
        break;
    case HwStage::Export:
        base = 0xCC;
        break;
    case HwStage::Local:
        base = 0x14C;
        break;
    default:
        break;
    }
    // For the Vertex stage, offset 0x4E gives register 2. An offset below the base wraps to a huge
    // unsigned number, so the one assertion catches errors on both sides.
    const uint32_t reg = sh_offset - base;
    ASSERT_MSG(reg < 16, "Out of bounds indirect SGPR copy");
    return reg;
}

} // namespace

// Fills the registers that a program expects to find at entry. User data takes the first SGPRs,
// system values follow directly after it, and the VGPR layout depends on the stage. The register
// numbers are fixed by what the hardware would load, so a skipped input must still take its place
// wherever the program counts it.
void Translator::EmitPrologue(IR::Block* block) {
    using IR::Attribute;
    ir = IR::IREmitter{*block, block->begin()};
    ir.Prologue();
    // The program starts with its lanes active.
    ir.SetExec(ir.Imm1(true));
    const uint32_t num_user = runtime_info.program_resources.num_user_sgprs();
    for (uint32_t i = 0; i < num_user; ++i) {
        ir.SetScalarReg(Sgpr(i), ir.GetUserData(Sgpr(i)));
    }
    // System SGPRs begin after the user data: with 8 user registers, the first one is s8.
    IR::ScalarReg sgpr = Sgpr(num_user);
    uint32_t vgpr = 0;
    const auto set_v = [&](uint32_t reg, const IR::U32F32& value) {
        ir.SetVectorReg(Vgpr(reg), value);
    };

    switch (info.sw_stage) {
    case SwStage::Fragment: {
        const PixelRuntimeInfo& fs = runtime_info.fs_info;
        const uint32_t addr = fs.input_addr;
        const uint32_t enable = fs.input_enable;
        // Without either barycentric feature the values are not written, but the registers are
        // still counted below so that the later inputs keep their numbers.
        const bool write_bary =
            profile.supports_explicit_vertex_parameter || profile.supports_fragment_barycentric;
        if (runtime_info.hw_stage == HwStage::Pixel) {
            for (uint32_t bit = 0; bit < 8; ++bit) {
                if (!((addr >> bit) & 1)) {
                    continue;
                }
                if (bit == 7) { // line stipple: reserved, never written
                    vgpr += 1;
                    continue;
                }
                const BaryInput& input = kBaryInputs[bit];
                for (uint32_t c = 0; c < input.num_vgprs; ++c) {
                    if (write_bary) {
                        set_v(vgpr, ir.GetAttribute(input.attribute, c));
                    }
                    vgpr += 1;
                }
            }
        }
        // Numbering carries on from the barycentrics: a mask of 0x102 puts the bit 1 input in
        // v0-v1 and the bit 8 input in v2. An input that is in the address mask but not enabled
        // still takes its register and reads as zero.
        for (uint32_t bit = 8; bit <= 14; ++bit) {
            if (!((addr >> bit) & 1)) {
                continue;
            }
            const bool enabled = (enable >> bit) & 1;
            IR::U32F32 value;
            switch (bit) {
            case 8:
            case 9:
            case 10:
                // Bits 8, 9 and 10 select the x, y and z components of the fragment coordinate.
                value = enabled ? IR::U32F32{ir.GetAttribute(Attribute::FragCoord, bit - 8)}
                                : IR::U32F32{ir.Imm32(0.0f)};
                break;
            case 11:
                // In Vulkan the fourth component of the fragment coordinate is 1/w, so the
                // reciprocal gives the program w.
                value = enabled ? IR::U32F32{ir.FPRecip(ir.GetAttribute(Attribute::FragCoord, 3))}
                                : IR::U32F32{ir.Imm32(0.0f)};
                break;
            case 12:
                if (!enabled) {
                    value = IR::U32F32{ir.Imm32(0u)};
                } else if (fs.integer_front_face == 1) {
                    value = IR::U32F32{ir.Select(ir.GetAttributeU1(Attribute::IsFrontFace),
                                                 ir.Imm32(1u), ir.Imm32(0u))};
                } else {
                    value = IR::U32F32{ir.Select(ir.GetAttributeU1(Attribute::IsFrontFace),
                                                 ir.Imm32(1.0f), ir.Imm32(-1.0f))};
                }
                break;
            case 13:
                value = enabled ? IR::U32F32{ir.GetAttributeU32(Attribute::PackedAncillary)}
                                : IR::U32F32{ir.Imm32(0u)};
                break;
            default: { // 14: sample coverage
                if (!enabled) {
                    value = IR::U32F32{ir.Imm32(0u)};
                    break;
                }
                // A count of zero is treated as one sample and the count is capped at 16, which
                // keeps the shift in range. Four samples give the mask 0xF; a single sample uses
                // the constant 1 and does not read the host's mask.
                uint32_t samples = fs.num_samples == 0 ? 1 : fs.num_samples;
                samples = samples > 16 ? 16 : samples;
                const IR::U32 mask =
                    samples == 1 ? ir.Imm32(1u)
                                 : IR::U32{ir.BitwiseAnd(ir.GetAttributeU32(Attribute::SampleMask),
                                                         ir.Imm32((1u << samples) - 1))};
                // Helper invocations cover no sample, so they get an empty mask.
                value = IR::U32F32{ir.Select(ir.GetAttributeU1(Attribute::IsHelperInvocation),
                                             ir.Imm32(0u), mask)};
                break;
            }
            }
            set_v(vgpr, value);
            vgpr += 1;
        }
        break;
    }
    case SwStage::TessellationControl:
        set_v(0, ir.GetAttributeU32(Attribute::PrimitiveId));
        set_v(1, ir.GetAttributeU32(Attribute::PackedHullInvocationInfo));
        // The off-chip base takes an SGPR only when it is enabled. With 8 user registers the
        // tessellation factor base is in s9 when it is on and in s8 when it is off.
        if (runtime_info.tcs_info.offchip_lds == 1) {
            ir.SetScalarReg(sgpr, ir.GetAttributeU32(Attribute::OffChipLdsBase));
            sgpr = sgpr + 1;
        }
        ir.SetScalarReg(sgpr, ir.GetAttributeU32(Attribute::TessFactorsBufferBase));
        break;
    case SwStage::TessellationEval:
        set_v(0, ir.GetAttribute(Attribute::TessellationEvaluationPointU));
        set_v(1, ir.GetAttribute(Attribute::TessellationEvaluationPointV));
        set_v(2, ir.Imm32(0u));
        set_v(3, ir.GetAttributeU32(Attribute::PrimitiveId));
        break;
    case SwStage::Vertex: {
        const VertexSwRuntimeInfo& vs = runtime_info.vs_info;
        // The component count says how many VGPRs follow the vertex index in v0: 0 for none, up to
        // 3 for v1, v2 and v3.
        const uint32_t comps = runtime_info.program_resources.vgpr_comp_cnt();
        // A point list's size from the register (12.4 fixed-point half size); a point size
        // the program exports later overwrites it.
        if (info.hw_stage == HwStage::Vertex && runtime_info.hw_vs_info.point_half_size != 0) {
            const uint32_t half_size = runtime_info.hw_vs_info.point_half_size;
            // A 12.4 value has 16 steps per unit and the size is twice the half size, so dividing
            // by 8 does both: a register value of 8 is a half size of 0.5 and a size of 1.0.
            const float size = static_cast<float>(half_size) / 8.0f;
            ir.SetAttribute(Attribute::PointSize, ir.Imm32(size), 0);
        }
        // The draw's base values overwrite the user data copied above, so these writes must stay
        // after that loop.
        const uint32_t bv = UdRegFromShOffset(vs.base_vertex_reg_offset, info.hw_stage);
        if (bv != 0xFF) {
            ir.SetScalarReg(Sgpr(bv), ir.GetAttributeU32(Attribute::BaseVertex));
        }
        const uint32_t bi = UdRegFromShOffset(vs.base_instance_reg_offset, info.hw_stage);
        if (bi != 0xFF) {
            ir.SetScalarReg(Sgpr(bi), ir.GetAttributeU32(Attribute::BaseInstance));
        }
        // The host's index already includes the draw's base. A fetch shader that adds the
        // base itself must add the register the draw fills; without one, the base comes off.
        const auto remove_base = [&](IR::U32 index, uint32_t reg, uint8_t fetch_reg,
                                     Attribute base, const char* message) {
            if (reg == 0xFF) {
                return index;
            }
            // On the subtracting path, a host index of 105 with a base of 100 gives the program 5.
            // The outcome depends on fetch_shader, so that must be settled before the prologue is
            // emitted.
            if (!fetch_shader || fetch_reg == kNoFetchOffsetSgpr) {
                return IR::U32{ir.ISub(index, ir.GetAttributeU32(base))};
            }
            ASSERT_MSG(fetch_reg == reg, "{}", message);
            return index;
        };
        const IR::U32 vid = remove_base(
            ir.GetAttributeU32(Attribute::VertexId), bv,
            fetch_shader ? fetch_shader->vertex_offset_sgpr : kNoFetchOffsetSgpr,
            Attribute::BaseVertex, "Fetch shader in indirect draw uses wrong base vertex");
        set_v(0, vid);
        vgpr = 1;
        if (info.hw_stage == HwStage::Local) {
            if (comps != 0) {
                set_v(1, ir.Imm32(0u));
                vgpr = 2;
            }
            // This register is counted but not written, so that the instance index below still
            // lands in v3.
            if (comps & 2) {
                vgpr += 1;
            }
        } else {
            // The step rates divide the instance index: instance 7 at rate 2 gives 3. A rate of
            // zero gives a constant 0 and avoids a division by zero.
            const auto step = [&](uint32_t rate) -> IR::U32 {
                return rate != 0
                           ? ir.IDiv(ir.GetAttributeU32(Attribute::InstanceId), ir.Imm32(rate))
                           : ir.Imm32(0u);
            };
            if (comps != 0) {
                set_v(vgpr++, step(vs.step_rate_0));
            }
            if (comps & 2) {
                set_v(vgpr++, step(vs.step_rate_1));
            }
        }
        // Both branches above leave vgpr at 3 when the count is 3, so the instance index goes to
        // v3.
        if (comps == 3) {
            set_v(vgpr, remove_base(ir.GetAttributeU32(Attribute::InstanceId), bi,
                                    fetch_shader ? fetch_shader->instance_offset_sgpr
                                                 : kNoFetchOffsetSgpr,
                                    Attribute::BaseInstance,
                                    "Fetch shader in indirect draw uses wrong base instance"));
        }
        break;
    }
    case SwStage::Geometry: {
        // The cases run from the most vertices to the fewest and fall through, so a primitive also
        // gets the values of the smaller ones. Type 4 sets v3 to 2, v1 to 1 and v0 to 0, and type
        // 10 adds v4 with 3. The numbering skips v2, which holds the primitive ID.
        switch (runtime_info.gs_info.input_primitive) {
        case 12:
        case 13:
            set_v(6, ir.Imm32(5u));
            set_v(5, ir.Imm32(4u));
            [[fallthrough]];
        case 10:
        case 11:
            set_v(4, ir.Imm32(3u));
            [[fallthrough]];
        case 4:
        case 6:
        case 17:
            set_v(3, ir.Imm32(2u));
            [[fallthrough]];
        case 2:
        case 3:
            set_v(1, ir.Imm32(1u));
            break;
        default:
            break;
        }
        set_v(0, ir.Imm32(0u));
        set_v(2, ir.GetAttributeU32(Attribute::PrimitiveId));
        break;
    }
    case SwStage::Compute: {
        for (uint32_t c = 0; c < 3; ++c) {
            set_v(c, ir.GetAttributeU32(Attribute::LocalInvocationId, c));
        }
        // Enabled workgroup components are packed without gaps: with 4 user registers and only x
        // and z enabled, x goes to s4 and z to s5.
        for (uint32_t c = 0; c < 3; ++c) {
            if (runtime_info.cs_info.tgid_enable[c] == 1) {
                ir.SetScalarReg(sgpr, ir.GetAttributeU32(Attribute::WorkgroupId, c));
                sgpr = sgpr + 1;
            }
        }
        break;
    }
    default:
        UNREACHABLE_MSG("Unknown shader stage");
    }
}

} // namespace Shader
