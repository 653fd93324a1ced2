// Doubles carried as singles on devices without 64-bit floats: every double operation runs on
// binary32, and where a double meets raw bits (register pairs, memory) the bits are converted
// between the two IEEE 754 layouts with integer code.
#include <bit>
#include <cstdint>
#include "common/assert.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_cleanup_passes.h"

namespace Shader::Optimization {
namespace {

using IR::Opcode;

// Double operations whose single twin has the same name with 32 for 64.
#define DUSKREND_FLOAT64_TWINS(X)                                                                  \
    X(FPAbs) X(FPAdd) X(FPFma) X(FPMax) X(FPMin) X(FPMul) X(FPDiv) X(FPNeg) X(FPRecip)             \
    X(FPRecipSqrt) X(FPSaturate) X(FPClamp) X(FPRoundEven) X(FPFloor) X(FPCeil) X(FPTrunc)         \
    X(FPFract) X(FPFrexpSig) X(FPFrexpExp) X(FPOrdEqual) X(FPUnordEqual) X(FPOrdNotEqual)          \
    X(FPUnordNotEqual) X(FPOrdLessThan) X(FPUnordLessThan) X(FPOrdGreaterThan)                     \
    X(FPUnordGreaterThan) X(FPOrdLessThanEqual) X(FPUnordLessThanEqual)                            \
    X(FPOrdGreaterThanEqual) X(FPUnordGreaterThanEqual) X(FPIsNan) X(FPIsInf)

Opcode SingleTwin(Opcode op) {
    switch (op) {
#define DUSKREND_TWIN_CASE(name)                                                                   \
    case Opcode::name##64:                                                                         \
        return Opcode::name##32;
        DUSKREND_FLOAT64_TWINS(DUSKREND_TWIN_CASE)
#undef DUSKREND_TWIN_CASE
    case Opcode::ConvertS32F64:
        return Opcode::ConvertS32F32;
    case Opcode::ConvertF64S32:
        return Opcode::ConvertF32S32;
    case Opcode::ConvertF64U32:
        return Opcode::ConvertF32U32;
    default:
        return Opcode::Void;
    }
}
#undef DUSKREND_FLOAT64_TWINS

// Binary64 exponents: 1023 - 127 apart from binary32's. At or below 896 a double is under the
// smallest normal single; from 1151 on it is over the largest.
constexpr uint32_t kExponentBias = 896;
constexpr uint32_t kLastUnder = 896;
constexpr uint32_t kFirstOver = 1151;

// The same narrowing as the emitted code, for immediates.
float NarrowDoubleBits(uint64_t bits) {
    const uint32_t lo = static_cast<uint32_t>(bits);
    const uint32_t hi = static_cast<uint32_t>(bits >> 32);
    const uint32_t sign = hi & 0x80000000u;
    const uint32_t exponent = (hi >> 20) & 0x7FF;
    const uint32_t mantissa = ((hi & 0xFFFFF) << 3) | (lo >> 29);
    uint32_t result = sign;
    if (exponent == 0x7FF) {
        result |= 0x7F800000u | mantissa | ((lo & 0x1FFFFFFF) != 0 ? 0x00400000u : 0);
    } else if (exponent >= kFirstOver) {
        result |= 0x7F800000u;
    } else if (exponent > kLastUnder) {
        result |= ((exponent - kExponentBias) << 23) | mantissa;
    }
    return std::bit_cast<float>(result);
}

IR::Value NarrowImmediate(const IR::Value& value) {
    if (value.IsImmediate() && value.Type() == IR::Type::F64) {
        return IR::Value{NarrowDoubleBits(std::bit_cast<uint64_t>(value.F64()))};
    }
    return value;
}

void NarrowImmediateArgs(IR::Inst& inst) {
    for (size_t i = 0; i < inst.NumArgs(); ++i) {
        const IR::Value arg = inst.Arg(i);
        if (arg.IsImmediate() && arg.Type() == IR::Type::F64) {
            inst.SetArg(i, NarrowImmediate(arg));
        }
    }
}

// A double from its low and high word, as a single: sign, rebiased exponent and the top 23
// mantissa bits (truncated). Zero, denormals and doubles under the single range give a signed
// zero, doubles over it a signed infinity; infinity and NaN keep the all-ones exponent, and a
// NaN whose payload lay only in the dropped bits gets the quiet bit so that it stays a NaN.
IR::F32 NarrowDouble(IR::IREmitter& ir, const IR::Value& words) {
    const IR::U32 lo{ir.CompositeExtract(words, 0)};
    const IR::U32 hi{ir.CompositeExtract(words, 1)};
    const IR::U32 sign{ir.BitwiseAnd(hi, ir.Imm32(0x80000000u))};
    const IR::U32 exponent = ir.BitFieldExtract(hi, ir.Imm32(20u), ir.Imm32(11u));
    const IR::U32 mantissa{
        ir.BitwiseOr(IR::U32{ir.ShiftLeftLogical(ir.BitFieldExtract(hi, ir.Imm32(0u),
                                                                    ir.Imm32(20u)),
                                                 ir.Imm32(3u))},
                     ir.BitFieldExtract(lo, ir.Imm32(29u), ir.Imm32(3u)))};
    const IR::U32 normal{ir.BitwiseOr(
        IR::U32{ir.ShiftLeftLogical(IR::U32{ir.ISub(exponent, ir.Imm32(kExponentBias))},
                                    ir.Imm32(23u))},
        mantissa)};
    const IR::U1 payload_dropped =
        ir.INotEqual(ir.BitwiseAnd(lo, ir.Imm32(0x1FFFFFFFu)), ir.Imm32(0u));
    const IR::U32 special{ir.BitwiseOr(
        IR::U32{ir.BitwiseOr(mantissa, ir.Imm32(0x7F800000u))},
        IR::U32{ir.Select(payload_dropped, ir.Imm32(0x00400000u), ir.Imm32(0u))})};
    const IR::U32 in_range{
        ir.Select(ir.ILessThanEqual(exponent, ir.Imm32(kLastUnder), false), ir.Imm32(0u), normal)};
    const IR::U32 finite{ir.Select(ir.IGreaterThanEqual(exponent, ir.Imm32(kFirstOver), false),
                                   ir.Imm32(0x7F800000u), in_range)};
    const IR::U32 magnitude{
        ir.Select(ir.IEqual(exponent, ir.Imm32(0x7FFu)), special, finite)};
    return ir.BitCastF32U32(IR::U32{ir.BitwiseOr(sign, magnitude)});
}

// The words of the double a single stands for: the exponent rebiased (zero and all-ones kept),
// the mantissa in the top 23 bits of the double's. Single denormals are not renormalised.
IR::Value WidenSingle(IR::IREmitter& ir, const IR::F32& value) {
    const IR::U32 bits = ir.BitCastU32F32(value);
    const IR::U32 sign{ir.BitwiseAnd(bits, ir.Imm32(0x80000000u))};
    const IR::U32 exponent = ir.BitFieldExtract(bits, ir.Imm32(23u), ir.Imm32(8u));
    const IR::U32 mantissa = ir.BitFieldExtract(bits, ir.Imm32(0u), ir.Imm32(23u));
    const IR::U32 rebiased{ir.Select(
        ir.IEqual(exponent, ir.Imm32(0u)), ir.Imm32(0u),
        ir.Select(ir.IEqual(exponent, ir.Imm32(0xFFu)), ir.Imm32(0x7FFu),
                  ir.IAdd(exponent, ir.Imm32(kExponentBias))))};
    const IR::U32 lo{ir.ShiftLeftLogical(ir.BitFieldExtract(mantissa, ir.Imm32(0u), ir.Imm32(3u)),
                                         ir.Imm32(29u))};
    const IR::U32 hi{ir.BitwiseOr(
        IR::U32{ir.BitwiseOr(sign, IR::U32{ir.ShiftLeftLogical(rebiased, ir.Imm32(20u))})},
        IR::U32{ir.ShiftRightLogical(mantissa, ir.Imm32(3u))})};
    return ir.CompositeConstruct(lo, hi);
}

bool CarriesFloat64(const IR::Inst& inst) {
    if (inst.Type() == IR::Type::F64) {
        return true;
    }
    const Opcode op = inst.GetOpcode();
    if (op != Opcode::Phi && TypeOf(op) == IR::Type::F64) {
        return true;
    }
    for (size_t i = 0; i < inst.NumArgs(); ++i) {
        if (op != Opcode::Phi && ArgTypeOf(op, i) == IR::Type::F64) {
            return true;
        }
        const IR::Value arg = inst.Arg(i);
        if (!arg.IsEmpty() && arg.Type() == IR::Type::F64) {
            return true;
        }
        if (arg.Tag() == IR::Type::VirtualReg && arg.VirtualReg().type == IR::Type::F64) {
            return true;
        }
    }
    return false;
}

} // namespace

void LowerFloat64Pass(IR::Program& program) {
    // Operations first, so that the conversions below read values already typed as singles.
    for (IR::Block* const block : program.blocks) {
        for (IR::Inst& inst : block->Instructions()) {
            const Opcode op = inst.GetOpcode();
            if (const Opcode twin = SingleTwin(op); twin != Opcode::Void) {
                inst.ReplaceOpcode(twin);
                NarrowImmediateArgs(inst);
            } else if (op == Opcode::ConvertF32F64 || op == Opcode::ConvertF64F32) {
                inst.ReplaceUsesWith(NarrowImmediate(inst.Arg(0)));
            } else if (op == Opcode::Phi && inst.Type() == IR::Type::F64) {
                inst.SetFlags(static_cast<uint64_t>(IR::Type::F32));
                NarrowImmediateArgs(inst);
            }
        }
    }
    for (IR::Block* const block : program.blocks) {
        for (IR::Inst& inst : block->Instructions()) {
            const Opcode op = inst.GetOpcode();
            if (op == Opcode::PackDouble2x32) {
                IR::IREmitter ir{inst};
                inst.ReplaceUsesWith(NarrowDouble(ir, inst.Arg(0)));
            } else if (op == Opcode::UnpackDouble2x32) {
                IR::IREmitter ir{inst};
                inst.ReplaceUsesWith(WidenSingle(ir, IR::F32{NarrowImmediate(inst.Arg(0))}));
            }
        }
    }
    for (const IR::Block* const block : program.blocks) {
        for (const IR::Inst& inst : block->Instructions()) {
            if (CarriesFloat64(inst)) {
                UNREACHABLE_MSG("64-bit float lowering has no single-precision form for {}",
                                inst.GetOpcode());
            }
        }
    }
}

} // namespace Shader::Optimization
