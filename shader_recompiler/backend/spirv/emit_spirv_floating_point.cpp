// 32- and 64-bit float arithmetic, rounding, classification and comparisons. The results of
// add, subtract, multiply, divide and fused multiply-add are decorated NoContraction so that
// the host compiler keeps the rounding of each step.
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"

namespace Shader::Backend::SPIRV {

namespace {

// Annotates the id it is given and hands the same id back, so an emitter can wrap its operation in
// place. The decoration covers that one result and does not spread to operands, so a multiply
// feeding an add needs both to pass through here.
Id Exact(EmitContext& ctx, Id result) {
    ctx.OpDecorate(result, spv::DecorationNoContraction);
    return result;
}

} // namespace

Id EmitFPAbs32(EmitContext& ctx, Id value) {
    return ctx.OpFAbs(ctx.F32[1], value);
}
Id EmitFPAbs64(EmitContext& ctx, Id value) {
    return ctx.OpFAbs(ctx.F64[1], value);
}
Id EmitFPAdd32(EmitContext& ctx, Id a, Id b) {
    return Exact(ctx, ctx.OpFAdd(ctx.F32[1], a, b));
}
Id EmitFPAdd64(EmitContext& ctx, Id a, Id b) {
    return Exact(ctx, ctx.OpFAdd(ctx.F64[1], a, b));
}
Id EmitFPSub32(EmitContext& ctx, Id a, Id b) {
    return Exact(ctx, ctx.OpFSub(ctx.F32[1], a, b));
}
Id EmitFPMul32(EmitContext& ctx, Id a, Id b) {
    return Exact(ctx, ctx.OpFMul(ctx.F32[1], a, b));
}
Id EmitFPMul64(EmitContext& ctx, Id a, Id b) {
    return Exact(ctx, ctx.OpFMul(ctx.F64[1], a, b));
}
Id EmitFPDiv32(EmitContext& ctx, Id a, Id b) {
    return Exact(ctx, ctx.OpFDiv(ctx.F32[1], a, b));
}
Id EmitFPDiv64(EmitContext& ctx, Id a, Id b) {
    return Exact(ctx, ctx.OpFDiv(ctx.F64[1], a, b));
}
// For Fma the decoration also settles the meaning: with it a * b + c counts as one operation,
// without it a driver may evaluate a multiply and then an add, with two roundings.
Id EmitFPFma32(EmitContext& ctx, Id a, Id b, Id c) {
    return Exact(ctx, ctx.OpFma(ctx.F32[1], a, b, c));
}
Id EmitFPFma64(EmitContext& ctx, Id a, Id b, Id c) {
    return Exact(ctx, ctx.OpFma(ctx.F64[1], a, b, c));
}
// FMax and FMin leave open which operand comes back when one is NaN. The three-operand forms below
// use NMax and NMin, which return the operand that is a number.
Id EmitFPMax32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpFMax(ctx.F32[1], a, b);
}
Id EmitFPMax64(EmitContext& ctx, Id a, Id b) {
    return ctx.OpFMax(ctx.F64[1], a, b);
}
Id EmitFPMin32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpFMin(ctx.F32[1], a, b);
}
Id EmitFPMin64(EmitContext& ctx, Id a, Id b) {
    return ctx.OpFMin(ctx.F64[1], a, b);
}
// Nesting two NMin skips NaN at both levels: for 3, NaN, 1 the inner call gives 1 and the outer
// min(3, 1) gives 1. The result is NaN only when all three operands are.
Id EmitFPMinTri32(EmitContext& ctx, Id a, Id b, Id c) {
    const Id f32 = ctx.F32[1];
    return ctx.OpNMin(f32, a, ctx.OpNMin(f32, b, c));
}
// Mirrors EmitFPMinTri32 with NMax: for 3, NaN, 1 the inner call gives 1 and the outer one 3.
Id EmitFPMaxTri32(EmitContext& ctx, Id a, Id b, Id c) {
    const Id f32 = ctx.F32[1];
    return ctx.OpNMax(f32, a, ctx.OpNMax(f32, b, c));
}
Id EmitFPMedTri32(EmitContext& ctx, Id a, Id b, Id c) {
    // With a NaN operand GCN's median degenerates to the NaN-ignoring minimum.
    const Id f32 = ctx.F32[1];
    const Id u1 = ctx.U1[1];
    // True as soon as one of the three operands is NaN.
    const Id nan = ctx.OpLogicalOr(u1, ctx.OpIsNan(u1, a),
                                   ctx.OpLogicalOr(u1, ctx.OpIsNan(u1, b), ctx.OpIsNan(u1, c)));
    // The median is max(min(a, b), min(max(a, b), c)). For 5, 1, 3 this is max(1, min(5, 3)) = 3.
    // The F variants are enough here, because the select below discards this value whenever an
    // operand is NaN.
    const Id med =
        ctx.OpFMax(f32, ctx.OpFMin(f32, a, b), ctx.OpFMin(f32, ctx.OpFMax(f32, a, b), c));
    // For NaN, 2, 7 this gives 2, the value the select then returns.
    const Id min3 = ctx.OpNMin(f32, a, ctx.OpNMin(f32, b, c));
    // Both candidates are computed unconditionally and one is picked, so no control flow is added
    // to the block being emitted.
    return ctx.OpSelect(f32, nan, min3, med);
}
Id EmitFPNeg32(EmitContext& ctx, Id value) {
    return ctx.OpFNegate(ctx.F32[1], value);
}
Id EmitFPNeg64(EmitContext& ctx, Id value) {
    return ctx.OpFNegate(ctx.F64[1], value);
}
// The numerator is a constant of the result's own type, since OpFDiv wants both operands and the
// result to share one type; the 64-bit form therefore builds its own 1.0.
Id EmitFPRecip32(EmitContext& ctx, Id value) {
    return ctx.OpFDiv(ctx.F32[1], ctx.OpConstant(ctx.F32[1], 1.0f), value);
}
Id EmitFPRecip64(EmitContext& ctx, Id value) {
    return ctx.OpFDiv(ctx.F64[1], ctx.OpConstant(ctx.F64[1], 1.0), value);
}
Id EmitFPRecipSqrt32(EmitContext& ctx, Id value) {
    return ctx.OpInverseSqrt(ctx.F32[1], value);
}
Id EmitFPRecipSqrt64(EmitContext& ctx, Id value) {
    return ctx.OpInverseSqrt(ctx.F64[1], value);
}
Id EmitFPSqrt(EmitContext& ctx, Id value) {
    return ctx.OpSqrt(ctx.F32[1], value);
}
// GCN's sine and cosine take revolutions.
Id EmitFPSin(EmitContext& ctx, Id value) {
    // An input of 0.25 is a quarter turn: it is scaled to pi/2 radians and the sine is 1.
    return ctx.OpSin(ctx.F32[1], ctx.OpFMul(ctx.F32[1], ctx.f32_two_pi, value));
}
// Scales like EmitFPSin, so 0.5 becomes pi radians and gives -1.
Id EmitFPCos(EmitContext& ctx, Id value) {
    return ctx.OpCos(ctx.F32[1], ctx.OpFMul(ctx.F32[1], ctx.f32_two_pi, value));
}
Id EmitFPExp2(EmitContext& ctx, Id value) {
    return ctx.OpExp2(ctx.F32[1], value);
}
Id EmitFPLog2(EmitContext& ctx, Id value) {
    return ctx.OpLog2(ctx.F32[1], value);
}
// Operands go through unchanged, so the limits of the GLSL.std.450 Pow apply: the result is
// undefined for x below 0, and for x equal to 0 with y at or below 0.
Id EmitFPPow(EmitContext& ctx, Id x, Id y) {
    return ctx.OpPow(ctx.F32[1], x, y);
}
// Computes value * 2^exponent, so 1.5 with exponent 3 gives 12. The exponent has to be an integer
// id, unlike the float operands of the neighbouring emitters.
Id EmitFPLdexp(EmitContext& ctx, Id value, Id exponent) {
    return ctx.OpLdexp(ctx.F32[1], value, exponent);
}
// NClamp gives the low bound for NaN.
Id EmitFPSaturate32(EmitContext& ctx, Id value) {
    return ctx.OpNClamp(ctx.F32[1], value, ctx.f32_zero, ctx.f32_one);
}
// Same bounds and NaN rule as the 32-bit form, with the constants built as doubles: -0.5 gives 0,
// 2.5 gives 1, NaN gives 0.
Id EmitFPSaturate64(EmitContext& ctx, Id value) {
    const Id f64 = ctx.F64[1];
    return ctx.OpNClamp(f64, value, ctx.OpConstant(f64, 0.0), ctx.OpConstant(f64, 1.0));
}
// Unlike the saturate emitters this uses FClamp, which promises nothing for a NaN value or for min
// above max.
Id EmitFPClamp32(EmitContext& ctx, Id value, Id min, Id max) {
    return ctx.OpFClamp(ctx.F32[1], value, min, max);
}
Id EmitFPClamp64(EmitContext& ctx, Id value, Id min, Id max) {
    return ctx.OpFClamp(ctx.F64[1], value, min, max);
}
// Ties go to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
Id EmitFPRoundEven32(EmitContext& ctx, Id value) {
    return ctx.OpRoundEven(ctx.F32[1], value);
}
Id EmitFPRoundEven64(EmitContext& ctx, Id value) {
    return ctx.OpRoundEven(ctx.F64[1], value);
}
// Rounds towards negative infinity, so -1.5 gives -2, where the ceil and trunc emitters give -1.
Id EmitFPFloor32(EmitContext& ctx, Id value) {
    return ctx.OpFloor(ctx.F32[1], value);
}
Id EmitFPFloor64(EmitContext& ctx, Id value) {
    return ctx.OpFloor(ctx.F64[1], value);
}
Id EmitFPCeil32(EmitContext& ctx, Id value) {
    return ctx.OpCeil(ctx.F32[1], value);
}
Id EmitFPCeil64(EmitContext& ctx, Id value) {
    return ctx.OpCeil(ctx.F64[1], value);
}
Id EmitFPTrunc32(EmitContext& ctx, Id value) {
    return ctx.OpTrunc(ctx.F32[1], value);
}
Id EmitFPTrunc64(EmitContext& ctx, Id value) {
    return ctx.OpTrunc(ctx.F64[1], value);
}
Id EmitFPFract32(EmitContext& ctx, Id value) {
    return ctx.OpFract(ctx.F32[1], value);
}
Id EmitFPFract64(EmitContext& ctx, Id value) {
    return ctx.OpFract(ctx.F64[1], value);
}
// FrexpStruct returns the significand as member 0 and the exponent as member 1. For finite
// non-zero input the significand's magnitude lies in [0.5, 1): 8.0 is 0.5 * 2^4, so this returns
// 0.5.
Id EmitFPFrexpSig32(EmitContext& ctx, Id value) {
    const Id frexp = ctx.OpFrexpStruct(ctx.frexp_result_f32, value);
    return ctx.OpCompositeExtract(ctx.F32[1], frexp, {0u});
}
Id EmitFPFrexpSig64(EmitContext& ctx, Id value) {
    const Id frexp = ctx.OpFrexpStruct(ctx.frexp_result_f64, value);
    return ctx.OpCompositeExtract(ctx.F64[1], frexp, {0u});
}
// The exponent member is signed and is reinterpreted, not converted, as U32. 8.0 gives 4; 0.25 is
// 0.5 * 2^-1 and gives 0xFFFFFFFF, which is -1 to a signed reader.
Id EmitFPFrexpExp32(EmitContext& ctx, Id value) {
    const Id frexp = ctx.OpFrexpStruct(ctx.frexp_result_f32, value);
    return ctx.OpBitcast(ctx.U32[1], ctx.OpCompositeExtract(ctx.S32[1], frexp, {1u}));
}
// The exponent stays a 32-bit integer even for a double, so the extraction and cast types match
// the 32-bit form; what changes is the result struct.
Id EmitFPFrexpExp64(EmitContext& ctx, Id value) {
    const Id frexp = ctx.OpFrexpStruct(ctx.frexp_result_f64, value);
    return ctx.OpBitcast(ctx.U32[1], ctx.OpCompositeExtract(ctx.S32[1], frexp, {1u}));
}
// The result is a boolean and the operand's width comes from its own id, which is why the 32- and
// 64-bit bodies of the NaN and infinity tests are alike.
Id EmitFPIsNan32(EmitContext& ctx, Id value) {
    return ctx.OpIsNan(ctx.U1[1], value);
}
Id EmitFPIsNan64(EmitContext& ctx, Id value) {
    return ctx.OpIsNan(ctx.U1[1], value);
}
Id EmitFPIsInf32(EmitContext& ctx, Id value) {
    return ctx.OpIsInf(ctx.U1[1], value);
}
Id EmitFPIsInf64(EmitContext& ctx, Id value) {
    return ctx.OpIsInf(ctx.U1[1], value);
}

// Ordered comparisons are false with a NaN operand, unordered ones true.
#define DUSKREND_FP_COMPARE(relation)                                                              \
    Id EmitFPOrd##relation##32(EmitContext& ctx, Id lhs, Id rhs) {                               \
        return ctx.OpFOrd##relation(ctx.U1[1], lhs, rhs);                                          \
    }                                                                                              \
    Id EmitFPOrd##relation##64(EmitContext& ctx, Id lhs, Id rhs) {                               \
        return ctx.OpFOrd##relation(ctx.U1[1], lhs, rhs);                                          \
    }                                                                                              \
    Id EmitFPUnord##relation##32(EmitContext& ctx, Id lhs, Id rhs) {                             \
        return ctx.OpFUnord##relation(ctx.U1[1], lhs, rhs);                                        \
    }                                                                                              \
    Id EmitFPUnord##relation##64(EmitContext& ctx, Id lhs, Id rhs) {                             \
        return ctx.OpFUnord##relation(ctx.U1[1], lhs, rhs);                                        \
    }
// Each use defines four emitters: ordered and unordered, for 32 and 64 bits. Negating a comparison
// must also swap the kind: the opposite of ordered Equal is unordered NotEqual, and of ordered
// LessThan unordered GreaterThanEqual, since a NaN operand makes the first false and the second
// true.
DUSKREND_FP_COMPARE(Equal)
DUSKREND_FP_COMPARE(NotEqual)
DUSKREND_FP_COMPARE(LessThan)
DUSKREND_FP_COMPARE(GreaterThan)
DUSKREND_FP_COMPARE(LessThanEqual)
DUSKREND_FP_COMPARE(GreaterThanEqual)
#undef DUSKREND_FP_COMPARE

} // namespace Shader::Backend::SPIRV
