// Integer arithmetic, shifts, bit fields, minimum and maximum, comparisons and
// the logical operations.
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/ir_emitter_checks.h"

namespace Shader::IR {

namespace {

// The 32-bit form for U32, the 64-bit one for U64, Void for anything else.
constexpr Opcode ByWidth(Type type, Opcode op32, Opcode op64) {
    // Only the unsigned type names U32 and U64 are accepted. Signedness is not part of the type in
    // these methods; it comes from the opcode or from an is_signed flag.
    return type == Type::U64 ? op64 : type == Type::U32 ? op32 : Opcode::Void;
}

// An ordering comparison's four opcodes follow each other: signed 32,
// signed 64, unsigned 32, unsigned 64.
constexpr Opcode Comparison(Opcode first, Type type, bool is_signed) {
    // 4 stands for a type that is neither U32 nor U64. Real widths are 0 and 1, so the marker
    // cannot collide with them.
    const uint32_t width = type == Type::U64 ? 1 : type == Type::U32 ? 0 : 4;
    if (width == 4) {
        return Opcode::Void;
    }
    // For SLessThan32 with U64 and is_signed false the step is 1 + 2 = 3, which gives ULessThan64.
    return static_cast<Opcode>(static_cast<uint32_t>(first) + width + (is_signed ? 0 : 2));
}

// Pins the enumerator order that Comparison counts on. If one of the tested opcodes moves, the
// build stops here instead of a signed comparison silently turning into an unsigned one.
static_assert(Comparison(Opcode::SLessThan32, Type::U64, false) == Opcode::ULessThan64);
static_assert(Comparison(Opcode::SLessThanEqual32, Type::U32, false) == Opcode::ULessThanEqual32);
static_assert(Comparison(Opcode::SGreaterThan32, Type::U64, true) == Opcode::SGreaterThan64);
static_assert(Comparison(Opcode::SGreaterThanEqual32, Type::U64, false) ==
              Opcode::UGreaterThanEqual64);

// True for an immediate whose 32 bits are zero: shifting by it changes nothing.
bool IsZeroShift(const U32& shift) {
    // The test for an immediate comes first, so the number is read only from a value that holds
    // one. A shift computed by another instruction is never taken for zero here, even if it turns
    // out to be zero at run time.
    return shift.IsImmediate() && shift.U32() == 0;
}

} // namespace

// Needs parameters called a and b. R is the type the result is wrapped in; it has no influence on
// the opcode, which depends on the common operand type alone.
#define DUSKREND_INT_BINARY(R, op32, op64)                                                         \
    DUSKREND_IR_COMMON_TYPE(type, a, b)                                                            \
    const Opcode op = ByWidth(type, Opcode::op32, Opcode::op64);                                   \
    if (op == Opcode::Void) {                                                                      \
        DUSKREND_IR_INVALID_TYPE(type);                                                            \
    }                                                                                              \
    return Emit<R>(op, a, b)

U32U64 IREmitter::IAdd(const U32U64& a, const U32U64& b) {
    DUSKREND_INT_BINARY(U32U64, IAdd32, IAdd64);
}

// With Void in the 64-bit slot, U64 operands are refused. The result is a plain Value and not a
// U32U64 as in IAdd, so callers cannot use it directly as an integer.
Value IREmitter::IAddCarry(const U32U64& a, const U32U64& b) {
    DUSKREND_INT_BINARY(Value, IAddCarry32, Void);
}

// Unlike the floating-point subtraction, this one has a 64-bit form.
U32U64 IREmitter::ISub(const U32U64& a, const U32U64& b) {
    DUSKREND_INT_BINARY(U32U64, ISub32, ISub64);
}

U32U64 IREmitter::IMul(const U32U64& a, const U32U64& b) {
    DUSKREND_INT_BINARY(U32U64, IMul32, IMul64);
}

U32U64 IREmitter::BitwiseAnd(const U32U64& a, const U32U64& b) {
    DUSKREND_INT_BINARY(U32U64, BitwiseAnd32, BitwiseAnd64);
}

U32U64 IREmitter::BitwiseOr(const U32U64& a, const U32U64& b) {
    DUSKREND_INT_BINARY(U32U64, BitwiseOr32, BitwiseOr64);
}

U32U64 IREmitter::BitwiseXor(const U32U64& a, const U32U64& b) {
    DUSKREND_INT_BINARY(U32U64, BitwiseXor32, BitwiseXor64);
}

#undef DUSKREND_INT_BINARY

// The operand must be called value. R is separate from the operand type because the counting and
// searching methods below give a U32 even for a U64 operand.
#define DUSKREND_INT_UNARY(R, op32, op64)                                                          \
    const Opcode op = ByWidth(value.Type(), Opcode::op32, Opcode::op64);                           \
    if (op == Opcode::Void) {                                                                      \
        DUSKREND_IR_INVALID_TYPE(value.Type());                                                    \
    }                                                                                              \
    return Emit<R>(op, value)

U32U64 IREmitter::INeg(const U32U64& value) {
    DUSKREND_INT_UNARY(U32U64, INeg32, INeg64);
}

U32U64 IREmitter::BitwiseNot(const U32U64& value) {
    DUSKREND_INT_UNARY(U32U64, BitwiseNot32, BitwiseNot64);
}

// A U32 is wide enough for either width, as the count is at most 64.
U32 IREmitter::BitCount(const U32U64& value) {
    DUSKREND_INT_UNARY(U32, BitCount32, BitCount64);
}

// Works on both widths, while its signed counterpart FindSMsb32 exists for U32 only.
U32 IREmitter::FindUMsb(const U32U64& value) {
    DUSKREND_INT_UNARY(U32, FindUMsb32, FindUMsb64);
}

U32 IREmitter::FindILsb(const U32U64& value) {
    DUSKREND_INT_UNARY(U32, FindILsb32, FindILsb64);
}

#undef DUSKREND_INT_UNARY

// The zero test comes before the type test, so a shift by an immediate 0 hands back base itself:
// no instruction is emitted and the type of base is not looked at. Callers must not expect a new
// instruction for each call. Otherwise the opcode follows the type of base, while the shift amount
// is a U32 for both widths.
#define DUSKREND_SHIFT(op32, op64)                                                                 \
    if (IsZeroShift(shift)) {                                                                      \
        return base;                                                                               \
    }                                                                                              \
    const Opcode op = ByWidth(base.Type(), Opcode::op32, Opcode::op64);                            \
    if (op == Opcode::Void) {                                                                      \
        DUSKREND_IR_INVALID_TYPE(base.Type());                                                     \
    }                                                                                              \
    return Emit<U32U64>(op, base, shift)

U32U64 IREmitter::ShiftLeftLogical(const U32U64& base, const U32& shift) {
    DUSKREND_SHIFT(ShiftLeftLogical32, ShiftLeftLogical64);
}

// Fills with zeros from the top: 0x80000000 shifted by 4 gives 0x08000000. ShiftRightArithmetic
// repeats the sign bit and gives 0xF8000000.
U32U64 IREmitter::ShiftRightLogical(const U32U64& base, const U32& shift) {
    DUSKREND_SHIFT(ShiftRightLogical32, ShiftRightLogical64);
}

U32U64 IREmitter::ShiftRightArithmetic(const U32U64& base, const U32& shift) {
    DUSKREND_SHIFT(ShiftRightArithmetic32, ShiftRightArithmetic64);
}

#undef DUSKREND_SHIFT

// Offset and count are U32 even when base and insert are U64, so only the first two take part in
// the type test. With base 0xFF00, insert 0xA, offset 4 and count 4 the result is 0xFFA0.
U32U64 IREmitter::BitFieldInsert(const U32U64& base, const U32U64& insert, const U32& offset,
                                 const U32& count) {
    DUSKREND_IR_SAME_TYPES(base, insert);
    const Opcode op = ByWidth(base.Type(), Opcode::BitFieldInsert32, Opcode::BitFieldInsert64);
    if (op == Opcode::Void) {
        DUSKREND_IR_INVALID_TYPE(base.Type());
    }
    return Emit<U32U64>(op, base, insert, offset, count);
}

// The flag decides what fills the bits above the field. Offset 4 and count 4 on 0xF0 give 0xF
// unsigned, but 0xFFFFFFFF signed, because the field's top bit is set and is copied upwards.
U32 IREmitter::BitFieldExtract(const U32& base, const U32& offset, const U32& count,
                               bool is_signed) {
    return Emit<U32>(is_signed ? Opcode::BitFieldSExtract : Opcode::BitFieldUExtract, base, offset,
                     count);
}

U32 IREmitter::IAbs32(const U32& value) {
    return Emit<U32>(Opcode::IAbs32, value);
}

U32 IREmitter::BitReverse32(const U32& value) {
    return Emit<U32>(Opcode::BitReverse32, value);
}

U32 IREmitter::FindSMsb32(const U32& value) {
    return Emit<U32>(Opcode::FindSMsb32, value);
}

// The flag becomes an immediate third operand, so it is settled when the instruction is made and
// cannot depend on a run-time value.
U32 IREmitter::MaskedBitCount32(const U32& a, const U32& b, bool flag) {
    return Emit<U32>(Opcode::MaskedBitCount32, a, b, Imm1(flag));
}

// The methods from here to UClamp32 name their signedness themselves. The ones with an is_signed
// flag further down emit the same opcodes for minimum, maximum and median, so a change to an
// opcode concerns both groups.
U32 IREmitter::SMin32(const U32& a, const U32& b) {
    return Emit<U32>(Opcode::SMin32, a, b);
}

U32 IREmitter::UMin32(const U32& a, const U32& b) {
    return Emit<U32>(Opcode::UMin32, a, b);
}

U32 IREmitter::SMax32(const U32& a, const U32& b) {
    return Emit<U32>(Opcode::SMax32, a, b);
}

U32 IREmitter::UMax32(const U32& a, const U32& b) {
    return Emit<U32>(Opcode::UMax32, a, b);
}

U32 IREmitter::SMinTri32(const U32& a, const U32& b, const U32& c) {
    return Emit<U32>(Opcode::SMinTri32, a, b, c);
}

U32 IREmitter::UMinTri32(const U32& a, const U32& b, const U32& c) {
    return Emit<U32>(Opcode::UMinTri32, a, b, c);
}

U32 IREmitter::SMaxTri32(const U32& a, const U32& b, const U32& c) {
    return Emit<U32>(Opcode::SMaxTri32, a, b, c);
}

U32 IREmitter::UMaxTri32(const U32& a, const U32& b, const U32& c) {
    return Emit<U32>(Opcode::UMaxTri32, a, b, c);
}

U32 IREmitter::SMedTri32(const U32& a, const U32& b, const U32& c) {
    return Emit<U32>(Opcode::SMedTri32, a, b, c);
}

U32 IREmitter::UMedTri32(const U32& a, const U32& b, const U32& c) {
    return Emit<U32>(Opcode::UMedTri32, a, b, c);
}

// Value first, then the lower and the upper bound, the same operand order as in FPClamp.
U32 IREmitter::SClamp32(const U32& value, const U32& min_value, const U32& max_value) {
    return Emit<U32>(Opcode::SClamp32, value, min_value, max_value);
}

U32 IREmitter::UClamp32(const U32& value, const U32& min_value, const U32& max_value) {
    return Emit<U32>(Opcode::UClamp32, value, min_value, max_value);
}

// Gives the upper 32 bits of the 64-bit product, which depend on the sign. For 0xFFFFFFFF times 2
// the signed product is -2 with upper half 0xFFFFFFFF; the unsigned one is 0x1FFFFFFFE with upper
// half 1.
U32 IREmitter::IMulHi(const U32& a, const U32& b, bool is_signed) {
    return Emit<U32>(is_signed ? Opcode::SMulHi : Opcode::UMulHi, a, b);
}

// 0xFFFFFFFA divided by 2 is 0xFFFFFFFD when signed (-6 to -3) and 0x7FFFFFFD when unsigned. A
// zero divisor gets no special treatment at this point: the instruction is emitted as for any
// other b.
U32 IREmitter::IDiv(const U32& a, const U32& b, bool is_signed) {
    return Emit<U32>(is_signed ? Opcode::SDiv32 : Opcode::UDiv32, a, b);
}

U32 IREmitter::IMod(const U32& a, const U32& b, bool is_signed) {
    return Emit<U32>(is_signed ? Opcode::SMod32 : Opcode::UMod32, a, b);
}

// Picks the opcode directly instead of calling SMin32 or UMin32. Of 0xFFFFFFFF and 1 the signed
// form gives 0xFFFFFFFF, the unsigned one 1.
U32 IREmitter::IMin(const U32& a, const U32& b, bool is_signed) {
    return Emit<U32>(is_signed ? Opcode::SMin32 : Opcode::UMin32, a, b);
}

U32 IREmitter::IMax(const U32& a, const U32& b, bool is_signed) {
    return Emit<U32>(is_signed ? Opcode::SMax32 : Opcode::UMax32, a, b);
}

U32 IREmitter::IMinTri(const U32& a, const U32& b, const U32& c, bool is_signed) {
    return Emit<U32>(is_signed ? Opcode::SMinTri32 : Opcode::UMinTri32, a, b, c);
}

U32 IREmitter::IMaxTri(const U32& a, const U32& b, const U32& c, bool is_signed) {
    return Emit<U32>(is_signed ? Opcode::SMaxTri32 : Opcode::UMaxTri32, a, b, c);
}

// Signedness can change which value is in the middle: for 0xFFFFFFFF, 0 and 1 it is 0 when signed
// and 1 when unsigned.
U32 IREmitter::IMedTri(const U32& a, const U32& b, const U32& c, bool is_signed) {
    return Emit<U32>(is_signed ? Opcode::SMedTri32 : Opcode::UMedTri32, a, b, c);
}

// Expects lhs, rhs and is_signed in the method around it, and the signed 32-bit opcode of a family
// as its argument, because Comparison steps forward from that one.
#define DUSKREND_INT_COMPARE(first)                                                                \
    DUSKREND_IR_SAME_TYPES(lhs, rhs);                                                              \
    const Opcode op = Comparison(Opcode::first, lhs.Type(), is_signed);                            \
    if (op == Opcode::Void) {                                                                      \
        DUSKREND_IR_INVALID_TYPE(lhs.Type());                                                      \
    }                                                                                              \
    return Emit<U1>(op, lhs, rhs)

U1 IREmitter::ILessThan(const U32U64& lhs, const U32U64& rhs, bool is_signed) {
    DUSKREND_INT_COMPARE(SLessThan32);
}

U1 IREmitter::ILessThanEqual(const U32U64& lhs, const U32U64& rhs, bool is_signed) {
    DUSKREND_INT_COMPARE(SLessThanEqual32);
}

U1 IREmitter::IGreaterThan(const U32U64& lhs, const U32U64& rhs, bool is_signed) {
    DUSKREND_INT_COMPARE(SGreaterThan32);
}

U1 IREmitter::IGreaterThanEqual(const U32U64& lhs, const U32U64& rhs, bool is_signed) {
    DUSKREND_INT_COMPARE(SGreaterThanEqual32);
}

#undef DUSKREND_INT_COMPARE

// Equality does not depend on signedness, so there are only two opcodes and ByWidth picks between
// them. The four-opcode layout behind Comparison does not apply here.
U1 IREmitter::IEqual(const U32U64& lhs, const U32U64& rhs) {
    DUSKREND_IR_SAME_TYPES(lhs, rhs);
    const Opcode op = ByWidth(lhs.Type(), Opcode::IEqual32, Opcode::IEqual64);
    if (op == Opcode::Void) {
        DUSKREND_IR_INVALID_TYPE(lhs.Type());
    }
    return Emit<U1>(op, lhs, rhs);
}

U1 IREmitter::INotEqual(const U32U64& lhs, const U32U64& rhs) {
    DUSKREND_IR_SAME_TYPES(lhs, rhs);
    const Opcode op = ByWidth(lhs.Type(), Opcode::INotEqual32, Opcode::INotEqual64);
    if (op == Opcode::Void) {
        DUSKREND_IR_INVALID_TYPE(lhs.Type());
    }
    return Emit<U1>(op, lhs, rhs);
}

// Both operands are values that have been made before the call, so nothing is skipped when the
// first one is false. FPOrdered builds on this method and FPUnordered on LogicalOr.
U1 IREmitter::LogicalAnd(const U1& a, const U1& b) {
    return Emit<U1>(Opcode::LogicalAnd, a, b);
}

U1 IREmitter::LogicalOr(const U1& a, const U1& b) {
    return Emit<U1>(Opcode::LogicalOr, a, b);
}

U1 IREmitter::LogicalXor(const U1& a, const U1& b) {
    return Emit<U1>(Opcode::LogicalXor, a, b);
}

} // namespace Shader::IR
