/*
 * Translates scalar ALU instructions into IR operations. EmitScalarAlu picks a handler by opcode,
 * and opcodes that differ only in signedness, condition or negation share one handler through
 * flags. A handler reads its operands, builds the result, writes the destination and, where the
 * instruction defines it, sets SCC. SCC is the state that links instructions: add with carry,
 * subtract with borrow, the selects and the conditional move read what an earlier instruction left
 * there, so a handler that leaves SCC alone must stay that way.
 */
#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader {

namespace {

// Compare conditions of the SOPC and SOPK compares.
enum Cmp : int { Eq = 0, Lg = 1, Gt = 2, Ge = 3, Lt = 4, Le = 5 };

} // namespace

// Each case returns, so an opcode reaches exactly one handler. An opcode with no case is logged as
// missing and emits nothing.
void Translator::EmitScalarAlu(const GcnInstruction& inst) {
    using Op = GcnOpcode;
    switch (inst.opcode) {
    // SOPK
    case Op::S_MOVK_I32:
        return S_MOVK(inst);
    case Op::S_CMOVK_I32:
        return S_CMOVK(inst);
    case Op::S_CMPK_EQ_I32:
        return S_CMPK(Eq, true, inst);
    case Op::S_CMPK_LG_I32:
        return S_CMPK(Lg, true, inst);
    case Op::S_CMPK_GT_I32:
        return S_CMPK(Gt, true, inst);
    case Op::S_CMPK_GE_I32:
        return S_CMPK(Ge, true, inst);
    case Op::S_CMPK_LT_I32:
        return S_CMPK(Lt, true, inst);
    case Op::S_CMPK_LE_I32:
        return S_CMPK(Le, true, inst);
    case Op::S_CMPK_EQ_U32:
        return S_CMPK(Eq, false, inst);
    case Op::S_CMPK_LG_U32:
        return S_CMPK(Lg, false, inst);
    case Op::S_CMPK_GT_U32:
        return S_CMPK(Gt, false, inst);
    case Op::S_CMPK_GE_U32:
        return S_CMPK(Ge, false, inst);
    case Op::S_CMPK_LT_U32:
        return S_CMPK(Lt, false, inst);
    case Op::S_CMPK_LE_U32:
        return S_CMPK(Le, false, inst);
    case Op::S_ADDK_I32:
        return S_ADDK_I32(inst);
    case Op::S_MULK_I32:
        return S_MULK_I32(inst);
    // SOPC
    case Op::S_CMP_EQ_I32:
    // Equality does not depend on the sign, so the signed and unsigned opcodes share one call.
    case Op::S_CMP_EQ_U32:
        return S_CMP(Eq, false, inst);
    case Op::S_CMP_LG_I32:
    case Op::S_CMP_LG_U32:
        return S_CMP(Lg, false, inst);
    case Op::S_CMP_GT_I32:
        return S_CMP(Gt, true, inst);
    case Op::S_CMP_GE_I32:
        return S_CMP(Ge, true, inst);
    case Op::S_CMP_LT_I32:
        return S_CMP(Lt, true, inst);
    case Op::S_CMP_LE_I32:
        return S_CMP(Le, true, inst);
    case Op::S_CMP_GT_U32:
        return S_CMP(Gt, false, inst);
    case Op::S_CMP_GE_U32:
        return S_CMP(Ge, false, inst);
    case Op::S_CMP_LT_U32:
        return S_CMP(Lt, false, inst);
    case Op::S_CMP_LE_U32:
        return S_CMP(Le, false, inst);
    case Op::S_BITCMP0_B32:
        return S_BITCMP(false, false, inst);
    case Op::S_BITCMP1_B32:
        return S_BITCMP(true, false, inst);
    case Op::S_BITCMP0_B64:
        return S_BITCMP(false, true, inst);
    case Op::S_BITCMP1_B64:
        return S_BITCMP(true, true, inst);
    // SOP2
    case Op::S_ADD_U32:
        return S_ADD_U32(inst);
    case Op::S_SUB_U32:
        return S_SUB_U32(inst);
    case Op::S_ADD_I32:
        return S_ADD_I32(inst);
    case Op::S_SUB_I32:
        return S_SUB_I32(inst);
    case Op::S_ADDC_U32:
        return S_ADDC_U32(inst);
    case Op::S_SUBB_U32:
        return S_SUBB_U32(inst);
    case Op::S_MIN_I32:
        // The shared handler carries the U32 name, but the flag decides how the operands are
        // compared.
        return S_MIN_U32(true, inst);
    case Op::S_MIN_U32:
        return S_MIN_U32(false, inst);
    case Op::S_MAX_I32:
        return S_MAX_U32(true, inst);
    case Op::S_MAX_U32:
        return S_MAX_U32(false, inst);
    case Op::S_CSELECT_B32:
        return S_CSELECT_B32(inst);
    case Op::S_CSELECT_B64:
        return S_CSELECT_B64(inst);
    case Op::S_AND_B32:
        // The first argument picks the operation: 0 is AND, 1 is OR, 2 is XOR. The two flags then
        // negate the second source or the result, so NAND is AND with a negated result.
        return S_LOGIC_B32(0, false, false, inst);
    case Op::S_ANDN2_B32:
        return S_LOGIC_B32(0, true, false, inst);
    case Op::S_NAND_B32:
        return S_LOGIC_B32(0, false, true, inst);
    case Op::S_OR_B32:
        return S_LOGIC_B32(1, false, false, inst);
    case Op::S_XOR_B32:
        return S_LOGIC_B32(2, false, false, inst);
    case Op::S_AND_B64:
        return S_LOGIC_B64(0, false, false, inst);
    case Op::S_ANDN2_B64:
        return S_LOGIC_B64(0, true, false, inst);
    case Op::S_NAND_B64:
        return S_LOGIC_B64(0, false, true, inst);
    case Op::S_OR_B64:
        return S_LOGIC_B64(1, false, false, inst);
    case Op::S_ORN2_B64:
        return S_LOGIC_B64(1, true, false, inst);
    case Op::S_NOR_B64:
        return S_LOGIC_B64(1, false, true, inst);
    case Op::S_XOR_B64:
        return S_LOGIC_B64(2, false, false, inst);
    case Op::S_XNOR_B64:
        return S_LOGIC_B64(2, false, true, inst);
    case Op::S_LSHL_B32:
        return S_LSHL_B32(inst);
    case Op::S_LSHR_B32:
        return S_LSHR_B32(inst);
    case Op::S_ASHR_I32:
        return S_ASHR_I32(inst);
    case Op::S_LSHL_B64:
        return S_LSHL_B64(inst);
    case Op::S_ASHR_I64:
        return S_ASHR_I64(inst);
    case Op::S_BFM_B32:
        return S_BFM_B32(inst);
    case Op::S_MUL_I32:
        return S_MUL_I32(inst);
    case Op::S_BFE_U32:
        return S_BFE(false, inst);
    case Op::S_BFE_I32:
        return S_BFE(true, inst);
    case Op::S_ABSDIFF_I32:
        return S_ABSDIFF_I32(inst);
    // SOP1
    case Op::S_MOV_B32:
        return S_MOV(inst);
    case Op::S_MOV_B64:
        return S_MOV_B64(inst);
    case Op::S_NOT_B32:
        return S_NOT_B32(inst);
    case Op::S_NOT_B64:
        return S_NOT_B64(inst);
    case Op::S_WQM_B64:
        return; // every lane of a quad is active already
    case Op::S_BREV_B32:
        return S_BREV_B32(inst);
    case Op::S_BCNT1_I32_B32:
        return S_BCNT1_I32_B32(inst);
    case Op::S_BCNT1_I32_B64:
        return S_BCNT1_I32_B64(inst);
    case Op::S_FF1_I32_B32:
        return S_FF1_I32_B32(inst);
    case Op::S_FF1_I32_B64:
        return S_FF1_I32_B64(inst);
    case Op::S_FLBIT_I32_B32:
        return S_FLBIT_I32_B32(inst);
    case Op::S_FLBIT_I32_B64:
        return S_FLBIT_I32_B64(inst);
    case Op::S_BITSET0_B32:
        return S_BITSET_B32(0, inst);
    case Op::S_BITSET1_B32:
        return S_BITSET_B32(1, inst);
    case Op::S_BITSET0_B64:
        return S_BITSET_B64(0, inst);
    case Op::S_BITSET1_B64:
        return S_BITSET_B64(1, inst);
    case Op::S_AND_SAVEEXEC_B64:
        // The flag picks between AND and OR with the inverted old mask.
        return S_SAVEEXEC_B64(false, inst);
    case Op::S_ORN2_SAVEEXEC_B64:
        return S_SAVEEXEC_B64(true, inst);
    case Op::S_ABS_I32:
        return S_ABS_I32(inst);
    default:
        return LogMissingOpcode(inst);
    }
}

// Sets SCC to "the 32-bit or 64-bit result is not zero".
#define SCC_NOT_ZERO32(value) ir.SetScc(ir.INotEqual(value, ir.Imm32(0u)))
// Both macros use the name ir from the place of use, so they work only where an emitter of that
// name is in scope, as in the Translator methods. They are undefined at the end of the namespace.
#define SCC_NOT_ZERO64(value) ir.SetScc(ir.INotEqual(value, ir.Imm64(uint64_t{0})))

// Finds signed overflow from the three sign bits alone. An addition can overflow only if both
// operands have the same sign, a subtraction only if the signs differ; in both cases it did if the
// result's sign is not that of a. For example, 0x7FFFFFFF + 1 gives 0x80000000: the signs are 0, 0
// and 1, so it overflowed.
IR::U1 Translator::SignedAddOverflow(const IR::U32& a, const IR::U32& b, const IR::U32& result,
                                     bool is_sub) {
    const IR::U32 sa{ir.ShiftRightLogical(a, ir.Imm32(31u))};
    const IR::U32 sb{ir.ShiftRightLogical(b, ir.Imm32(31u))};
    const IR::U32 sr{ir.ShiftRightLogical(result, ir.Imm32(31u))};
    const IR::U1 operands = is_sub ? ir.INotEqual(sa, sb) : ir.IEqual(sa, sb);
    return ir.LogicalAnd(operands, ir.INotEqual(sa, sr));
}

// SCC becomes the carry that S_ADDC_U32 takes in for the next higher word.
void Translator::S_ADD_U32(const GcnInstruction& inst) {
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    const IR::U32 d{ir.IAdd(s0, s1)};
    SetDst(inst.dst[0], d);
    // A wrapped sum is smaller than either operand: 0xFFFFFFFF + 2 gives 1, which is below s0. The
    // value in s0 was read before the write, so a destination that is also the source does no
    // harm.
    ir.SetScc(ir.ILessThan(d, s0, false)); // carry out
}

void Translator::S_SUB_U32(const GcnInstruction& inst) {
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    SetDst(inst.dst[0], IR::U32{ir.ISub(s0, s1)});
    // An unsigned difference borrows exactly when s1 is larger than s0; S_SUBB_U32 takes this bit
    // in.
    ir.SetScc(ir.IGreaterThan(s1, s0, false)); // borrow
}

// The sum is the same as that of S_ADD_U32; only SCC differs, holding signed overflow instead of
// the carry.
void Translator::S_ADD_I32(const GcnInstruction& inst) {
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    const IR::U32 d{ir.IAdd(s0, s1)};
    SetDst(inst.dst[0], d);
    ir.SetScc(SignedAddOverflow(s0, s1, d, false));
}

void Translator::S_SUB_I32(const GcnInstruction& inst) {
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    const IR::U32 d{ir.ISub(s0, s1)};
    SetDst(inst.dst[0], d);
    ir.SetScc(SignedAddOverflow(s0, s1, d, true));
}

// Adds in two steps because either one can wrap. They cannot both wrap, so an OR of the two
// carries is exact.
void Translator::S_ADDC_U32(const GcnInstruction& inst) {
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    // The old SCC must be read here, before the new carry replaces it.
    const IR::U32 carry{ir.Select(ir.GetScc(), ir.Imm32(1u), ir.Imm32(0u))};
    const IR::U32 t{ir.IAdd(s0, s1)};
    const IR::U32 d{ir.IAdd(t, carry)};
    SetDst(inst.dst[0], d);
    const IR::U1 carry_sum = ir.ILessThan(t, s0, false);
    // With s0 = 0xFFFFFFFF, s1 = 0 and a carry in, t is 0xFFFFFFFF and does not wrap, then d is 0
    // and does, so SCC is 1.
    const IR::U1 carry_in = ir.ILessThan(d, t, false);
    ir.SetScc(ir.LogicalOr(carry_sum, carry_in));
}

// Subtracts s1 first and the borrow second, and reports a borrow from either step.
void Translator::S_SUBB_U32(const GcnInstruction& inst) {
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    const IR::U32 borrow{ir.Select(ir.GetScc(), ir.Imm32(1u), ir.Imm32(0u))};
    const IR::U32 t{ir.ISub(s0, s1)};
    const IR::U32 d{ir.ISub(t, borrow)};
    SetDst(inst.dst[0], d);
    const IR::U1 borrow_diff = ir.IGreaterThan(s1, s0, false);
    // The second step borrows only when t is 0 and a borrow came in: 5 - 5 - 1 gives 0xFFFFFFFF
    // with SCC set.
    const IR::U1 borrow_in = ir.IGreaterThan(borrow, t, false);
    ir.SetScc(ir.LogicalOr(borrow_diff, borrow_in));
}

void Translator::S_MIN_U32(bool is_signed, const GcnInstruction& inst) {
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    const IR::U32 d = ir.IMin(s0, s1, is_signed);
    SetDst(inst.dst[0], d);
    // SCC says whether the result equals the first source, so equal operands set it too.
    ir.SetScc(ir.IEqual(d, s0));
}

void Translator::S_MAX_U32(bool is_signed, const GcnInstruction& inst) {
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    const IR::U32 d = ir.IMax(s0, s1, is_signed);
    SetDst(inst.dst[0], d);
    ir.SetScc(ir.IEqual(d, s0));
}

// Uses SCC only as the condition and leaves it unchanged, so several selects can follow one
// compare.
void Translator::S_CSELECT_B32(const GcnInstruction& inst) {
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    SetDst(inst.dst[0], IR::U32{ir.Select(ir.GetScc(), s0, s1)});
}

void Translator::S_CSELECT_B64(const GcnInstruction& inst) {
    const IR::U64 s0 = GetSrc64(inst.src[0]);
    const IR::U64 s1 = GetSrc64(inst.src[1]);
    SetDst64(inst.dst[0], IR::U64{ir.Select(ir.GetScc(), s0, s1)});
}

// The second source is negated before the operation and the result after it. SCC is taken from the
// final value, so a NAND tests the negated result.
void Translator::S_LOGIC_B32(int op, bool negate_src1, bool negate_result,
                             const GcnInstruction& inst) {
    const IR::U32 s0 = GetSrc(inst.src[0]);
    IR::U32 s1 = GetSrc(inst.src[1]);
    if (negate_src1) {
        s1 = IR::U32{ir.BitwiseNot(s1)};
    }
    IR::U32 d{op == 0 ? ir.BitwiseAnd(s0, s1) : op == 1 ? ir.BitwiseOr(s0, s1)
                                                       : ir.BitwiseXor(s0, s1)};
    if (negate_result) {
        d = IR::U32{ir.BitwiseNot(d)};
    }
    SetDst(inst.dst[0], d);
    SCC_NOT_ZERO32(d);
}

// Has the same steps as the 32-bit form, but SCC is worked out differently, because these values
// serve as lane masks.
void Translator::S_LOGIC_B64(int op, bool negate_src1, bool negate_result,
                             const GcnInstruction& inst) {
    const IR::U64 s0 = GetSrc64(inst.src[0]);
    IR::U64 s1 = GetSrc64(inst.src[1]);
    if (negate_src1) {
        s1 = IR::U64{ir.BitwiseNot(s1)};
    }
    IR::U64 d{op == 0 ? ir.BitwiseAnd(s0, s1) : op == 1 ? ir.BitwiseOr(s0, s1)
                                                       : ir.BitwiseXor(s0, s1)};
    if (negate_result) {
        d = IR::U64{ir.BitwiseNot(d)};
    }
    // The lane's own bit of a lane mask, as the EXEC and VCC consumers read it.
    ir.SetScc(ir.InverseBallot(d));
    SetDst64(inst.dst[0], d);
}

void Translator::S_LSHL_B32(const GcnInstruction& inst) {
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    // Only the low five bits of the count are used, which keeps the IR shift below the operand
    // width: a count of 33 shifts by 1.
    const IR::U32 d{ir.ShiftLeftLogical(s0, IR::U32{ir.BitwiseAnd(s1, ir.Imm32(31u))})};
    SetDst(inst.dst[0], d);
    SCC_NOT_ZERO32(d);
}

void Translator::S_LSHR_B32(const GcnInstruction& inst) {
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    const IR::U32 d{ir.ShiftRightLogical(s0, IR::U32{ir.BitwiseAnd(s1, ir.Imm32(31u))})};
    SetDst(inst.dst[0], d);
    SCC_NOT_ZERO32(d);
}

void Translator::S_ASHR_I32(const GcnInstruction& inst) {
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    // The arithmetic shift copies the sign bit downwards: 0x80000000 shifted by 4 gives
    // 0xF8000000.
    const IR::U32 d{ir.ShiftRightArithmetic(s0, IR::U32{ir.BitwiseAnd(s1, ir.Imm32(31u))})};
    SetDst(inst.dst[0], d);
    SCC_NOT_ZERO32(d);
}

void Translator::S_LSHL_B64(const GcnInstruction& inst) {
    const IR::U64 s0 = GetSrc64(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    // A 64-bit operand takes six count bits, so 63 is the largest shift and 64 shifts by 0.
    const IR::U64 d{ir.ShiftLeftLogical(s0, IR::U32{ir.BitwiseAnd(s1, ir.Imm32(63u))})};
    SetDst64(inst.dst[0], d);
    SCC_NOT_ZERO64(d);
}

void Translator::S_ASHR_I64(const GcnInstruction& inst) {
    const IR::U64 s0 = GetSrc64(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    const IR::U64 d{ir.ShiftRightArithmetic(s0, IR::U32{ir.BitwiseAnd(s1, ir.Imm32(63u))})};
    SetDst64(inst.dst[0], d);
    // Here SCC tests the whole 64-bit value, unlike in the 64-bit logic operations, which take a
    // single lane's bit.
    SCC_NOT_ZERO64(d);
}

// Builds a run of s0 one bits starting at bit s1: s0 = 4 and s1 = 8 give 0xF, then 0xF00. Both
// counts use five bits, so a width of 32 counts as 0 and gives an empty mask. SCC is not changed.
void Translator::S_BFM_B32(const GcnInstruction& inst) {
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    const IR::U32 ones{ir.ISub(
        IR::U32{ir.ShiftLeftLogical(ir.Imm32(1u), IR::U32{ir.BitwiseAnd(s0, ir.Imm32(31u))})},
        ir.Imm32(1u))};
    SetDst(inst.dst[0],
           IR::U32{ir.ShiftLeftLogical(ones, IR::U32{ir.BitwiseAnd(s1, ir.Imm32(31u))})});
}

void Translator::S_MUL_I32(const GcnInstruction& inst) {
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    // Only the low 32 bits of the product are kept, and they are the same for signed and unsigned
    // operands.
    SetDst(inst.dst[0], IR::U32{ir.IMul(s0, s1)});
}

// The second source packs the field: bits 0-4 are its offset and bits 16-22 its width.
void Translator::S_BFE(bool is_signed, const GcnInstruction& inst) {
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    const IR::U32 offset{ir.BitwiseAnd(s1, ir.Imm32(31u))};
    const IR::U32 width = ir.BitFieldExtract(s1, ir.Imm32(16u), ir.Imm32(7u));
    // The width field reaches 127: a field past bit 31 would be an undefined extract, so it
    // ends at bit 31 (the bits beyond read as 0; the signed form takes bit 31 as its sign).
    const IR::U32 clamped = ir.UMin32(width, IR::U32{ir.ISub(ir.Imm32(32u), offset)});
    const IR::U32 d = ir.BitFieldExtract(s0, offset, clamped, is_signed);
    SetDst(inst.dst[0], d);
    SCC_NOT_ZERO32(d);
}

void Translator::S_ABSDIFF_I32(const GcnInstruction& inst) {
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    // The difference is taken first and its sign dropped after: 3 and 10 give -7, then 7.
    const IR::U32 d = ir.IAbs32(IR::U32{ir.ISub(s0, s1)});
    SetDst(inst.dst[0], d);
    SCC_NOT_ZERO32(d);
}

void Translator::S_MOV(const GcnInstruction& inst) {
    SetDst(inst.dst[0], GetSrc(inst.src[0]));
}

void Translator::S_MOV_B64(const GcnInstruction& inst) {
    SetDst64(inst.dst[0], GetSrc64(inst.src[0]));
}

void Translator::S_NOT_B32(const GcnInstruction& inst) {
    const IR::U32 d{ir.BitwiseNot(GetSrc(inst.src[0]))};
    SetDst(inst.dst[0], d);
    SCC_NOT_ZERO32(d);
}

// Sets SCC from the lane's own bit of the result, as S_LOGIC_B64 does, so that an inverted lane
// mask reads the same way.
void Translator::S_NOT_B64(const GcnInstruction& inst) {
    const IR::U64 d{ir.BitwiseNot(GetSrc64(inst.src[0]))};
    ir.SetScc(ir.InverseBallot(d));
    SetDst64(inst.dst[0], d);
}

void Translator::S_BREV_B32(const GcnInstruction& inst) {
    SetDst(inst.dst[0], ir.BitReverse32(GetSrc(inst.src[0])));
}

// SCC tests the count, which is zero only when the source has no bit set.
void Translator::S_BCNT1_I32_B32(const GcnInstruction& inst) {
    const IR::U32 d = ir.BitCount(GetSrc(inst.src[0]));
    SetDst(inst.dst[0], d);
    SCC_NOT_ZERO32(d);
}

void Translator::S_BCNT1_I32_B64(const GcnInstruction& inst) {
    const IR::U32 d = ir.BitCount(GetSrc64(inst.src[0]));
    SetDst(inst.dst[0], d);
    SCC_NOT_ZERO32(d);
}

void Translator::S_FF1_I32_B32(const GcnInstruction& inst) {
    SetDst(inst.dst[0], ir.FindILsb(GetSrc(inst.src[0])));
}

void Translator::S_FF1_I32_B64(const GcnInstruction& inst) {
    SetDst(inst.dst[0], ir.BallotFindLsb(GetSrc64(inst.src[0])));
}

// Counts the zero bits above the highest set bit: for 0x00010000 that bit is 16, so the result is
// 31 - 16 = 15.
void Translator::S_FLBIT_I32_B32(const GcnInstruction& inst) {
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 from_top{ir.ISub(ir.Imm32(31u), ir.FindUMsb(s0))};
    // Zero has no highest bit, so the select gives -1 whatever the subtraction produced.
    SetDst(inst.dst[0],
           IR::U32{ir.Select(ir.INotEqual(s0, ir.Imm32(0u)), from_top, ir.Imm32(-1))});
}

void Translator::S_FLBIT_I32_B64(const GcnInstruction& inst) {
    const IR::U64 s0 = GetSrc64(inst.src[0]);
    // The top position is 63 here: a source with only bit 40 set gives 23.
    const IR::U32 from_top{ir.ISub(ir.Imm32(63u), ir.FindUMsb(s0))};
    SetDst(inst.dst[0], IR::U32{ir.Select(ir.INotEqual(s0, ir.Imm64(uint64_t{0})), from_top,
                                          ir.Imm32(-1))});
}

// The destination is also an input, since the other 31 bits must keep their old values.
void Translator::S_BITSET_B32(uint32_t bit, const GcnInstruction& inst) {
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 old = GetSrc(inst.dst[0]);
    // Five bits choose the position, so 35 changes bit 3 and the insert stays within the word.
    const IR::U32 position = ir.BitFieldExtract(s0, ir.Imm32(0u), ir.Imm32(5u));
    SetDst(inst.dst[0], IR::U32{ir.BitFieldInsert(old, ir.Imm32(bit), position, ir.Imm32(1u))});
}

void Translator::S_BITSET_B64(uint64_t bit, const GcnInstruction& inst) {
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U64 old = GetSrc64(inst.dst[0]);
    // Six bits cover positions 0-63 of the register pair.
    const IR::U32 position{ir.BitwiseAnd(s0, ir.Imm32(63u))};
    SetDst64(inst.dst[0],
             IR::U64{ir.BitFieldInsert(old, ir.Imm64(bit), position, ir.Imm32(1u))});
}

// Saves the current lane mask and narrows or replaces EXEC. With mask 0b0011 and source 0b0001,
// the AND form leaves lane 0 active; the other form gives 0b1101 in the low four lanes, turning
// lanes 2 and 3 on.
void Translator::S_SAVEEXEC_B64(bool orn2, const GcnInstruction& inst) {
    const IR::U64 mask = ir.Ballot(ir.GetExec());
    // The source is read before the save, because the destination may be the same register pair.
    const IR::U64 s0 = GetSrc64(inst.src[0]);
    SetDst64(inst.dst[0], mask); // the old mask is saved before anything changes
    const IR::U64 result{orn2 ? ir.BitwiseOr(IR::U64{ir.BitwiseNot(mask)}, s0)
                              : ir.BitwiseAnd(mask, s0)};
    // EXEC is kept as one flag per lane, so each lane takes its own bit of the new mask, and SCC
    // gets the same flag.
    const IR::U1 exec = ir.InverseBallot(result);
    ir.SetExec(exec);
    ir.SetScc(exec);
}

void Translator::S_ABS_I32(const GcnInstruction& inst) {
    const IR::U32 d = ir.IAbs32(GetSrc(inst.src[0]));
    SetDst(inst.dst[0], d);
    SCC_NOT_ZERO32(d);
}

namespace {

// The SOPK immediate, always sign-extended.
uint32_t SopkConstant(const GcnInstruction& inst) {
    // The cast to a signed 16-bit type must come first, as it makes bit 15 the sign: 0xFFFE
    // becomes -2, or 0xFFFFFFFE.
    return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(inst.control & 0xFFFF)));
}

} // namespace

void Translator::S_MOVK(const GcnInstruction& inst) {
    SetDst(inst.dst[0], ir.Imm32(SopkConstant(inst)));
}

// The destination is always written. When SCC is clear it gets its old value back, which has the
// effect of no move without needing a branch.
void Translator::S_CMOVK(const GcnInstruction& inst) {
    const IR::U32 old = GetSrc(inst.dst[0]);
    SetDst(inst.dst[0], IR::U32{ir.Select(ir.GetScc(), ir.Imm32(SopkConstant(inst)), old)});
}

namespace {

// The flag matters only for the four ordered conditions: 0xFFFFFFFF is below 1 when signed and
// above it when unsigned.
IR::U1 Compare(IR::IREmitter& ir, int condition, bool is_signed, const IR::U32& a,
               const IR::U32& b) {
    switch (condition) {
    case Eq:
        return ir.IEqual(a, b);
    case Lg:
        return ir.INotEqual(a, b);
    case Gt:
        return ir.IGreaterThan(a, b, is_signed);
    case Ge:
        return ir.IGreaterThanEqual(a, b, is_signed);
    case Lt:
        return ir.ILessThan(a, b, is_signed);
    // Le has no case of its own and lands here, so a new condition needs its own case above.
    default:
        return ir.ILessThanEqual(a, b, is_signed);
    }
}

} // namespace

// The destination field names the left operand here. It is only read, and SCC is the sole result.
void Translator::S_CMPK(int condition, bool is_signed, const GcnInstruction& inst) {
    const IR::U32 d = GetSrc(inst.dst[0]);
    ir.SetScc(Compare(ir, condition, is_signed, d, ir.Imm32(SopkConstant(inst))));
}

// The destination is both operand and result, and the constant may be negative: adding 0xFFFF
// subtracts 1.
void Translator::S_ADDK_I32(const GcnInstruction& inst) {
    const IR::U32 d = GetSrc(inst.dst[0]);
    const IR::U32 k = ir.Imm32(SopkConstant(inst));
    const IR::U32 sum{ir.IAdd(d, k)};
    SetDst(inst.dst[0], sum);
    // The check uses d as read before the write; reading the register again would give the sum.
    ir.SetScc(SignedAddOverflow(d, k, sum, false));
}

// Multiplies the destination in place, keeps the low 32 bits and leaves SCC as it was.
void Translator::S_MULK_I32(const GcnInstruction& inst) {
    const IR::U32 d = GetSrc(inst.dst[0]);
    SetDst(inst.dst[0], IR::U32{ir.IMul(d, ir.Imm32(SopkConstant(inst)))});
}

void Translator::S_CMP(int condition, bool is_signed, const GcnInstruction& inst) {
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    ir.SetScc(Compare(ir, condition, is_signed, s0, s1));
}

// Moves the chosen bit to position 0, isolates it and compares it with the wanted value. With s0 =
// 0x10 and s1 = 4 the bit is 1, so the compare-with-one form sets SCC and the other clears it.
void Translator::S_BITCMP(bool compare_one, bool is_64, const GcnInstruction& inst) {
    if (is_64) {
        const IR::U64 s0 = GetSrc64(inst.src[0]);
        const IR::U32 s1 = GetSrc(inst.src[1]);
        // The bit index always comes from a 32-bit source, even for a 64-bit value, and its low
        // six bits are used.
        const IR::U64 shifted{ir.ShiftRightLogical(s0, IR::U32{ir.BitwiseAnd(s1, ir.Imm32(63u))})};
        const IR::U64 bit{ir.BitwiseAnd(shifted, ir.Imm64(uint64_t{1}))};
        ir.SetScc(ir.IEqual(bit, ir.Imm64(uint64_t{compare_one ? 1u : 0u})));
        return;
    }
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    const IR::U32 shifted{ir.ShiftRightLogical(s0, IR::U32{ir.BitwiseAnd(s1, ir.Imm32(31u))})};
    const IR::U32 bit{ir.BitwiseAnd(shifted, ir.Imm32(1u))};
    ir.SetScc(ir.IEqual(bit, ir.Imm32(compare_one ? 1u : 0u)));
}

#undef SCC_NOT_ZERO32
#undef SCC_NOT_ZERO64

} // namespace Shader
