/*
 * Sorts a 32-bit float into one of ten classes, on the host for a known bit pattern or through
 * emitted instructions for a value the shader computes. The class logic clears the sign bit and
 * compares the rest as an unsigned integer, which grows from zero through denormals, normals and
 * infinity to signalling and then quiet NaNs. An immediate mask shrinks to a constant or a short
 * test where it can and otherwise ORs single class tests; a run-time mask is shifted by the class
 * number. Class numbers and the order of the test array must agree, since both index the mask.
 */
#include "shader_recompiler/ir/float_class.h"

#include <array>
#include "shader_recompiler/ir/ir_emitter.h"

namespace Shader::IR {
namespace {

constexpr uint32_t kNanMask = 0x003;
constexpr uint32_t kInfMask = 0x204;
// Bits 3 to 8, the classes from -normal to +normal.
constexpr uint32_t kFiniteMask = 0x1F8;
constexpr uint32_t kExponentAll = 0x7F800000;
constexpr uint32_t kQuietBit = 0x00400000;
constexpr uint32_t kSmallestNormal = 0x00800000;

// The ten class tests over the sign and the magnitude bits, in class-bit order.
std::array<U1, kFloatClassCount> ClassTests(IREmitter& ir, const F32& value) {
    const U32 bits = ir.BitCastU32F32(value);
    const U32 magnitude{ir.BitwiseAnd(bits, ir.Imm32(0x7FFFFFFFu))};
    // Compares bits and not values, so -0 (0x80000000 against 0) counts as negative.
    const U1 negative = ir.INotEqual(bits, magnitude);
    const U1 positive = ir.LogicalNot(negative);
    const U1 infinite = ir.IEqual(magnitude, ir.Imm32(kExponentAll));
    const U1 zero = ir.IEqual(magnitude, ir.Imm32(0u));
    const U1 normal =
        ir.LogicalAnd(ir.IGreaterThanEqual(magnitude, ir.Imm32(kSmallestNormal), false),
                      ir.ILessThan(magnitude, ir.Imm32(kExponentAll), false));
    const U1 denormal = ir.LogicalAnd(ir.INotEqual(magnitude, ir.Imm32(0u)),
                                      ir.ILessThan(magnitude, ir.Imm32(kSmallestNormal), false));
    const U1 quiet = ir.IGreaterThanEqual(magnitude, ir.Imm32(kExponentAll | kQuietBit), false);
    const U1 signalling =
        ir.LogicalAnd(ir.IGreaterThan(magnitude, ir.Imm32(kExponentAll), false),
                      ir.ILessThan(magnitude, ir.Imm32(kExponentAll | kQuietBit), false));
    // The position in this list is the class bit, so reordering it changes what a mask selects.
    return {signalling,
            quiet,
            ir.LogicalAnd(negative, infinite),
            ir.LogicalAnd(negative, normal),
            ir.LogicalAnd(negative, denormal),
            ir.LogicalAnd(negative, zero),
            ir.LogicalAnd(positive, zero),
            ir.LogicalAnd(positive, denormal),
            ir.LogicalAnd(positive, normal),
            ir.LogicalAnd(positive, infinite)};
}

} // namespace

// Returns the bit's index, not a mask. For -1.0 (0xBF800000) the magnitude 0x3F800000 is a normal,
// class 8, and the sign turns it into 11 - 8 = 3.
uint32_t FloatClassBit(uint32_t bits) {
    const uint32_t magnitude = bits & 0x7FFFFFFF;
    const bool negative = bits != magnitude;
    // NaNs leave first because their two classes ignore the sign and have no mirrored partner.
    if (magnitude > kExponentAll) {
        return magnitude >= (kExponentAll | kQuietBit) ? 1 : 0;
    }
    uint32_t positive_class = 0;
    if (magnitude == kExponentAll) {
        positive_class = 9;
    } else if (magnitude >= kSmallestNormal) {
        positive_class = 8;
    } else if (magnitude != 0) {
        positive_class = 7;
    } else {
        positive_class = 6;
    }
    // The negative classes mirror the positive ones around the zeros.
    return negative ? 11 - positive_class : positive_class;
}

U1 EmitFloatClassTest(IREmitter& ir, const F32& value, uint32_t mask) {
    // Bits above the ten classes are dropped first, so 0xFFFF becomes 0x3FF and takes the constant
    // path below.
    mask &= (1u << kFloatClassCount) - 1;
    if (mask == 0) {
        return ir.Imm1(false);
    }
    if (mask == (1u << kFloatClassCount) - 1) {
        return ir.Imm1(true);
    }
    if (mask == kNanMask) {
        return ir.FPIsNan(value);
    }
    if (mask == kInfMask) {
        return ir.FPIsInf(value);
    }
    if (mask == kFiniteMask) {
        return ir.LogicalNot(ir.LogicalOr(ir.FPIsNan(value), ir.FPIsInf(value)));
    }
    const auto tests = ClassTests(ir, value);
    // Starts empty; the mask is not zero here, so at least one test fills it.
    U1 result;
    for (uint32_t i = 0; i < kFloatClassCount; ++i) {
        if ((mask >> i) & 1) {
            result = result.IsEmpty() ? tests[i] : ir.LogicalOr(result, tests[i]);
        }
    }
    return result;
}

U1 EmitFloatClassTest(IREmitter& ir, const F32& value, const U32& mask) {
    // The value's class number, then its bit of the mask: a few selects instead of ten tests.
    const U32 bits = ir.BitCastU32F32(value);
    const U32 magnitude{ir.BitwiseAnd(bits, ir.Imm32(0x7FFFFFFFu))};
    const U1 negative = ir.INotEqual(bits, magnitude);
    const U32 finite_or_zero{ir.Select(ir.INotEqual(magnitude, ir.Imm32(0u)), ir.Imm32(7u),
                                       ir.Imm32(6u))};
    // The selects nest upwards: each later one overrides the earlier for a larger magnitude, so
    // infinity ends as 9 although it also passes the normal test.
    const U32 below_infinity{
        ir.Select(ir.IGreaterThanEqual(magnitude, ir.Imm32(kSmallestNormal), false),
                  ir.Imm32(8u), finite_or_zero)};
    const U32 positive_class{ir.Select(ir.IEqual(magnitude, ir.Imm32(kExponentAll)),
                                       ir.Imm32(9u), below_infinity)};
    // The negative classes mirror the positive ones around the zeros.
    const U32 number_class{
        ir.Select(negative, ir.ISub(ir.Imm32(11u), positive_class), positive_class)};
    const U32 nan_class{ir.Select(
        ir.IGreaterThanEqual(magnitude, ir.Imm32(kExponentAll | kQuietBit), false),
        ir.Imm32(1u), ir.Imm32(0u))};
    // Chosen last because a NaN's magnitude also passes the normal test and would otherwise count
    // as class 8 or 3.
    const U32 cls{ir.Select(ir.IGreaterThan(magnitude, ir.Imm32(kExponentAll), false), nan_class,
                            number_class)};
    // The class is at most 9, so mask bits above the ten classes never reach the result.
    const U32 bit{ir.BitwiseAnd(ir.ShiftRightLogical(mask, cls), ir.Imm32(1u))};
    return ir.INotEqual(bit, ir.Imm32(0u));
}

} // namespace Shader::IR
