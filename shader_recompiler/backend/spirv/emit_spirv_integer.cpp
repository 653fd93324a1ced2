// Integer arithmetic, bit operations, comparisons, boolean logic, selects and conversions.
// The IR keeps 32-bit integers unsigned: signed operations take their signedness from the
// instruction and work on U32, bitcasting only where a type must be signed.
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"

namespace Shader::Backend::SPIRV {

namespace {

Id Const32(EmitContext& ctx, uint32_t value) {
    return ctx.OpConstant(ctx.U32[1], value);
}

// GCN's float-to-integer conversion: out-of-range values saturate and NaN gives 0.
Id ConvertF32ToI32Saturated(EmitContext& ctx, Id x, bool is_signed) {
    const Id f32 = ctx.F32[1];
    const Id u32 = ctx.U32[1];
    // The clamp bounds must be exactly representable floats. The largest float below 2^31 is
    // 2147483520 and the largest below 2^32 is 4294967040, so these are the highest inputs that
    // still convert within range.
    const Id lo = ctx.OpConstant(f32, is_signed ? -2147483648.0f : 0.0f);
    const Id hi = ctx.OpConstant(f32, is_signed ? 2147483520.0f : 4294967040.0f);
    const Id max = Const32(ctx, is_signed ? 0x7FFFFFFFu : 0xFFFFFFFFu);
    const Id limit = ctx.OpConstant(f32, is_signed ? 2147483648.0f : 4294967296.0f);
    // SPIR-V leaves float-to-integer conversion undefined outside the target range, so the input
    // is clamped before it is converted, not corrected afterwards.
    const Id clamped = ctx.OpFClamp(f32, x, lo, hi);
    const Id converted =
        is_signed ? ctx.OpConvertFToS(u32, clamped) : ctx.OpConvertFToU(u32, clamped);
    // The clamp alone would turn large inputs into 0x7FFFFF80 (signed) or 0xFFFFFF00 (unsigned),
    // so anything at or above the limit takes the true maximum instead: 3e9f gives 0x7FFFFFFF when
    // signed. The low side needs no such step, as both lower bounds are exact floats.
    const Id saturated =
        ctx.OpSelect(u32, ctx.OpFOrdGreaterThanEqual(ctx.U1[1], x, limit), max, converted);
    // The NaN select comes last because neither the clamp nor the conversion has a defined result
    // for NaN. Whatever they produced is discarded here.
    return ctx.OpSelect(u32, ctx.OpIsNan(ctx.U1[1], x), ctx.u32_zero, saturated);
}

// The two 32-bit halves of a 64-bit integer, low first.
std::pair<Id, Id> Halves(EmitContext& ctx, Id x) {
    const Id v = ctx.OpBitcast(ctx.U32[2], x);
    return {ctx.OpCompositeExtract(ctx.U32[1], v, {0u}),
            ctx.OpCompositeExtract(ctx.U32[1], v, {1u})};
}

using Extended3 = Id (SpirvBuilder::Module::*)(Id, Id, Id, Id);
using Extended2 = Id (SpirvBuilder::Module::*)(Id, Id, Id);

// Without the AMD instruction the result is built by nesting the two-operand one, so min of 7, 3,
// 5 becomes min(7, min(3, 5)) = 3. The amd and op arguments must agree in operation and
// signedness, or the result would depend on the profile.
Id Trinary(EmitContext& ctx, Extended3 amd, Extended2 op, Id a, Id b, Id c) {
    const Id u32 = ctx.U32[1];
    if (ctx.profile.supports_trinary_minmax) {
        // The extension is declared on this path alone, so a module built for a profile without
        // support gets no declaration of it from here.
        ctx.AddExtension("SPV_AMD_shader_trinary_minmax");
        return (ctx.*amd)(u32, a, b, c);
    }
    return (ctx.*op)(u32, a, (ctx.*op)(u32, b, c));
}

// The fallback orders a and b, caps c by the larger and then raises it to the smaller. For 7, 3,
// 5: min(7, 3) = 3, min(max(7, 3), 5) = 5, max(3, 5) = 5. With c = 9 the cap gives 7, and with c =
// 1 the final max gives 3.
Id Median(EmitContext& ctx, Extended3 amd, Extended2 min, Extended2 max, Id a, Id b, Id c) {
    const Id u32 = ctx.U32[1];
    if (ctx.profile.supports_trinary_minmax) {
        ctx.AddExtension("SPV_AMD_shader_trinary_minmax");
        return (ctx.*amd)(u32, a, b, c);
    }
    return (ctx.*max)(u32, (ctx.*min)(u32, a, b), (ctx.*min)(u32, (ctx.*max)(u32, a, b), c));
}

} // namespace

Id EmitIAdd32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpIAdd(ctx.U32[1], a, b);
}
Id EmitIAdd64(EmitContext& ctx, Id a, Id b) {
    return ctx.OpIAdd(ctx.U64, a, b);
}
Id EmitIAddCarry32(EmitContext& ctx, Id a, Id b) {
    // The IR's U32x2 (sum, carry) is the vector of the struct's two members.
    const Id result = ctx.OpIAddCarry(ctx.full_result_u32x2, a, b);
    // Member 0 is the wrapped sum and member 1 the carry, which is 0 or 1: 0xFFFFFFFF + 2 gives
    // (1, 1).
    return ctx.OpCompositeConstruct(ctx.U32[2], {ctx.OpCompositeExtract(ctx.U32[1], result, {0u}),
                                                 ctx.OpCompositeExtract(ctx.U32[1], result, {1u})});
}
Id EmitISub32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpISub(ctx.U32[1], a, b);
}
Id EmitISub64(EmitContext& ctx, Id a, Id b) {
    return ctx.OpISub(ctx.U64, a, b);
}
Id EmitIMul32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpIMul(ctx.U32[1], a, b);
}
Id EmitIMul64(EmitContext& ctx, Id a, Id b) {
    return ctx.OpIMul(ctx.U64, a, b);
}
// Operands are cast to signed to match the signed result struct, and member 1 holds the high word.
// Signedness matters here, unlike in a low-word multiply: 0xFFFFFFFF times 2 has the high word
// 0xFFFFFFFF when read as -1 * 2, but 1 in EmitUMulHi.
Id EmitSMulHi(EmitContext& ctx, Id a, Id b) {
    const Id s32 = ctx.S32[1];
    const Id product =
        ctx.OpSMulExtended(ctx.full_result_i32x2, ctx.OpBitcast(s32, a), ctx.OpBitcast(s32, b));
    return ctx.OpBitcast(ctx.U32[1], ctx.OpCompositeExtract(s32, product, {1u}));
}
Id EmitUMulHi(EmitContext& ctx, Id a, Id b) {
    const Id product = ctx.OpUMulExtended(ctx.full_result_u32x2, a, b);
    return ctx.OpCompositeExtract(ctx.U32[1], product, {1u});
}
// The quotient truncates toward zero, so -7 / 2 gives -3. SPIR-V leaves a zero divisor undefined,
// as well as 0x80000000 divided by -1, and no check is emitted, so callers must rule these out.
Id EmitSDiv32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpSDiv(ctx.U32[1], a, b);
}
Id EmitUDiv32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpUDiv(ctx.U32[1], a, b);
}
// OpSMod gives a nonzero result the sign of b, not of a: -7 mod 3 is 2, where a C-style remainder
// would be -1. Here too b must not be zero.
Id EmitSMod32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpSMod(ctx.U32[1], a, b);
}
Id EmitUMod32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpUMod(ctx.U32[1], a, b);
}
// Negation wraps in two's complement, so 0x80000000 negates to itself.
Id EmitINeg32(EmitContext& ctx, Id value) {
    return ctx.OpSNegate(ctx.U32[1], value);
}
Id EmitINeg64(EmitContext& ctx, Id value) {
    return ctx.OpSNegate(ctx.U64, value);
}
Id EmitIAbs32(EmitContext& ctx, Id value) {
    return ctx.OpSAbs(ctx.U32[1], value);
}
// The amount goes through unmasked in this and the other shifts. SPIR-V leaves the result
// undefined once it reaches the width of the base, so it must already be below 32 here and below
// 64 in the 64-bit forms.
Id EmitShiftLeftLogical32(EmitContext& ctx, Id base, Id shift) {
    return ctx.OpShiftLeftLogical(ctx.U32[1], base, shift);
}
Id EmitShiftLeftLogical64(EmitContext& ctx, Id base, Id shift) {
    return ctx.OpShiftLeftLogical(ctx.U64, base, shift);
}
Id EmitShiftRightLogical32(EmitContext& ctx, Id base, Id shift) {
    return ctx.OpShiftRightLogical(ctx.U32[1], base, shift);
}
Id EmitShiftRightLogical64(EmitContext& ctx, Id base, Id shift) {
    return ctx.OpShiftRightLogical(ctx.U64, base, shift);
}
// The opcode copies the top bit into the vacated positions even though the type is unsigned:
// 0x80000000 shifted by 4 gives 0xF8000000, where the logical shift gives 0x08000000.
Id EmitShiftRightArithmetic32(EmitContext& ctx, Id base, Id shift) {
    return ctx.OpShiftRightArithmetic(ctx.U32[1], base, shift);
}
Id EmitShiftRightArithmetic64(EmitContext& ctx, Id base, Id shift) {
    return ctx.OpShiftRightArithmetic(ctx.U64, base, shift);
}
Id EmitBitwiseAnd32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpBitwiseAnd(ctx.U32[1], a, b);
}
Id EmitBitwiseAnd64(EmitContext& ctx, Id a, Id b) {
    return ctx.OpBitwiseAnd(ctx.U64, a, b);
}
Id EmitBitwiseOr32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpBitwiseOr(ctx.U32[1], a, b);
}
Id EmitBitwiseOr64(EmitContext& ctx, Id a, Id b) {
    return ctx.OpBitwiseOr(ctx.U64, a, b);
}
Id EmitBitwiseXor32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpBitwiseXor(ctx.U32[1], a, b);
}
Id EmitBitwiseXor64(EmitContext& ctx, Id a, Id b) {
    return ctx.OpBitwiseXor(ctx.U64, a, b);
}
Id EmitBitwiseNot32(EmitContext& ctx, Id value) {
    return ctx.OpNot(ctx.U32[1], value);
}
Id EmitBitwiseNot64(EmitContext& ctx, Id value) {
    return ctx.OpNot(ctx.U64, value);
}
// The field must lie inside the word: offset + count above 32 is undefined in SPIR-V. A count of 0
// returns base unchanged.
Id EmitBitFieldInsert32(EmitContext& ctx, Id base, Id insert, Id offset, Id count) {
    return ctx.OpBitFieldInsert(ctx.U32[1], base, insert, offset, count);
}
Id EmitBitFieldInsert64(EmitContext& ctx, Id base, Id insert, Id offset, Id count) {
    // Vulkan takes 32-bit bit-field operands only: the field is masked in with shifts.
    const Id u64 = ctx.U64;
    // The constant has to be 64 bits wide because the shift below takes its width from the base
    // operand.
    const Id one = ctx.OpConstant(u64, uint64_t{1});
    // A shift by 64 is undefined, so a full-width count cannot use the (1 << count) - 1 formula
    // and selects an all-ones mask instead.
    const Id whole = ctx.OpUGreaterThanEqual(ctx.U1[1], count, Const32(ctx, 64));
    // A count of 8 gives 0xFF. A count of 0 gives an empty mask, which leaves base untouched.
    const Id below = ctx.OpISub(u64, ctx.OpShiftLeftLogical(u64, one, count), one);
    const Id low_mask = ctx.OpSelect(u64, whole, ctx.OpConstant(u64, ~uint64_t{0}), below);
    // With base 0xFFFF, insert 0xAB, offset 4 and count 8, field is 0xFF0, kept is 0xF00F, placed
    // is 0xAB0 and the result is 0xFABF. The offset must be below 64.
    const Id field = ctx.OpShiftLeftLogical(u64, low_mask, offset);
    const Id kept = ctx.OpBitwiseAnd(u64, base, ctx.OpNot(u64, field));
    // Masking again after the shift drops bits of insert above count, which would otherwise be
    // ORed into the neighbouring bits of base.
    const Id placed = ctx.OpBitwiseAnd(u64, ctx.OpShiftLeftLogical(u64, insert, offset), field);
    return ctx.OpBitwiseOr(u64, kept, placed);
}
// The top bit of the field is copied upwards: 4 bits at offset 4 of 0x80 give 0xFFFFFFF8, while
// EmitBitFieldUExtract gives 8. Both need offset + count to be at most 32.
Id EmitBitFieldSExtract(EmitContext& ctx, Id base, Id offset, Id count) {
    return ctx.OpBitFieldSExtract(ctx.U32[1], base, offset, count);
}
Id EmitBitFieldUExtract(EmitContext& ctx, Id base, Id offset, Id count) {
    return ctx.OpBitFieldUExtract(ctx.U32[1], base, offset, count);
}
Id EmitBitReverse32(EmitContext& ctx, Id value) {
    return ctx.OpBitReverse(ctx.U32[1], value);
}
Id EmitBitCount32(EmitContext& ctx, Id value) {
    return ctx.OpBitCount(ctx.U32[1], value);
}
// The halves are counted separately and added: 0xF00000001 gives 1 + 4 = 5.
Id EmitBitCount64(EmitContext& ctx, Id value) {
    const auto [lo, hi] = Halves(ctx, value);
    return ctx.OpIAdd(ctx.U32[1], ctx.OpBitCount(ctx.U32[1], lo), ctx.OpBitCount(ctx.U32[1], hi));
}
// For a negative value this finds the highest 0 bit rather than the highest 1 bit. Both 0 and -1
// have no such bit and give 0xFFFFFFFF.
Id EmitFindSMsb32(EmitContext& ctx, Id value) {
    return ctx.OpFindSMsb(ctx.U32[1], value);
}
// Returns the bit index counted from the least significant end, or 0xFFFFFFFF for zero. The 64-bit
// searches below rely on that marker.
Id EmitFindUMsb32(EmitContext& ctx, Id value) {
    return ctx.OpFindUMsb(ctx.U32[1], value);
}
Id EmitFindILsb32(EmitContext& ctx, Id value) {
    return ctx.OpFindILsb(ctx.U32[1], value);
}
Id EmitFindUMsb64(EmitContext& ctx, Id value) {
    const Id u32 = ctx.U32[1];
    const auto [lo, hi] = Halves(ctx, value);
    const Id msb_hi = ctx.OpFindUMsb(u32, hi);
    const Id msb_lo = ctx.OpFindUMsb(u32, lo);
    // The high half wins whenever it has a set bit: 0x500000000 gives 2 + 32 = 34. When it is
    // empty, the index of the low half is used as it stands, so a zero input still yields
    // 0xFFFFFFFF.
    const Id hi_set = ctx.OpINotEqual(ctx.U1[1], msb_hi, Const32(ctx, 0xFFFFFFFFu));
    return ctx.OpSelect(u32, hi_set, ctx.OpIAdd(u32, msb_hi, Const32(ctx, 32)), msb_lo);
}
Id EmitFindILsb64(EmitContext& ctx, Id value) {
    const Id u32 = ctx.U32[1];
    const Id none = Const32(ctx, 0xFFFFFFFFu);
    const auto [lo, hi] = Halves(ctx, value);
    const Id lsb_lo = ctx.OpFindILsb(u32, lo);
    const Id lsb_hi = ctx.OpFindILsb(u32, hi);
    // The offset of 32 may be added only to a real index. Added to the not-found marker it would
    // wrap to 31, and a zero input would look like a hit on bit 31.
    const Id from_hi = ctx.OpSelect(u32, ctx.OpINotEqual(ctx.U1[1], lsb_hi, none),
                                    ctx.OpIAdd(u32, lsb_hi, Const32(ctx, 32)), none);
    // The low half takes priority here, the reverse of EmitFindUMsb64. For 0x800000000 the low
    // half is empty and the result is 3 + 32 = 35.
    return ctx.OpSelect(u32, ctx.OpINotEqual(ctx.U1[1], lsb_lo, none), lsb_lo, from_hi);
}
Id EmitSMin32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpSMin(ctx.U32[1], a, b);
}
Id EmitUMin32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpUMin(ctx.U32[1], a, b);
}
Id EmitSMax32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpSMax(ctx.U32[1], a, b);
}
Id EmitUMax32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpUMax(ctx.U32[1], a, b);
}
// The signed and unsigned variants differ in the pair of instructions they hand to Trinary:
// 0xFFFFFFFF is the smallest operand as signed -1 and the largest as unsigned.
Id EmitSMinTri32(EmitContext& ctx, Id a, Id b, Id c) {
    return Trinary(ctx, &SpirvBuilder::Module::OpSMin3AMD, &SpirvBuilder::Module::OpSMin, a, b, c);
}
Id EmitUMinTri32(EmitContext& ctx, Id a, Id b, Id c) {
    return Trinary(ctx, &SpirvBuilder::Module::OpUMin3AMD, &SpirvBuilder::Module::OpUMin, a, b, c);
}
Id EmitSMaxTri32(EmitContext& ctx, Id a, Id b, Id c) {
    return Trinary(ctx, &SpirvBuilder::Module::OpSMax3AMD, &SpirvBuilder::Module::OpSMax, a, b, c);
}
Id EmitUMaxTri32(EmitContext& ctx, Id a, Id b, Id c) {
    return Trinary(ctx, &SpirvBuilder::Module::OpUMax3AMD, &SpirvBuilder::Module::OpUMax, a, b, c);
}
Id EmitSMedTri32(EmitContext& ctx, Id a, Id b, Id c) {
    return Median(ctx, &SpirvBuilder::Module::OpSMid3AMD, &SpirvBuilder::Module::OpSMin,
                  &SpirvBuilder::Module::OpSMax, a, b, c);
}
Id EmitUMedTri32(EmitContext& ctx, Id a, Id b, Id c) {
    return Median(ctx, &SpirvBuilder::Module::OpUMid3AMD, &SpirvBuilder::Module::OpUMin,
                  &SpirvBuilder::Module::OpUMax, a, b, c);
}
Id EmitSClamp32(EmitContext& ctx, Id value, Id min, Id max) {
    if (!ctx.extras.needs_manual_clamp) {
        return ctx.OpSClamp(ctx.U32[1], value, min, max);
    }
    const Id s32 = ctx.S32[1];
    // The upper bound is applied first and the lower bound last, so min wins if the bounds are
    // crossed: value 5 with min 10 and max 0 goes to 0 and then to 10. OpSClamp leaves that case
    // undefined.
    const Id clamped =
        ctx.OpSMax(s32, ctx.OpSMin(s32, ctx.OpBitcast(s32, value), ctx.OpBitcast(s32, max)),
                   ctx.OpBitcast(s32, min));
    return ctx.OpBitcast(ctx.U32[1], clamped);
}
Id EmitUClamp32(EmitContext& ctx, Id value, Id min, Id max) {
    const Id u32 = ctx.U32[1];
    if (!ctx.extras.needs_manual_clamp) {
        return ctx.OpUClamp(u32, value, min, max);
    }
    // Same order as the signed form, so crossed bounds resolve to min.
    return ctx.OpUMax(u32, ctx.OpUMin(u32, value, max), min);
}

// Defines the 32-bit and 64-bit form of one comparison. The bodies are identical because the
// result is a boolean either way and the operand ids carry the width; signedness lies in the
// opcode. 0xFFFFFFFF compared with 1 as 32-bit values is less when signed and greater when
// unsigned.
#define DUSKREND_COMPARE(name, op)                                                                 \
    Id Emit##name##32(EmitContext & ctx, Id lhs, Id rhs) {                                         \
        return ctx.op(ctx.U1[1], lhs, rhs);                                                        \
    }                                                                                              \
    Id Emit##name##64(EmitContext & ctx, Id lhs, Id rhs) {                                         \
        return ctx.op(ctx.U1[1], lhs, rhs);                                                        \
    }
DUSKREND_COMPARE(SLessThan, OpSLessThan)
DUSKREND_COMPARE(ULessThan, OpULessThan)
DUSKREND_COMPARE(IEqual, OpIEqual)
DUSKREND_COMPARE(SLessThanEqual, OpSLessThanEqual)
DUSKREND_COMPARE(ULessThanEqual, OpULessThanEqual)
DUSKREND_COMPARE(SGreaterThan, OpSGreaterThan)
DUSKREND_COMPARE(UGreaterThan, OpUGreaterThan)
DUSKREND_COMPARE(INotEqual, OpINotEqual)
DUSKREND_COMPARE(SGreaterThanEqual, OpSGreaterThanEqual)
DUSKREND_COMPARE(UGreaterThanEqual, OpUGreaterThanEqual)
#undef DUSKREND_COMPARE

Id EmitLogicalOr(EmitContext& ctx, Id a, Id b) {
    // Both operands are values already computed, so there is no short-circuit evaluation as with
    // the C++ operator.
    return ctx.OpLogicalOr(ctx.U1[1], a, b);
}
Id EmitLogicalAnd(EmitContext& ctx, Id a, Id b) {
    return ctx.OpLogicalAnd(ctx.U1[1], a, b);
}
Id EmitLogicalXor(EmitContext& ctx, Id a, Id b) {
    // SPIR-V has no logical xor, and its bitwise xor does not accept booleans. Two booleans differ
    // exactly when their xor is true.
    return ctx.OpLogicalNotEqual(ctx.U1[1], a, b);
}
Id EmitLogicalNot(EmitContext& ctx, Id value) {
    return ctx.OpLogicalNot(ctx.U1[1], value);
}

// OpSelect requires both values to have the result type, hence one function per type. It chooses
// between two computed values and does not branch.
Id EmitSelectU1(EmitContext& ctx, Id cond, Id true_value, Id false_value) {
    return ctx.OpSelect(ctx.U1[1], cond, true_value, false_value);
}
Id EmitSelectU32(EmitContext& ctx, Id cond, Id true_value, Id false_value) {
    return ctx.OpSelect(ctx.U32[1], cond, true_value, false_value);
}
Id EmitSelectF32(EmitContext& ctx, Id cond, Id true_value, Id false_value) {
    return ctx.OpSelect(ctx.F32[1], cond, true_value, false_value);
}
Id EmitSelectU64(EmitContext& ctx, Id cond, Id true_value, Id false_value) {
    return ctx.OpSelect(ctx.U64, cond, true_value, false_value);
}

// The fraction is dropped toward zero and the result is a bit pattern in U32: -1.5 gives
// 0xFFFFFFFF. The unsigned conversion below clamps the same input to 0.
Id EmitConvertS32F32(EmitContext& ctx, Id value) {
    return ConvertF32ToI32Saturated(ctx, value, true);
}
Id EmitConvertU32F32(EmitContext& ctx, Id value) {
    return ConvertF32ToI32Saturated(ctx, value, false);
}
// A double holds every 32-bit integer exactly, so the bounds are the integer limits.
Id EmitConvertS32F64(EmitContext& ctx, Id value) {
    const Id f64 = ctx.F64[1];
    // Since the upper bound is exact, the clamp alone saturates correctly and the extra limit
    // select of the F32 helper is not needed: 3e9 becomes 2147483647.0 and then 0x7FFFFFFF.
    const Id clamped = ctx.OpFClamp(f64, value, ctx.OpConstant(f64, -2147483648.0),
                                    ctx.OpConstant(f64, 2147483647.0));
    const Id converted = ctx.OpConvertFToS(ctx.U32[1], clamped);
    // As in the F32 helper, NaN is replaced after the conversion, whose result is undefined for
    // it.
    return ctx.OpSelect(ctx.U32[1], ctx.OpIsNan(ctx.U1[1], value), ctx.u32_zero, converted);
}
Id EmitConvertF16F32(EmitContext& ctx, Id value) {
    return ctx.OpFConvert(ctx.F16[1], value);
}
// Widening is exact, since every half value is representable as a float; the narrowing conversions
// around it can lose precision.
Id EmitConvertF32F16(EmitContext& ctx, Id value) {
    return ctx.OpFConvert(ctx.F32[1], value);
}
Id EmitConvertF32F64(EmitContext& ctx, Id value) {
    return ctx.OpFConvert(ctx.F32[1], value);
}
Id EmitConvertF64F32(EmitContext& ctx, Id value) {
    return ctx.OpFConvert(ctx.F64[1], value);
}
// The opcode reads the U32 bits as signed, so 0xFFFFFFFF becomes -1.0. A float has 24 significant
// bits, so larger magnitudes may be rounded: 16777217 has no exact float.
Id EmitConvertF32S32(EmitContext& ctx, Id value) {
    return ctx.OpConvertSToF(ctx.F32[1], value);
}
Id EmitConvertF64S32(EmitContext& ctx, Id value) {
    return ctx.OpConvertSToF(ctx.F64[1], value);
}
Id EmitConvertF32U32(EmitContext& ctx, Id value) {
    return ctx.OpConvertUToF(ctx.F32[1], value);
}
Id EmitConvertF64U32(EmitContext& ctx, Id value) {
    return ctx.OpConvertUToF(ctx.F64[1], value);
}
// Every 16-bit value fits in the 24 significant bits of a float, so this conversion is exact.
Id EmitConvertF32U16(EmitContext& ctx, Id value) {
    return ctx.OpConvertUToF(ctx.F32[1], value);
}
// Narrowing keeps the low bits and does not saturate: 0x12345 becomes 0x2345.
Id EmitConvertU16U32(EmitContext& ctx, Id value) {
    return ctx.OpUConvert(ctx.U16, value);
}
Id EmitConvertU8U32(EmitContext& ctx, Id value) {
    return ctx.OpUConvert(ctx.U8, value);
}
Id EmitConvertU32U16(EmitContext& ctx, Id value) {
    return ctx.OpUConvert(ctx.U32[1], value);
}
Id EmitConvertU32U8(EmitContext& ctx, Id value) {
    return ctx.OpUConvert(ctx.U32[1], value);
}
// Zero-extends, leaving the high word 0 even when bit 31 of the input is set.
Id EmitConvertU64U32(EmitContext& ctx, Id value) {
    return ctx.OpUConvert(ctx.U64, value);
}
// Sign-extends into the U32 result: 0x80 becomes 0xFFFFFF80, whereas EmitConvertU32U8 gives 0x80.
Id EmitConvertS32S8(EmitContext& ctx, Id value) {
    return ctx.OpSConvert(ctx.U32[1], value);
}
Id EmitConvertS32S16(EmitContext& ctx, Id value) {
    return ctx.OpSConvert(ctx.U32[1], value);
}

} // namespace Shader::Backend::SPIRV
