// Vector ALU translation of the 16-bit, packed and mixed-precision operations. The IR has no
// 16-bit arithmetic: every half is widened to 32 bits, computed and narrowed when written.
#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader {

// Returns true once the opcode has been emitted and false, with nothing emitted, for one that is
// not handled here, so EmitVectorAlu can go on to the next emitter.
bool Translator::EmitVectorHalf(const GcnInstruction& inst) {
    using Op = GcnOpcode;
    // These two pair the widening read with the narrowing write for the float rows. The last
    // argument of SetDst16 marks a signed integer, so floats pass false; the shift rows below pass
    // their own flag.
    const auto fh = [&](uint32_t i) {
        return IR::F32{GetSrc16(inst.src[i], HalfView::Float)};
    };
    const auto set_f = [&](const IR::F32& value) { SetDst16(inst.dst[0], value, false); };
    switch (inst.opcode) {
    case Op::V_ADD_F16:
    case Op::V_SUB_F16:
    case Op::V_MUL_F16:
    case Op::V_MAX_F16:
    case Op::V_MIN_F16: {
        const IR::F32 a = fh(0);
        const IR::F32 b = fh(1);
        switch (inst.opcode) {
        case Op::V_ADD_F16:
            set_f(IR::F32{ir.FPAdd(a, b)});
            break;
        case Op::V_SUB_F16:
            set_f(IR::F32{ir.FPSub(a, b)});
            break;
        case Op::V_MUL_F16:
            set_f(IR::F32{ir.FPMul(a, b)});
            break;
        case Op::V_MAX_F16:
            set_f(IR::F32{ir.FPMax(a, b)});
            break;
        // The outer labels admit five opcodes, so only V_MIN_F16 is left here. An opcode added to
        // the outer list without a case of its own would become a minimum.
        default:
            set_f(IR::F32{ir.FPMin(a, b)});
            break;
        }
        return true;
    }
    case Op::V_MIN3_F16:
    case Op::V_MAX3_F16:
    case Op::V_MED3_F16: {
        const IR::F32 a = fh(0);
        const IR::F32 b = fh(1);
        const IR::F32 c = fh(2);
        set_f(inst.opcode == Op::V_MIN3_F16   ? ir.FPMinTri32(a, b, c)
              : inst.opcode == Op::V_MAX3_F16 ? ir.FPMaxTri32(a, b, c)
                                              : ir.FPMedTri32(a, b, c));
        return true;
    }
    case Op::V_LSHLREV_B16:
    case Op::V_LSHRREV_B16:
    case Op::V_ASHRREV_I16: {
        const bool is_signed = inst.opcode == Op::V_ASHRREV_I16;
        const HalfView view = is_signed ? HalfView::Signed : HalfView::Unsigned;
        // The shift amount is the first source and the value to shift the second, the reverse of
        // the usual operand order.
        const IR::U32 amount{GetSrc16(inst.src[0], HalfView::Unsigned)};
        // The view decides which bits an arithmetic shift pulls in. Read as signed, 0x8000 is
        // -32768, and one place right gives 0xC000; read as unsigned it would give 0x4000.
        const IR::U32 base{GetSrc16(inst.src[1], view)};
        // Only the low four bits count, so an amount of 17 shifts by 1.
        const IR::U32 masked{ir.BitwiseAnd(amount, ir.Imm32(15u))};
        IR::U32 result;
        if (inst.opcode == Op::V_LSHLREV_B16) {
            result = IR::U32{ir.ShiftLeftLogical(base, masked)};
        } else if (inst.opcode == Op::V_LSHRREV_B16) {
            result = IR::U32{ir.ShiftRightLogical(base, masked)};
        } else {
            result = IR::U32{ir.ShiftRightArithmetic(base, masked)};
        }
        SetDst16(inst.dst[0], result, is_signed);
        return true;
    }
    case Op::V_PK_ADD_U16:
    case Op::V_PK_SUB_U16:
    case Op::V_PK_ADD_I16:
    case Op::V_PK_SUB_I16:
    case Op::V_PK_MUL_LO_U16:
    case Op::V_PK_MAD_U16:
    case Op::V_PK_MAX_U16:
    case Op::V_PK_MIN_U16:
    case Op::V_PK_LSHLREV_B16:
    case Op::V_PK_LSHRREV_B16:
    case Op::V_PK_ADD_F16:
    case Op::V_PK_MUL_F16:
    case Op::V_PK_MIN_F16:
    case Op::V_PK_MAX_F16:
    case Op::V_PK_FMA_F16:
        V_PK(inst);
        return true;
    case Op::V_MAD_MIX_F32:
    case Op::V_MAD_MIXLO_F16:
    case Op::V_MAD_MIXHI_F16:
        V_MAD_MIX(inst);
        return true;
    default:
        return false;
    }
}

// Applies one operation to the low halves and again to the high halves, then writes both together.
// The view chosen from the opcode governs the reads and the write alike, so the two sides have to
// agree.
void Translator::V_PK(const GcnInstruction& inst) {
    using Op = GcnOpcode;
    const Op op = inst.opcode;
    const bool is_float = op == Op::V_PK_ADD_F16 || op == Op::V_PK_MUL_F16 ||
                          op == Op::V_PK_MIN_F16 || op == Op::V_PK_MAX_F16 ||
                          op == Op::V_PK_FMA_F16;
    const bool is_signed = op == Op::V_PK_ADD_I16 || op == Op::V_PK_SUB_I16;
    const HalfView view = is_float ? HalfView::Float
                          : is_signed ? HalfView::Signed
                                      : HalfView::Unsigned;
    const bool three = op == Op::V_PK_MAD_U16 || op == Op::V_PK_FMA_F16;
    const auto s0 = GetSrcPk(inst.src[0], view);
    const auto s1 = GetSrcPk(inst.src[1], view);
    std::pair<IR::U32F32, IR::U32F32> s2{};
    // Just the multiply-add opcodes have a third source. For the rest s2 stays empty, which is
    // harmless only while their branches in the lambda leave c_ alone.
    if (three) {
        s2 = GetSrcPk(inst.src[2], view);
    }
    const auto half = [&](const IR::U32F32& a_, const IR::U32F32& b_,
                          const IR::U32F32& c_) -> IR::U32F32 {
        if (is_float) {
            const IR::F32 a{a_}, b{b_};
            switch (op) {
            case Op::V_PK_ADD_F16:
                return IR::F32{ir.FPAdd(a, b)};
            case Op::V_PK_MUL_F16:
                return IR::F32{ir.FPMul(a, b)};
            case Op::V_PK_MIN_F16:
                return IR::F32{ir.FPMin(a, b)};
            case Op::V_PK_MAX_F16:
                return IR::F32{ir.FPMax(a, b)};
            default:
                return IR::F32{ir.FPFma(a, b, IR::F32{c_})};
            }
        }
        const IR::U32 a{a_}, b{b_};
        switch (op) {
        case Op::V_PK_ADD_U16:
        case Op::V_PK_ADD_I16:
            // Signed and unsigned forms share one addition because the low 16 bits of the sum are
            // the same either way; the difference lies in the view used to read and write the
            // halves.
            return IR::U32{ir.IAdd(a, b)};
        case Op::V_PK_SUB_U16:
        case Op::V_PK_SUB_I16:
            return IR::U32{ir.ISub(a, b)};
        case Op::V_PK_MUL_LO_U16:
            return IR::U32{ir.IMul(a, b)};
        case Op::V_PK_MAD_U16:
            return IR::U32{ir.IAdd(ir.IMul(a, b), IR::U32{c_})};
        case Op::V_PK_MAX_U16:
            return ir.UMax32(a, b);
        case Op::V_PK_MIN_U16:
            return ir.UMin32(a, b);
        case Op::V_PK_LSHLREV_B16:
            // The amount's low four bits, as in the unpacked form.
            return IR::U32{ir.ShiftLeftLogical(b, ir.BitwiseAnd(a, ir.Imm32(15u)))};
        // Reached only by the logical right shift. As in the left shift, b is the value and a the
        // amount.
        default: // V_PK_LSHRREV_B16
            return IR::U32{ir.ShiftRightLogical(b, ir.BitwiseAnd(a, ir.Imm32(15u)))};
        }
    };
    const IR::U32F32 low = half(s0.first, s1.first, s2.first);
    const IR::U32F32 high = half(s0.second, s1.second, s2.second);
    SetDstPk(inst.dst[0], low, high, view);
}

void Translator::V_MAD_MIX(const GcnInstruction& inst) {
    const IR::F32 a = GetSrcMix(inst.src[0]);
    const IR::F32 b = GetSrcMix(inst.src[1]);
    const IR::F32 c = GetSrcMix(inst.src[2]);
    // Not fused.
    const IR::F32 result{ir.FPAdd(ir.FPMul(a, b), c)};
    if (inst.opcode == GcnOpcode::V_MAD_MIX_F32) {
        return SetDst(inst.dst[0], result);
    }
    // The 16-bit conversion directly, whatever the profile's float16 flag says.
    const IR::F16 narrowed{ir.FPConvert(16, result)};
    const IR::U32 bits{ir.UConvert(32, ir.BitCastU16F16(narrowed))};
    // The old destination supplies the half that is not written, so it is read before SetDst.
    const IR::U32 old = GetSrc<IR::U32>(inst.dst[0]);
    // With an old value of 0xAAAABBBB and a result of 1.0, which is 0x3C00, the high form leaves
    // 0x3C00BBBB and the low form 0xAAAA3C00.
    const uint32_t offset = inst.opcode == GcnOpcode::V_MAD_MIXHI_F16 ? 16 : 0;
    SetDst(inst.dst[0],
           IR::U32{ir.BitFieldInsert(old, bits, ir.Imm32(offset), ir.Imm32(16u))});
}

} // namespace Shader
