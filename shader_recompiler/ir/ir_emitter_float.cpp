// Floating-point arithmetic, rounding, exponents and comparisons.
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/ir_emitter_checks.h"

namespace Shader::IR {

namespace {

// The 32-bit form for F32, the 64-bit one for F64, Void for anything else.
constexpr Opcode ByWidth(Type type, Opcode op32, Opcode op64) {
    // Void is a marker here, not a failure. The callers test for it and raise the failure
    // themselves, so that DUSKREND_IR_INVALID_TYPE expands inside the public method and not in
    // this helper.
    return type == Type::F64 ? op64 : type == Type::F32 ? op32 : Opcode::Void;
}

// A comparison's four opcodes follow each other: ordered 32, ordered 64,
// unordered 32, unordered 64.
constexpr Opcode Comparison(Opcode first, Type type, bool ordered) {
    // 4 marks a type that is neither F32 nor F64. It cannot be mistaken for a real step, since the
    // width adds only 0 or 1.
    const uint32_t width = type == Type::F64 ? 1 : type == Type::F32 ? 0 : 4;
    if (width == 4) {
        return Opcode::Void;
    }
    // Steps from the family's first opcode. For FPOrdEqual32 with F64 and ordered false the step
    // is 1 + 2 = 3, which lands on FPUnordEqual64; with F32 and ordered true it is 0, the first
    // opcode itself.
    return static_cast<Opcode>(static_cast<uint32_t>(first) + width + (ordered ? 0 : 2));
}

// The arithmetic in Comparison holds only while the Opcode enumerators keep their order. Each of
// these lines tests one step of one family, so that moving such an opcode stops the build instead
// of emitting a different comparison. A new family needs its own line.
static_assert(Comparison(Opcode::FPOrdEqual32, Type::F64, false) == Opcode::FPUnordEqual64);
static_assert(Comparison(Opcode::FPOrdNotEqual32, Type::F32, false) == Opcode::FPUnordNotEqual32);
static_assert(Comparison(Opcode::FPOrdLessThan32, Type::F64, true) == Opcode::FPOrdLessThan64);
static_assert(Comparison(Opcode::FPOrdGreaterThan32, Type::F64, false) ==
              Opcode::FPUnordGreaterThan64);
static_assert(Comparison(Opcode::FPOrdLessThanEqual32, Type::F64, false) ==
              Opcode::FPUnordLessThanEqual64);
static_assert(Comparison(Opcode::FPOrdGreaterThanEqual32, Type::F64, false) ==
              Opcode::FPUnordGreaterThanEqual64);

} // namespace

// Two operands of one float type, result of that type.
#define DUSKREND_FP_BINARY(op32, op64)                                                             \
    DUSKREND_IR_COMMON_TYPE(type, a, b)                                                            \
    const Opcode op = ByWidth(type, Opcode::op32, Opcode::op64);                                   \
    if (op == Opcode::Void) {                                                                      \
        DUSKREND_IR_INVALID_TYPE(type);                                                            \
    }                                                                                              \
    return Emit<F32F64>(op, a, b)

// The macro is the whole body. It reads the parameters by the names a and b, so these must stay,
// and it ends in a return whose semicolon comes from the line that uses it. With two F32 operands
// the method emits FPAdd32.
F32F64 IREmitter::FPAdd(const F32F64& a, const F32F64& b) {
    DUSKREND_FP_BINARY(FPAdd32, FPAdd64);
}

// Void fills the 64-bit slot, so F64 operands end in the same failure as a type that is no float.
// A caller with F64 values can use FPAdd with FPNeg on the second operand, as both have 64-bit
// forms.
F32F64 IREmitter::FPSub(const F32F64& a, const F32F64& b) {
    // There is no 64-bit subtraction.
    DUSKREND_FP_BINARY(FPSub32, Void);
}

F32F64 IREmitter::FPMul(const F32F64& a, const F32F64& b) {
    DUSKREND_FP_BINARY(FPMul32, FPMul64);
}

F32F64 IREmitter::FPDiv(const F32F64& a, const F32F64& b) {
    DUSKREND_FP_BINARY(FPDiv32, FPDiv64);
}

F32F64 IREmitter::FPMax(const F32F64& a, const F32F64& b) {
    DUSKREND_FP_BINARY(FPMax32, FPMax64);
}

F32F64 IREmitter::FPMin(const F32F64& a, const F32F64& b) {
    DUSKREND_FP_BINARY(FPMin32, FPMin64);
}

#undef DUSKREND_FP_BINARY

// Once the three types are known to be equal, the type of a speaks for all of them and picks the
// opcode. The multiplied pair goes in first and the addend c last.
F32F64 IREmitter::FPFma(const F32F64& a, const F32F64& b, const F32F64& c) {
    DUSKREND_IR_SAME_TYPES3(a, b, c);
    const Opcode op = ByWidth(a.Type(), Opcode::FPFma32, Opcode::FPFma64);
    if (op == Opcode::Void) {
        DUSKREND_IR_INVALID_TYPE(a.Type());
    }
    return Emit<F32F64>(op, a, b, c);
}

// The bounds are operands of the instruction, so they can be values known only at run time. Both
// must have the type of value, as one opcode covers all three.
F32F64 IREmitter::FPClamp(const F32F64& value, const F32F64& min_value, const F32F64& max_value) {
    DUSKREND_IR_SAME_TYPES3(value, min_value, max_value);
    const Opcode op = ByWidth(value.Type(), Opcode::FPClamp32, Opcode::FPClamp64);
    if (op == Opcode::Void) {
        DUSKREND_IR_INVALID_TYPE(value.Type());
    }
    return Emit<F32F64>(op, value, min_value, max_value);
}

// One operand; R is the result type.
#define DUSKREND_FP_UNARY(R, op32, op64)                                                           \
    const Opcode op = ByWidth(value.Type(), Opcode::op32, Opcode::op64);                           \
    if (op == Opcode::Void) {                                                                      \
        DUSKREND_IR_INVALID_TYPE(value.Type());                                                    \
    }                                                                                              \
    return Emit<R>(op, value)

// The unary macro reads its operand by the name value. The first macro argument is the type the
// result is wrapped in, which is F32F64 as long as the result keeps the operand's type.
F32F64 IREmitter::FPAbs(const F32F64& value) {
    DUSKREND_FP_UNARY(F32F64, FPAbs32, FPAbs64);
}

F32F64 IREmitter::FPNeg(const F32F64& value) {
    DUSKREND_FP_UNARY(F32F64, FPNeg32, FPNeg64);
}

F32F64 IREmitter::FPRecip(const F32F64& value) {
    DUSKREND_FP_UNARY(F32F64, FPRecip32, FPRecip64);
}

F32F64 IREmitter::FPRecipSqrt(const F32F64& value) {
    DUSKREND_FP_UNARY(F32F64, FPRecipSqrt32, FPRecipSqrt64);
}

// Takes no bounds, unlike FPClamp: the range belongs to the opcode.
F32F64 IREmitter::FPSaturate(const F32F64& value) {
    DUSKREND_FP_UNARY(F32F64, FPSaturate32, FPSaturate64);
}

// Halfway cases go to the even neighbour: 2.5 becomes 2 and 3.5 becomes 4.
F32F64 IREmitter::FPRoundEven(const F32F64& value) {
    DUSKREND_FP_UNARY(F32F64, FPRoundEven32, FPRoundEven64);
}

F32F64 IREmitter::FPFloor(const F32F64& value) {
    DUSKREND_FP_UNARY(F32F64, FPFloor32, FPFloor64);
}

F32F64 IREmitter::FPCeil(const F32F64& value) {
    DUSKREND_FP_UNARY(F32F64, FPCeil32, FPCeil64);
}

// Rounds toward zero, so it differs from FPFloor for negative input: -1.5 becomes -1 here and -2
// there.
F32F64 IREmitter::FPTrunc(const F32F64& value) {
    DUSKREND_FP_UNARY(F32F64, FPTrunc32, FPTrunc64);
}

F32F64 IREmitter::FPFract(const F32F64& value) {
    DUSKREND_FP_UNARY(F32F64, FPFract32, FPFract64);
}

// The significand keeps the operand's width. The matching exponent is a separate instruction from
// FPFrexpExp, so a caller that needs both calls both with the same value.
F32F64 IREmitter::FPFrexpSig(const F32F64& value) {
    DUSKREND_FP_UNARY(F32F64, FPFrexpSig32, FPFrexpSig64);
}

// The result is a U32 for both widths; only the opcode depends on the operand's type.
U32 IREmitter::FPFrexpExp(const F32F64& value) {
    DUSKREND_FP_UNARY(U32, FPFrexpExp32, FPFrexpExp64);
}

U1 IREmitter::FPIsNan(const F32F64& value) {
    DUSKREND_FP_UNARY(U1, FPIsNan32, FPIsNan64);
}

U1 IREmitter::FPIsInf(const F32F64& value) {
    DUSKREND_FP_UNARY(U1, FPIsInf32, FPIsInf64);
}

#undef DUSKREND_FP_UNARY

// The absolute value has to come before the negation. With both flags set, 2 becomes 2 and then
// -2; the other way round FPAbs would remove the sign just added and give 2. With neither flag the
// operand comes back as it is and nothing is emitted.
F32F64 IREmitter::FPAbsNeg(const F32F64& value, bool abs, bool neg) {
    F32F64 result = value;
    if (abs) {
        result = FPAbs(result);
    }
    if (neg) {
        result = FPNeg(result);
    }
    return result;
}

// From here to FPCmpClass32 the signatures take F32, so there is no width to pick and no Void to
// test for.
F32 IREmitter::FPSqrt(const F32& value) {
    return Emit<F32>(Opcode::FPSqrt, value);
}

F32 IREmitter::FPSin(const F32& value) {
    return Emit<F32>(Opcode::FPSin, value);
}

F32 IREmitter::FPCos(const F32& value) {
    return Emit<F32>(Opcode::FPCos, value);
}

F32 IREmitter::FPExp2(const F32& value) {
    return Emit<F32>(Opcode::FPExp2, value);
}

F32 IREmitter::FPLog2(const F32& value) {
    return Emit<F32>(Opcode::FPLog2, value);
}

// The exponent is an integer operand of type U32, while FPPow takes an F32 one.
F32 IREmitter::FPLdexp(const F32& value, const U32& exponent) {
    return Emit<F32>(Opcode::FPLdexp, value, exponent);
}

F32 IREmitter::FPPow(const F32& base, const F32& exponent) {
    return Emit<F32>(Opcode::FPPow, base, exponent);
}

F32 IREmitter::FPMinTri32(const F32& a, const F32& b, const F32& c) {
    return Emit<F32>(Opcode::FPMinTri32, a, b, c);
}

F32 IREmitter::FPMaxTri32(const F32& a, const F32& b, const F32& c) {
    return Emit<F32>(Opcode::FPMaxTri32, a, b, c);
}

// Gives the middle one of three values: 3 for 1, 5 and 3.
F32 IREmitter::FPMedTri32(const F32& a, const F32& b, const F32& c) {
    return Emit<F32>(Opcode::FPMedTri32, a, b, c);
}

// The mask is an ordinary operand and not part of a flags word, so it need not be a constant.
U1 IREmitter::FPCmpClass32(const F32& value, const U32& class_mask) {
    return Emit<U1>(Opcode::FPCmpClass32, value, class_mask);
}

// Reads lhs, rhs and ordered from the method around it. Pass it the ordered 32-bit opcode of a
// family, since Comparison counts its steps from there; any other member would lead to a wrong
// opcode.
#define DUSKREND_FP_COMPARE(first)                                                                 \
    DUSKREND_IR_SAME_TYPES(lhs, rhs);                                                              \
    const Opcode op = Comparison(Opcode::first, lhs.Type(), ordered);                              \
    if (op == Opcode::Void) {                                                                      \
        DUSKREND_IR_INVALID_TYPE(lhs.Type());                                                      \
    }                                                                                              \
    return Emit<U1>(op, lhs, rhs)

// The flag matters only when an operand is NaN: the ordered form is then false and the unordered
// form true.
U1 IREmitter::FPEqual(const F32F64& lhs, const F32F64& rhs, bool ordered) {
    DUSKREND_FP_COMPARE(FPOrdEqual32);
}

U1 IREmitter::FPNotEqual(const F32F64& lhs, const F32F64& rhs, bool ordered) {
    DUSKREND_FP_COMPARE(FPOrdNotEqual32);
}

U1 IREmitter::FPLessThan(const F32F64& lhs, const F32F64& rhs, bool ordered) {
    DUSKREND_FP_COMPARE(FPOrdLessThan32);
}

U1 IREmitter::FPGreaterThan(const F32F64& lhs, const F32F64& rhs, bool ordered) {
    DUSKREND_FP_COMPARE(FPOrdGreaterThan32);
}

U1 IREmitter::FPLessThanEqual(const F32F64& lhs, const F32F64& rhs, bool ordered) {
    DUSKREND_FP_COMPARE(FPOrdLessThanEqual32);
}

U1 IREmitter::FPGreaterThanEqual(const F32F64& lhs, const F32F64& rhs, bool ordered) {
    DUSKREND_FP_COMPARE(FPOrdGreaterThanEqual32);
}

#undef DUSKREND_FP_COMPARE

// Built from other instructions instead of an opcode of its own. It is true when neither operand
// is NaN: for 1.0 and NaN the two parts are true and false, so the result is false.
U1 IREmitter::FPOrdered(const F32F64& lhs, const F32F64& rhs) {
    DUSKREND_IR_SAME_TYPES(lhs, rhs);
    // Named locals fix the order of the emitted instructions, lhs before rhs. As nested arguments
    // of LogicalAnd they could be evaluated in either order.
    const U1 lhs_number = LogicalNot(FPIsNan(lhs));
    const U1 rhs_number = LogicalNot(FPIsNan(rhs));
    return LogicalAnd(lhs_number, rhs_number);
}

// The exact opposite of FPOrdered, made without LogicalNot: one NaN is enough to make the OR true.
U1 IREmitter::FPUnordered(const F32F64& lhs, const F32F64& rhs) {
    DUSKREND_IR_SAME_TYPES(lhs, rhs);
    const U1 lhs_nan = FPIsNan(lhs);
    const U1 rhs_nan = FPIsNan(rhs);
    return LogicalOr(lhs_nan, rhs_nan);
}

} // namespace Shader::IR
