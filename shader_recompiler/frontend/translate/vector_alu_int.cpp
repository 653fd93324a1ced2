// Vector ALU translation of the integer arithmetic, shifts, logic and bit fields, the carry
// forms and the VOPC compares, with their VCC, SGPR-pair and EXEC writes.
#include <algorithm>
#include "common/assert.h"
#include "shader_recompiler/frontend/translate/translate.h"
#include "shader_recompiler/ir/float_class.h"

namespace Shader {

namespace {

using IKind = GcnOperandKind;

// True just for a constant known at translation time. A register that will hold 0 when the shader
// runs answers false, so V_SAD_U32 then takes its general path. IsImmediate must be tested first,
// because U32() reads the constant's value.
bool IsImmediateZero(const IR::U32& value) {
    return value.IsImmediate() && value.U32() == 0;
}

} // namespace

// Returns true once the opcode has been translated, and false from the default case, where nothing
// has been emitted. The compares, carry forms, V_SAD_U32, V_BFE, V_FFBH and V_ALIGN go to their
// own methods; the rest is emitted in place.
bool Translator::EmitVectorInteger(const GcnInstruction& inst) {
    using Op = GcnOpcode;
    using C = CompareCondition;
    // Reading a source may emit IR. C++ leaves the evaluation order of function arguments open, so
    // the cases below read the first source into a local before another read appears in an
    // argument list. That keeps the emitted order the same with different compilers.
    const auto u32 = [&](uint32_t i) { return GetSrc<IR::U32>(inst.src[i]); };
    const auto set = [&](const IR::U32& value) { SetDst(inst.dst[0], value); };
    // Keeps a 32-bit shift amount within 0 to 31, so 33 shifts by 1 and 32 shifts by 0. No 32-bit
    // shift below is then asked to move by the full width or more.
    const auto mask31 = [&](const IR::U32& value) {
        return IR::U32{ir.BitwiseAnd(value, ir.Imm32(31u))};
    };
    switch (inst.opcode) {
    // Float compares.
    case Op::V_CMP_F_F32: V_CMP_F32(C::F, true, false, inst); return true;
    // The first flag asks for an ordered compare, which is false when an operand is NaN. The
    // second marks the CMPX form, which also narrows EXEC.
    case Op::V_CMP_LT_F32: V_CMP_F32(C::LT, true, false, inst); return true;
    case Op::V_CMP_EQ_F32: V_CMP_F32(C::EQ, true, false, inst); return true;
    case Op::V_CMP_LE_F32: V_CMP_F32(C::LE, true, false, inst); return true;
    case Op::V_CMP_GT_F32: V_CMP_F32(C::GT, true, false, inst); return true;
    case Op::V_CMP_LG_F32: V_CMP_F32(C::LG, true, false, inst); return true;
    case Op::V_CMP_GE_F32: V_CMP_F32(C::GE, true, false, inst); return true;
    case Op::V_CMP_U_F32: V_CMP_F32(C::U, true, false, inst); return true;
    // A negated compare must be true for NaN, so it becomes the opposite condition with ordered
    // off. With a = NaN and b = 1, a >= b is false and NGE must give true; an unordered LT does,
    // where an ordered LT would give false.
    case Op::V_CMP_NGE_F32: V_CMP_F32(C::LT, false, false, inst); return true;
    case Op::V_CMP_NGT_F32: V_CMP_F32(C::LE, false, false, inst); return true;
    case Op::V_CMP_NLE_F32: V_CMP_F32(C::GT, false, false, inst); return true;
    // "Not equal" has to hold when an operand is NaN, which makes it the unordered LG. The plain
    // LG forms are ordered and give false there.
    case Op::V_CMP_NEQ_F32: V_CMP_F32(C::LG, false, false, inst); return true;
    case Op::V_CMP_NLT_F32: V_CMP_F32(C::GE, false, false, inst); return true;
    case Op::V_CMPX_F_F32: V_CMP_F32(C::F, true, true, inst); return true;
    case Op::V_CMPX_LT_F32: V_CMP_F32(C::LT, true, true, inst); return true;
    case Op::V_CMPX_EQ_F32: V_CMP_F32(C::EQ, true, true, inst); return true;
    case Op::V_CMPX_LE_F32: V_CMP_F32(C::LE, true, true, inst); return true;
    case Op::V_CMPX_GT_F32: V_CMP_F32(C::GT, true, true, inst); return true;
    case Op::V_CMPX_LG_F32: V_CMP_F32(C::LG, true, true, inst); return true;
    case Op::V_CMPX_GE_F32: V_CMP_F32(C::GE, true, true, inst); return true;
    case Op::V_CMPX_NGE_F32: V_CMP_F32(C::LT, false, true, inst); return true;
    // The negation of "less or greater" is "equal or unordered", hence EQ with ordered off.
    case Op::V_CMPX_NLG_F32: V_CMP_F32(C::EQ, false, true, inst); return true;
    case Op::V_CMPX_NGT_F32: V_CMP_F32(C::LE, false, true, inst); return true;
    case Op::V_CMPX_NLE_F32: V_CMP_F32(C::GT, false, true, inst); return true;
    case Op::V_CMPX_NEQ_F32: V_CMP_F32(C::LG, false, true, inst); return true;
    case Op::V_CMPX_NLT_F32: V_CMP_F32(C::GE, false, true, inst); return true;
    case Op::V_CMP_F_F64: V_CMP_F64(C::F, true, false, inst); return true;
    case Op::V_CMP_LT_F64: V_CMP_F64(C::LT, true, false, inst); return true;
    case Op::V_CMP_EQ_F64: V_CMP_F64(C::EQ, true, false, inst); return true;
    case Op::V_CMP_LE_F64: V_CMP_F64(C::LE, true, false, inst); return true;
    case Op::V_CMP_GT_F64: V_CMP_F64(C::GT, true, false, inst); return true;
    case Op::V_CMP_LG_F64: V_CMP_F64(C::LG, true, false, inst); return true;
    case Op::V_CMP_GE_F64: V_CMP_F64(C::GE, true, false, inst); return true;
    case Op::V_CMP_U_F64: V_CMP_F64(C::U, true, false, inst); return true;
    case Op::V_CMP_NGE_F64: V_CMP_F64(C::LT, false, false, inst); return true;
    case Op::V_CMP_NGT_F64: V_CMP_F64(C::LE, false, false, inst); return true;
    case Op::V_CMP_NLE_F64: V_CMP_F64(C::GT, false, false, inst); return true;
    case Op::V_CMP_NEQ_F64: V_CMP_F64(C::LG, false, false, inst); return true;
    case Op::V_CMP_NLT_F64: V_CMP_F64(C::GE, false, false, inst); return true;
    case Op::V_CMP_CLASS_F32: V_CMP_CLASS_F32(inst); return true;

    // Integer compares.
    case Op::V_CMP_LT_I32: V_CMP_U32(C::LT, true, false, inst); return true;
    // In the integer rows the first flag means signed, not ordered. It makes no difference to EQ
    // and LG, but LT, LE, GT and GE depend on it.
    case Op::V_CMP_EQ_I32: V_CMP_U32(C::EQ, true, false, inst); return true;
    case Op::V_CMP_LE_I32: V_CMP_U32(C::LE, true, false, inst); return true;
    case Op::V_CMP_GT_I32: V_CMP_U32(C::GT, true, false, inst); return true;
    case Op::V_CMP_NE_I32: V_CMP_U32(C::LG, true, false, inst); return true;
    case Op::V_CMP_GE_I32: V_CMP_U32(C::GE, true, false, inst); return true;
    case Op::V_CMPX_LT_I32: V_CMP_U32(C::LT, true, true, inst); return true;
    case Op::V_CMPX_EQ_I32: V_CMP_U32(C::EQ, true, true, inst); return true;
    case Op::V_CMPX_LE_I32: V_CMP_U32(C::LE, true, true, inst); return true;
    case Op::V_CMPX_GT_I32: V_CMP_U32(C::GT, true, true, inst); return true;
    case Op::V_CMPX_LG_I32: V_CMP_U32(C::LG, true, true, inst); return true;
    case Op::V_CMPX_GE_I32: V_CMP_U32(C::GE, true, true, inst); return true;
    case Op::V_CMP_F_U32: V_CMP_U32(C::F, false, false, inst); return true;
    case Op::V_CMP_LT_U32: V_CMP_U32(C::LT, false, false, inst); return true;
    case Op::V_CMP_EQ_U32: V_CMP_U32(C::EQ, false, false, inst); return true;
    case Op::V_CMP_LE_U32: V_CMP_U32(C::LE, false, false, inst); return true;
    case Op::V_CMP_GT_U32: V_CMP_U32(C::GT, false, false, inst); return true;
    case Op::V_CMP_NE_U32: V_CMP_U32(C::LG, false, false, inst); return true;
    case Op::V_CMP_GE_U32: V_CMP_U32(C::GE, false, false, inst); return true;
    // TRU is understood by IntegerCompare alone; FloatCompare has no case for it and would reach
    // UNREACHABLE.
    case Op::V_CMP_TRU_U32: V_CMP_U32(C::TRU, false, false, inst); return true;
    case Op::V_CMPX_F_U32: V_CMP_U32(C::F, false, true, inst); return true;
    case Op::V_CMPX_LT_U32: V_CMP_U32(C::LT, false, true, inst); return true;
    case Op::V_CMPX_EQ_U32: V_CMP_U32(C::EQ, false, true, inst); return true;
    case Op::V_CMPX_LE_U32: V_CMP_U32(C::LE, false, true, inst); return true;
    case Op::V_CMPX_GT_U32: V_CMP_U32(C::GT, false, true, inst); return true;
    case Op::V_CMPX_NE_U32: V_CMP_U32(C::LG, false, true, inst); return true;
    case Op::V_CMPX_GE_U32: V_CMP_U32(C::GE, false, true, inst); return true;
    case Op::V_CMPX_TRU_U32: V_CMP_U32(C::TRU, false, true, inst); return true;
    case Op::V_CMP_F_I64: V_CMP_U64(C::F, true, false, inst); return true;
    case Op::V_CMP_LT_I64: V_CMP_U64(C::LT, true, false, inst); return true;
    case Op::V_CMP_EQ_I64: V_CMP_U64(C::EQ, true, false, inst); return true;
    case Op::V_CMP_LE_I64: V_CMP_U64(C::LE, true, false, inst); return true;
    case Op::V_CMP_GT_I64: V_CMP_U64(C::GT, true, false, inst); return true;
    case Op::V_CMP_LG_I64: V_CMP_U64(C::LG, true, false, inst); return true;
    case Op::V_CMP_GE_I64: V_CMP_U64(C::GE, true, false, inst); return true;
    case Op::V_CMP_TRU_I64: V_CMP_U64(C::TRU, true, false, inst); return true;
    case Op::V_CMPX_EQ_I64: V_CMP_U64(C::EQ, true, true, inst); return true;
    case Op::V_CMP_LT_U64: V_CMP_U64(C::LT, false, false, inst); return true;
    case Op::V_CMP_EQ_U64: V_CMP_U64(C::EQ, false, false, inst); return true;
    case Op::V_CMP_GT_U64: V_CMP_U64(C::GT, false, false, inst); return true;
    case Op::V_CMP_LG_U64: V_CMP_U64(C::LG, false, false, inst); return true;
    case Op::V_CMPX_EQ_U64: V_CMP_U64(C::EQ, false, true, inst); return true;
    case Op::V_CMPX_LG_U64: V_CMP_U64(C::LG, false, true, inst); return true;

    // Carries and borrows.
    case Op::V_ADD_I32: V_ADD_I32(inst); return true;
    // The flag swaps the operands: V_SUB is src0 - src1 and V_SUBREV is src1 - src0. The borrow
    // pair below uses the same convention.
    case Op::V_SUB_I32: V_SUB_I32(false, inst); return true;
    case Op::V_SUBREV_I32: V_SUB_I32(true, inst); return true;
    case Op::V_ADDC_U32: V_ADDC_U32(inst); return true;
    case Op::V_SUBB_U32: V_SUBB_U32(false, inst); return true;
    case Op::V_SUBBREV_U32: V_SUBB_U32(true, inst); return true;
    case Op::V_MAD_U64_U32: V_MAD_U64_U32(inst); return true;

    // Multiplies, minimum and maximum.
    case Op::V_MUL_I32_I24:
    case Op::V_MUL_U32_U24:
    case Op::V_MAD_I32_I24:
    case Op::V_MAD_U32_U24: {
        // Decides whether bit 23 is taken as a sign bit. The low 24 bits 0xFFFFFF read as -1 in
        // the I24 forms and as 16777215 in the U24 forms.
        const bool is_signed =
            inst.opcode == Op::V_MUL_I32_I24 || inst.opcode == Op::V_MAD_I32_I24;
        // The upper eight bits of a factor are dropped, whatever they hold. This applies to the
        // two factors; the addend of the MAD forms is read at its full 32 bits.
        const auto low24 = [&](uint32_t i) {
            return ir.BitFieldExtract(u32(i), ir.Imm32(0u), ir.Imm32(24u), is_signed);
        };
        const IR::U32 x0 = low24(0);
        // Keeps the low 32 bits of a product that can need 48. Unsigned 0xFFFFFF * 0xFFFFFF leaves
        // 0xFE000001.
        const IR::U32 product{ir.IMul(x0, low24(1))};
        if (inst.opcode == Op::V_MUL_I32_I24 || inst.opcode == Op::V_MUL_U32_U24) {
            set(product);
        } else {
            set(IR::U32{ir.IAdd(product, u32(2))});
        }
        return true;
    }
    case Op::V_MUL_LO_U32:
    case Op::V_MUL_LO_I32: {
        // One path serves both opcodes because the low half of a product does not depend on
        // signedness: 0xFFFFFFFF * 2 gives 0xFFFFFFFE, read either as -2 or as the wrapped
        // unsigned value.
        const IR::U32 a = u32(0);
        set(IR::U32{ir.IMul(a, u32(1))});
        return true;
    }
    case Op::V_MUL_HI_U32:
    case Op::V_MUL_HI_I32: {
        // Unlike the low half, the high half depends on signedness. For 0xFFFFFFFF * 0xFFFFFFFF it
        // is 0xFFFFFFFE unsigned, but 0 signed, since -1 * -1 = 1.
        const IR::U32 a = u32(0);
        set(ir.IMulHi(a, u32(1), inst.opcode == Op::V_MUL_HI_I32));
        return true;
    }
    case Op::V_MIN_I32:
    case Op::V_MIN_U32:
    case Op::V_MAX_I32:
    case Op::V_MAX_U32: {
        // Signedness changes the winner: the minimum of 0xFFFFFFFF and 1 is 0xFFFFFFFF (-1) when
        // signed and 1 when unsigned.
        const bool is_signed = inst.opcode == Op::V_MIN_I32 || inst.opcode == Op::V_MAX_I32;
        const IR::U32 a = u32(0);
        const IR::U32 b = u32(1);
        const bool is_min = inst.opcode == Op::V_MIN_I32 || inst.opcode == Op::V_MIN_U32;
        set(is_min ? ir.IMin(a, b, is_signed) : ir.IMax(a, b, is_signed));
        return true;
    }
    case Op::V_MIN3_I32:
    case Op::V_MIN3_U32:
    case Op::V_MAX3_I32:
    case Op::V_MAX3_U32:
    case Op::V_MED3_I32:
    case Op::V_MED3_U32: {
        // The opcodes left after the MIN3 and MAX3 tests are the two MED3 forms, which yield the
        // middle value: 5, 1 and 3 give 3.
        const bool is_signed = inst.opcode == Op::V_MIN3_I32 || inst.opcode == Op::V_MAX3_I32 ||
                               inst.opcode == Op::V_MED3_I32;
        const IR::U32 a = u32(0);
        const IR::U32 b = u32(1);
        const IR::U32 c = u32(2);
        if (inst.opcode == Op::V_MIN3_I32 || inst.opcode == Op::V_MIN3_U32) {
            set(ir.IMinTri(a, b, c, is_signed));
        } else if (inst.opcode == Op::V_MAX3_I32 || inst.opcode == Op::V_MAX3_U32) {
            set(ir.IMaxTri(a, b, c, is_signed));
        } else {
            set(ir.IMedTri(a, b, c, is_signed));
        }
        return true;
    }
    case Op::V_SAD_U32: V_SAD_U32(inst); return true;

    // Shifts: the amount masked to the operand width.
    case Op::V_LSHL_B32:
    case Op::V_LSHR_B32:
    case Op::V_ASHR_I32:
    case Op::V_LSHLREV_B32:
    case Op::V_LSHRREV_B32:
    case Op::V_ASHRREV_I32: {
        // The REV opcodes carry the shift amount in src0 and the value in src1, the other way
        // round from the plain forms. Both sources are read first in operand order, and the roles
        // are assigned afterwards.
        const bool reverse = inst.opcode == Op::V_LSHLREV_B32 ||
                             inst.opcode == Op::V_LSHRREV_B32 || inst.opcode == Op::V_ASHRREV_I32;
        const IR::U32 s0 = u32(0);
        const IR::U32 s1 = u32(1);
        const IR::U32 base = reverse ? s1 : s0;
        // The mask goes on whichever source holds the amount, so it has to follow the swap and not
        // be applied to a fixed operand.
        const IR::U32 amount = mask31(reverse ? s0 : s1);
        if (inst.opcode == Op::V_LSHL_B32 || inst.opcode == Op::V_LSHLREV_B32) {
            set(IR::U32{ir.ShiftLeftLogical(base, amount)});
        } else if (inst.opcode == Op::V_LSHR_B32 || inst.opcode == Op::V_LSHRREV_B32) {
            set(IR::U32{ir.ShiftRightLogical(base, amount)});
        } else {
            set(IR::U32{ir.ShiftRightArithmetic(base, amount)});
        }
        return true;
    }
    case Op::V_LSHL_B64:
    case Op::V_LSHR_B64:
    case Op::V_ASHR_I64: {
        // The value spans a 64-bit operand while the amount is a single 32-bit word. None of these
        // three opcodes is a reversed form, so the value is src0 throughout.
        const IR::U64 base = GetSrc64<IR::U64>(inst.src[0]);
        // Six bits are kept here in place of five, as amounts up to 63 are valid: 40 stays 40, and
        // 64 becomes 0.
        const IR::U32 amount{ir.BitwiseAnd(u32(1), ir.Imm32(63u))};
        IR::U64 result;
        if (inst.opcode == Op::V_LSHL_B64) {
            result = IR::U64{ir.ShiftLeftLogical(base, amount)};
        } else if (inst.opcode == Op::V_LSHR_B64) {
            result = IR::U64{ir.ShiftRightLogical(base, amount)};
        } else {
            result = IR::U64{ir.ShiftRightArithmetic(base, amount)};
        }
        SetDst64(inst.dst[0], result);
        return true;
    }
    case Op::V_LSHL_ADD_U32: {
        const IR::U32 a = u32(0);
        // The shift comes before the add, and just the amount is masked. Sources 3, 4 and 5 give
        // (3 << 4) + 5 = 53.
        const IR::U32 shifted{ir.ShiftLeftLogical(a, mask31(u32(1)))};
        set(IR::U32{ir.IAdd(shifted, u32(2))});
        return true;
    }
    case Op::V_ADD_LSHL_U32: {
        const IR::U32 a = u32(0);
        // Here the add comes first and wraps at 32 bits before the shift. Sources 3, 4 and 5 give
        // (3 + 4) << 5 = 224, so the two combined opcodes are not interchangeable.
        const IR::U32 sum{ir.IAdd(a, u32(1))};
        set(IR::U32{ir.ShiftLeftLogical(sum, mask31(u32(2)))});
        return true;
    }
    case Op::V_LSHL_OR_B32: {
        const IR::U32 a = u32(0);
        const IR::U32 shifted{ir.ShiftLeftLogical(a, mask31(u32(1)))};
        set(IR::U32{ir.BitwiseOr(shifted, u32(2))});
        return true;
    }

    // Logic and bit fields.
    case Op::V_AND_B32:
    case Op::V_OR_B32:
    case Op::V_XOR_B32: {
        const IR::U32 a = u32(0);
        const IR::U32 b = u32(1);
        if (inst.opcode == Op::V_AND_B32) {
            set(IR::U32{ir.BitwiseAnd(a, b)});
        } else if (inst.opcode == Op::V_OR_B32) {
            set(IR::U32{ir.BitwiseOr(a, b)});
        } else {
            set(IR::U32{ir.BitwiseXor(a, b)});
        }
        return true;
    }
    case Op::V_NOT_B32:
        set(IR::U32{ir.BitwiseNot(u32(0))});
        return true;
    case Op::V_AND_OR_B32: {
        const IR::U32 a = u32(0);
        const IR::U32 both{ir.BitwiseAnd(a, u32(1))};
        set(IR::U32{ir.BitwiseOr(both, u32(2))});
        return true;
    }
    case Op::V_OR3_B32: {
        const IR::U32 a = u32(0);
        const IR::U32 either{ir.BitwiseOr(a, u32(1))};
        set(IR::U32{ir.BitwiseOr(either, u32(2))});
        return true;
    }
    // Addition modulo 2^32 gives the same sum however it is grouped, so adding src1 and src2 first
    // does not change the result.
    case Op::V_ADD3_U32: {
        const IR::U32 a = u32(0);
        const IR::U32 b = u32(1);
        set(IR::U32{ir.IAdd(a, ir.IAdd(b, u32(2)))});
        return true;
    }
    case Op::V_BFM_B32: {
        // Width and offset each use five bits, so a width of 32 reads as 0 and yields an empty
        // mask; the longest run is 31 ones. Width 4 with offset 8 gives (1 << 4) - 1 = 0xF, then
        // 0xF00.
        const IR::U32 width = ir.BitFieldExtract(u32(0), ir.Imm32(0u), ir.Imm32(5u));
        const IR::U32 offset = ir.BitFieldExtract(u32(1), ir.Imm32(0u), ir.Imm32(5u));
        const IR::U32 ones{ir.ISub(ir.ShiftLeftLogical(ir.Imm32(1u), width), ir.Imm32(1u))};
        set(IR::U32{ir.ShiftLeftLogical(ones, offset)});
        return true;
    }
    case Op::V_BFE_U32:
    case Op::V_BFE_I32: V_BFE(inst.opcode == Op::V_BFE_I32, inst); return true;
    case Op::V_BFI_B32: {
        // Takes src1 where the mask bit is 1 and src2 where it is 0. Mask 0xFF00 with 0x1234 and
        // 0xABCD gives 0x1200 | 0x00CD = 0x12CD.
        const IR::U32 mask = u32(0);
        const IR::U32 a{ir.BitwiseAnd(mask, u32(1))};
        const IR::U32 b{ir.BitwiseAnd(ir.BitwiseNot(mask), u32(2))};
        set(IR::U32{ir.BitwiseOr(a, b)});
        return true;
    }
    case Op::V_BFREV_B32:
        set(ir.BitReverse32(u32(0)));
        return true;
    case Op::V_BCNT_U32_B32: {
        // The second operand is added to the count, which lets a shader chain two of these to
        // count the bits of a 64-bit value.
        const IR::U32 count = ir.BitCount(u32(0));
        set(IR::U32{ir.IAdd(count, u32(1))});
        return true;
    }
    case Op::V_MBCNT_LO_U32_B32:
    case Op::V_MBCNT_HI_U32_B32: {
        // The flag tells the LO half of the lane mask from the HI half. The running count comes in
        // through src1, so a LO result fed to HI counts over both halves, the usual way for a
        // shader to find its lane index.
        const IR::U32 mask = u32(0);
        set(ir.MaskedBitCount32(mask, u32(1), inst.opcode == Op::V_MBCNT_HI_U32_B32));
        return true;
    }
    // The lowest set bit is wanted as a position from bit 0, so the 31 - n step of V_FFBH has no
    // counterpart here.
    case Op::V_FFBL_B32:
        set(ir.FindILsb(u32(0)));
        return true;
    case Op::V_FFBH_U32:
    case Op::V_FFBH_I32: V_FFBH(inst.opcode == Op::V_FFBH_I32, inst); return true;
    case Op::V_ALIGNBIT_B32:
    case Op::V_ALIGNBYTE_B32: V_ALIGN(inst.opcode == Op::V_ALIGNBYTE_B32, inst); return true;
    // An opcode that is not an integer form or a compare handled above is left to the caller, with
    // no operand read.
    default:
        return false;
    }
}

// ---- Compares ----

void Translator::WriteCompareResult(bool writes_exec, const IR::U1& result,
                                    const GcnInstruction& inst) {
    // Both paths write the lane mask through dst[1]. There is no VCC fallback here as in
    // SetCarryOut, so that operand has to name the destination pair. The plain form leaves EXEC as
    // it was.
    if (!writes_exec) {
        return SetDst64(inst.dst[1], ir.Ballot(result));
    }
    // Inactive lanes get 0 in both EXEC and SD.
    const IR::U1 active = ir.LogicalAnd(ir.GetExec(), result);
    // The narrowed mask is formed from the old EXEC before EXEC is replaced, and the same value
    // feeds the ballot. With lanes 1011 active and a result of 0110, both destinations receive
    // 0010.
    ir.SetExec(active);
    SetDst64(inst.dst[1], ir.Ballot(active));
}

// Builds one lane's result for either float width. The ordered flag decides what NaN gives in the
// six relational conditions: false when ordered, true when not. F and U ignore it.
IR::U1 Translator::FloatCompare(CompareCondition condition, bool ordered, const IR::F32F64& a,
                                const IR::F32F64& b) {
    switch (condition) {
    case CompareCondition::F:
        return ir.Imm1(false);
    case CompareCondition::EQ:
        return ir.FPEqual(a, b, ordered);
    case CompareCondition::LG:
        return ir.FPNotEqual(a, b, ordered);
    case CompareCondition::GT:
        return ir.FPGreaterThan(a, b, ordered);
    case CompareCondition::GE:
        return ir.FPGreaterThanEqual(a, b, ordered);
    case CompareCondition::LT:
        return ir.FPLessThan(a, b, ordered);
    case CompareCondition::LE:
        return ir.FPLessThanEqual(a, b, ordered);
    case CompareCondition::U:
        // Unordered means that at least one side is NaN, so two NaN tests stand in for a compare.
        return ir.LogicalOr(ir.FPIsNan(a), ir.FPIsNan(b));
    // TRU lands here, as no float opcode in EmitVectorInteger asks for it. A new opcode that does
    // needs a case first.
    default:
        UNREACHABLE();
    }
}

// The operands carry no sign of their own; is_signed picks how their bits are ordered. 0xFFFFFFFF
// < 1 is true when signed and false when unsigned. Equality and the two constant conditions do not
// use it.
IR::U1 Translator::IntegerCompare(CompareCondition condition, bool is_signed,
                                  const IR::U32U64& a, const IR::U32U64& b) {
    switch (condition) {
    case CompareCondition::F:
        return ir.Imm1(false);
    case CompareCondition::TRU:
        return ir.Imm1(true);
    case CompareCondition::EQ:
        return ir.IEqual(a, b);
    case CompareCondition::LG:
        return ir.INotEqual(a, b);
    case CompareCondition::GT:
        return ir.IGreaterThan(a, b, is_signed);
    case CompareCondition::GE:
        return ir.IGreaterThanEqual(a, b, is_signed);
    case CompareCondition::LT:
        return ir.ILessThan(a, b, is_signed);
    case CompareCondition::LE:
        return ir.ILessThanEqual(a, b, is_signed);
    // U would land here, because integers have no unordered values.
    default:
        UNREACHABLE();
    }
}

// Reads both sources, lets FloatCompare build the lane's result and leaves the destinations to
// WriteCompareResult. The three other widths and types below follow the same path, so a change to
// how masks are written belongs in WriteCompareResult.
void Translator::V_CMP_F32(CompareCondition condition, bool ordered, bool writes_exec,
                           const GcnInstruction& inst) {
    const IR::F32 a = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 b = GetSrc<IR::F32>(inst.src[1]);
    WriteCompareResult(writes_exec, FloatCompare(condition, ordered, a, b), inst);
}

// Differs from the F32 form in reading through GetSrc64, since each operand is 64 bits wide.
void Translator::V_CMP_F64(CompareCondition condition, bool ordered, bool writes_exec,
                           const GcnInstruction& inst) {
    const IR::F64 a = GetSrc64<IR::F64>(inst.src[0]);
    const IR::F64 b = GetSrc64<IR::F64>(inst.src[1]);
    WriteCompareResult(writes_exec, FloatCompare(condition, ordered, a, b), inst);
}

// Signed and unsigned opcodes both read plain 32-bit words here; the sign enters in
// IntegerCompare.
void Translator::V_CMP_U32(CompareCondition condition, bool is_signed, bool writes_exec,
                           const GcnInstruction& inst) {
    const IR::U32 a = GetSrc<IR::U32>(inst.src[0]);
    const IR::U32 b = GetSrc<IR::U32>(inst.src[1]);
    WriteCompareResult(writes_exec, IntegerCompare(condition, is_signed, a, b), inst);
}

// Also serves the I64 opcodes, through is_signed. The sources are 64-bit operands.
void Translator::V_CMP_U64(CompareCondition condition, bool is_signed, bool writes_exec,
                           const GcnInstruction& inst) {
    const IR::U64 a = GetSrc64<IR::U64>(inst.src[0]);
    const IR::U64 b = GetSrc64<IR::U64>(inst.src[1]);
    WriteCompareResult(writes_exec, IntegerCompare(condition, is_signed, a, b), inst);
}

void Translator::V_CMP_CLASS_F32(const GcnInstruction& inst) {
    // The second source is a bit mask of float classes and not a number to compare with, so it is
    // read as an integer while the tested value is read as a float.
    const IR::F32 value = GetSrc<IR::F32>(inst.src[0]);
    const IR::U32 mask = GetSrc<IR::U32>(inst.src[1]);
    // A register mask is resolved by the intrinsic lowering, once constants have propagated.
    const IR::U1 result = mask.IsImmediate() ? IR::EmitFloatClassTest(ir, value, mask.U32())
                                             : ir.FPCmpClass32(value, mask);
    // Writes the mask directly because the one class opcode handled here has no EXEC-writing form
    // to choose between.
    SetDst64(inst.dst[1], ir.Ballot(result));
}

// ---- Carries ----

void Translator::SetCarryOut(const IR::U1& flag, const GcnInstruction& inst) {
    // V_MAD_U64_U32 is decoded with one destination count but names its SDST all the same.
    const bool names_sdst = inst.encoding == GcnEncoding::VOP3 &&
                            inst.dst[1].kind != IKind::Undefined &&
                            inst.dst[1].kind != IKind::VccLo;
    // A decoded second destination, or a VOP3 operand that names something other than VCC,
    // receives the mask as a 64-bit pair. What remains is the implicit case, and a VOP3 form
    // naming VCC with one counted destination, which both end in the VCC write below.
    if (inst.dst_count == 2 || names_sdst) {
        return SetDst64(inst.dst[1], ir.Ballot(flag));
    }
    // The ballot is one 64-bit value but VCC is written as two 32-bit halves: lanes 0 to 31 go to
    // the low word and lanes 32 to 63 to the high word.
    const IR::Value halves = ir.UnpackUint2x32(ir.Ballot(flag));
    ir.SetVccLo(IR::U32{ir.CompositeExtract(halves, 0)});
    ir.SetVccHi(IR::U32{ir.CompositeExtract(halves, 1)});
}

// Gives the current lane's carry as an integer 0 or 1, ready to be added or subtracted. It is the
// reading side of SetCarryOut: the mask comes from an explicit third source if there is one, and
// from VCC otherwise.
IR::U32 Translator::GetCarryIn(const GcnInstruction& inst) {
    IR::U64 mask;
    if (inst.src_count == 3 && inst.src[2].kind != IKind::Undefined) {
        mask = GetSrc64<IR::U64>(inst.src[2]);
    } else {
        const IR::U32 lo = ir.GetVccLo();
        const IR::U32 hi = ir.GetVccHi();
        mask = ir.PackUint2x32(ir.CompositeConstruct(lo, hi));
    }
    // InverseBallot picks the lane's own bit out of the mask. With a mask of 100 binary, lane 2
    // gets 1 and lanes 0 and 1 get 0.
    return IR::U32{ir.Select(ir.InverseBallot(mask), ir.Imm32(1u), ir.Imm32(0u))};
}

void Translator::V_ADD_I32(const GcnInstruction& inst) {
    const IR::U32 a = GetSrc<IR::U32>(inst.src[0]);
    const IR::U32 b = GetSrc<IR::U32>(inst.src[1]);
    const IR::U32 sum{ir.IAdd(a, b)};
    SetDst(inst.dst[0], sum);
    // An unsigned sum has wrapped exactly when it is below one of its addends. 0xFFFFFFFF + 2
    // leaves 1, which is below 0xFFFFFFFF, so the carry is set. The compare must be unsigned, even
    // though the opcode name says I32.
    SetCarryOut(ir.ILessThan(sum, a, false), inst);
}

void Translator::V_SUB_I32(bool reverse, const GcnInstruction& inst) {
    const IR::U32 s0 = GetSrc<IR::U32>(inst.src[0]);
    const IR::U32 s1 = GetSrc<IR::U32>(inst.src[1]);
    // The roles are fixed before the subtraction, so the difference and the borrow test below
    // agree on which operand is taken from which.
    const IR::U32& a = reverse ? s1 : s0;
    const IR::U32& b = reverse ? s0 : s1;
    SetDst(inst.dst[0], IR::U32{ir.ISub(a, b)});
    // A borrow happens exactly when the subtrahend is the larger one, unsigned. 3 - 5 leaves
    // 0xFFFFFFFE and sets it; 5 - 5 leaves 0 and does not.
    SetCarryOut(ir.IGreaterThan(b, a, false), inst);
}

void Translator::V_ADDC_U32(const GcnInstruction& inst) {
    // The incoming carry is read before SetCarryOut runs, as both may use VCC and the write would
    // replace the value needed here.
    const IR::U32 carry = GetCarryIn(inst);
    const IR::U32 a = GetSrc<IR::U32>(inst.src[0]);
    const IR::U32 b = GetSrc<IR::U32>(inst.src[1]);
    const IR::U32 partial{ir.IAdd(a, b)};
    const IR::U32 sum{ir.IAdd(partial, carry)};
    SetDst(inst.dst[0], sum);
    // Either addition can wrap, so both are tested. 0xFFFFFFFF + 0 does not wrap, but adding a
    // carry of 1 then gives 0, which is below the partial sum. Both cannot wrap at once: after a
    // first wrap the partial sum is at most 0xFFFFFFFE.
    SetCarryOut(ir.LogicalOr(ir.ILessThan(partial, a, false), ir.ILessThan(sum, partial, false)),
                inst);
}

void Translator::V_SUBB_U32(bool reverse, const GcnInstruction& inst) {
    // As in V_ADDC_U32, the borrow has to be read before the outgoing one can overwrite the same
    // mask.
    const IR::U32 borrow = GetCarryIn(inst);
    const IR::U32 s0 = GetSrc<IR::U32>(inst.src[0]);
    const IR::U32 s1 = GetSrc<IR::U32>(inst.src[1]);
    const IR::U32& a = reverse ? s1 : s0;
    const IR::U32& b = reverse ? s0 : s1;
    const IR::U32 partial{ir.ISub(a, b)};
    SetDst(inst.dst[0], IR::U32{ir.ISub(partial, borrow)});
    const IR::U32 difference{ir.ISub(a, b)};
    // The borrow arises in the first subtraction or when the incoming borrow is taken off. With 5
    // - 5 and a borrow of 1 the first test is false, but 1 > 0 makes the second true, and the
    // result is 0xFFFFFFFF.
    SetCarryOut(ir.LogicalOr(ir.IGreaterThan(b, a, false),
                             ir.IGreaterThan(borrow, difference, false)),
                inst);
}

void Translator::V_MAD_U64_U32(const GcnInstruction& inst) {
    const IR::U32 a = GetSrc<IR::U32>(inst.src[0]);
    const IR::U32 b = GetSrc<IR::U32>(inst.src[1]);
    const IR::U64 addend = GetSrc64<IR::U64>(inst.src[2]);
    // The factors are widened before the multiply, so no high bits are lost: the largest product,
    // 0xFFFFFFFE00000001, still fits in 64 bits. Multiplying first would keep just the low word.
    const IR::U64 product{ir.IMul(ir.UConvert(64, a), ir.UConvert(64, b))};
    // This is the step that can overflow. 0xFFFFFFFE00000001 + 0x200000000 wraps to 1, which is
    // below both addends, and that is what the carry test looks for.
    const IR::U64 sum{ir.IAdd(product, addend)};
    SetDst64(inst.dst[0], sum);
    // The carry goes where SDST names, as for the other carry forms.
    SetCarryOut(ir.LogicalOr(ir.ILessThan(sum, product, false), ir.ILessThan(sum, addend, false)),
                inst);
}

void Translator::V_SAD_U32(const GcnInstruction& inst) {
    const IR::U32 a = GetSrc<IR::U32>(inst.src[0]);
    const IR::U32 b = GetSrc<IR::U32>(inst.src[1]);
    const IR::U32 c = GetSrc<IR::U32>(inst.src[2]);
    IR::U32 difference;
    // With a constant zero on one side the absolute difference is the other operand, so the
    // minimum, maximum and subtraction need not be emitted.
    if (IsImmediateZero(a)) {
        difference = b;
    } else if (IsImmediateZero(b)) {
        difference = a;
    } else {
        // Larger minus smaller gives the unsigned distance without going below zero: 3 and 10 give
        // 10 - 3 = 7 in either order.
        difference = IR::U32{ir.ISub(ir.UMax32(a, b), ir.UMin32(a, b))};
    }
    // The third source is an accumulator, and the sum wraps at 32 bits.
    SetDst(inst.dst[0], IR::U32{ir.IAdd(difference, c)});
}

// ---- Bit fields ----

void Translator::V_BFE(bool is_signed, const GcnInstruction& inst) {
    const IR::U32 base = GetSrc<IR::U32>(inst.src[0]);
    const IR::U32 offset_src = GetSrc<IR::U32>(inst.src[1]);
    const IR::U32 count_src = GetSrc<IR::U32>(inst.src[2]);
    // Both fields are five bits wide in the hardware, and a field that passes bit 31 reads
    // zeros (or the sign) there: the count is clamped to what is left above the offset.
    if (offset_src.IsImmediate() && count_src.IsImmediate()) {
        // With both fields constant the clamp is worked out here, and the extract receives
        // immediates in place of three extra IR operations.
        const uint32_t offset = offset_src.U32() & 31;
        // The offset is at most 31, so at least one bit is left above it. Offset 28 with count 8
        // becomes min(8, 4) = 4. A count of 32 masks to 0 and selects an empty field.
        const uint32_t count = std::min(count_src.U32() & 31, 32 - offset);
        return SetDst(inst.dst[0],
                      ir.BitFieldExtract(base, ir.Imm32(offset), ir.Imm32(count), is_signed));
    }
    const IR::U32 offset{ir.BitwiseAnd(offset_src, ir.Imm32(31u))};
    const IR::U32 count_masked{ir.BitwiseAnd(count_src, ir.Imm32(31u))};
    // The same mask and clamp as in the constant path, emitted as IR because a field is known only
    // at run time. The two paths must stay in step.
    const IR::U32 count = ir.UMin32(count_masked, IR::U32{ir.ISub(ir.Imm32(32u), offset)});
    SetDst(inst.dst[0], ir.BitFieldExtract(base, offset, count, is_signed));
}

void Translator::V_FFBH(bool is_signed, const GcnInstruction& inst) {
    const IR::U32 value = GetSrc<IR::U32>(inst.src[0]);
    // The signed search looks for the highest bit that differs from the sign bit, the unsigned one
    // for the highest set bit. Both count positions from bit 0.
    const IR::U32 msb = is_signed ? ir.FindSMsb32(value) : ir.FindUMsb(value);
    // The instruction counts from the top, so the position is turned round: 0x00010000 has its
    // highest bit at 16 and gives 31 - 16 = 15.
    const IR::U32 position{ir.ISub(ir.Imm32(31u), msb)};
    IR::U1 found = ir.INotEqual(value, ir.Imm32(0u));
    if (is_signed) {
        // In the signed form -1 has no bit that differs from its sign, just like 0, so both inputs
        // count as not found.
        found = ir.LogicalAnd(found, ir.INotEqual(value, ir.Imm32(0xFFFFFFFFu)));
    }
    // Select replaces the computed position when there is no such bit, so the result is 0xFFFFFFFF
    // and does not depend on 31 - msb for an empty search.
    SetDst(inst.dst[0], IR::U32{ir.Select(found, position, ir.Imm32(0xFFFFFFFFu))});
}

void Translator::V_ALIGN(bool bytes, const GcnInstruction& inst) {
    const IR::U32 high = GetSrc<IR::U32>(inst.src[0]);
    const IR::U32 low = GetSrc<IR::U32>(inst.src[1]);
    const IR::U32 select = GetSrc<IR::U32>(inst.src[2]);
    // Turns both opcodes into one bit count. A byte select of 5 is masked to 1 and becomes 8 bits,
    // so the byte form yields 0, 8, 16 or 24 and the bit form 0 to 31.
    const IR::U32 shift =
        bytes ? IR::U32{ir.ShiftLeftLogical(ir.BitwiseAnd(select, ir.Imm32(3u)), ir.Imm32(3u))}
              : IR::U32{ir.BitwiseAnd(select, ir.Imm32(31u))};
    // The high word moves by 1 and then by 31 - s: never by 32 at once.
    const IR::U32 low_part{ir.ShiftRightLogical(low, shift)};
    // A single shift by 32 - s would need 32 when s is 0. Split in two, that case moves the high
    // word out entirely and the result is the low word unchanged.
    const IR::U32 high_once{ir.ShiftLeftLogical(high, ir.Imm32(1u))};
    const IR::U32 high_part{ir.ShiftLeftLogical(high_once, ir.ISub(ir.Imm32(31u), shift))};
    // The halves fill separate bits: high 0x11223344 and low 0xAABBCCDD with a shift of 8 give
    // 0x00AABBCC | 0x44000000 = 0x44AABBCC.
    SetDst(inst.dst[0], IR::U32{ir.BitwiseOr(low_part, high_part)});
}

} // namespace Shader
