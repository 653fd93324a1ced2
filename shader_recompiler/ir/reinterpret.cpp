/*
 * Emits the arithmetic that turns raw format values into shader values after a read, and back
 * before a write. The read and write functions switch on the same conversion kind, and for the
 * kinds both support the write applies the inverse formula. The vector form runs the scalar read
 * conversion on each of its four components. Integers travel in the bits of an F32, so bit casts
 * surround the integer steps.
 */
#include "shader_recompiler/ir/reinterpret.h"

#include <bit>
#include "common/assert.h"

namespace Shader::IR {

namespace {

// Takes the bit pattern rather than a decimal literal, so the emitted constant is exact to the
// last bit.
F32 BitsConst(const IREmitter& ir, uint32_t bits) {
    return ir.Imm32(std::bit_cast<float>(bits));
}

// 255.0 and 65535.0: the divisors of the two signed-normalised-without-zero kinds.
uint32_t SnormNzDivisorBits(NumberConversion kind) {
    // Callers pass only the two SnormNz kinds; whatever is not SnormNz8 gets the 16-bit divisor.
    return kind == NumberConversion::SnormNz8 ? 0x437F0000u : 0x477FFF00u;
}

constexpr uint32_t kTwoTo32Bits = 0x4F800000u; // 4294967296.0

} // namespace

F32 SrgbToLinear(IREmitter& ir, const F32& x) {
    const F32 shifted{
        ir.FPMul(ir.FPAdd(x, BitsConst(ir, 0x3D6147AEu)), BitsConst(ir, 0x3F72A76Fu))};
    // Both parts of the curve are emitted and the select below picks one, so no control flow is
    // added to the program.
    const F32 high = ir.FPPow(shifted, BitsConst(ir, 0x4019999Au));
    const F32 low{ir.FPMul(x, BitsConst(ir, 0x3D9E8391u))};
    // The threshold itself and NaN take the linear part.
    const U1 above = ir.FPGreaterThan(x, BitsConst(ir, 0x3D25AEE6u));
    return F32{ir.Select(above, high, low)};
}

F32 ApplyReadNumberConversion(IREmitter& ir, const F32& value, NumberConversion kind) {
    switch (kind) {
    case NumberConversion::None:
        return value;
    case NumberConversion::UnsignedToFloat:
        // The bits are the integer itself, so they are reinterpreted first and only then converted
        // by value.
        return F32{ir.ConvertUToF(32, 32, ir.BitCastU32F32(value))};
    case NumberConversion::SignedToFloat:
        return F32{ir.ConvertSToF(32, 32, ir.BitCastU32F32(value))};
    case NumberConversion::UnitToSigned:
        // Maps 0 to -1, 0.5 to 0 and 1 to 1.
        return F32{ir.FPSub(ir.FPMul(value, ir.Imm32(2.0f)), ir.Imm32(1.0f))};
    case NumberConversion::SnormNz8:
    case NumberConversion::SnormNz16: {
        // Computes (2 * raw + 1) / divisor. With 8 bits, raw 127 gives 255/255 = 1, raw -128 gives
        // -255/255 = -1, and raw 0 gives 1/255, so no raw value yields exactly zero.
        const U32 raw = ir.BitCastU32F32(value);
        const U32 odd{ir.IAdd(ir.IMul(raw, ir.Imm32(2u)), ir.Imm32(1u))};
        return F32{ir.FPDiv(ir.ConvertSToF(32, 32, odd), BitsConst(ir, SnormNzDivisorBits(kind)))};
    }
    case NumberConversion::Unorm32:
        // Raw 0x80000000 becomes 0.5.
        return F32{ir.FPDiv(ir.ConvertUToF(32, 32, ir.BitCastU32F32(value)),
                            BitsConst(ir, kTwoTo32Bits))};
    case NumberConversion::Srgb:
        return SrgbToLinear(ir, value);
    default:
        UNREACHABLE();
    }
}

Value ApplyReadNumberConversionVec4(IREmitter& ir, const Value& vector, NumberConversion kind) {
    if (kind == NumberConversion::None) {
        return vector;
    }
    const F32 x = ApplyReadNumberConversion(ir, F32{ir.CompositeExtract(vector, 0)}, kind);
    const F32 y = ApplyReadNumberConversion(ir, F32{ir.CompositeExtract(vector, 1)}, kind);
    const F32 z = ApplyReadNumberConversion(ir, F32{ir.CompositeExtract(vector, 2)}, kind);
    const F32 w = ApplyReadNumberConversion(ir, F32{ir.CompositeExtract(vector, 3)}, kind);
    return ir.CompositeConstruct(x, y, z, w);
}

F32 ApplyWriteNumberConversion(IREmitter& ir, const F32& value, NumberConversion kind) {
    switch (kind) {
    case NumberConversion::None:
        return value;
    case NumberConversion::UnsignedToFloat:
        return ir.BitCastF32U32(U32{ir.ConvertFToU(32, value)});
    case NumberConversion::SignedToFloat:
        return ir.BitCastF32U32(U32{ir.ConvertFToS(32, value)});
    case NumberConversion::UnitToSigned:
        // Undoes the read mapping: -1 becomes 0 and 1 becomes 1.
        return F32{ir.FPDiv(ir.FPAdd(value, ir.Imm32(1.0f)), ir.Imm32(2.0f))};
    case NumberConversion::SnormNz8:
    case NumberConversion::SnormNz16: {
        // Solves the read formula for raw. With 8 bits, 1 gives (255 - 1) / 2 = 127 and -1 gives
        // (-255 - 1) / 2 = -128; the clamp keeps larger inputs from leaving that range.
        const F32 clamped{ir.FPClamp(value, ir.Imm32(-1.0f), ir.Imm32(1.0f))};
        const F32 scaled{ir.FPMul(clamped, BitsConst(ir, SnormNzDivisorBits(kind)))};
        const F32 raw{ir.FPDiv(ir.FPSub(scaled, ir.Imm32(1.0f)), ir.Imm32(2.0f))};
        return ir.BitCastF32U32(U32{ir.ConvertFToS(32, raw)});
    }
    case NumberConversion::Unorm32: {
        const F32 clamped{ir.FPClamp(value, ir.Imm32(0.0f), ir.Imm32(1.0f))};
        const F32 scaled{ir.FPMul(clamped, BitsConst(ir, kTwoTo32Bits))};
        return ir.BitCastF32U32(U32{ir.ConvertFToU(32, scaled)});
    }
    default:
        // sRGB has no write conversion.
        UNREACHABLE();
    }
}

} // namespace Shader::IR
