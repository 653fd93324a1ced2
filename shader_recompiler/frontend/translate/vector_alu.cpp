// Vector ALU translation: the dispatch of the whole category, and the moves, float arithmetic,
// cube-map coordinates and conversions. The integer and compare rows and the 16-bit and packed
// rows have files of their own; the lane rows are translated with the data share.
#include <bit>
#include "common/gpu_log.h"
#include "shader_recompiler/frontend/format.h"
#include "shader_recompiler/frontend/translate/translate.h"
#include "video_core/amdgpu/pixel_format.h"

namespace Shader {

namespace {

using VKind = GcnOperandKind;

// V_CVT_OFF_F32_I4: the low nibble as a 4-bit two's-complement value, divided by 16.
constexpr float OffsetOfNibble(uint32_t bits) {
    const int32_t nibble = static_cast<int32_t>(bits & 0xF);
    // Patterns 8 to 15 stand for -8 to -1, so 0x7 gives 0.4375, 0x8 gives -0.5 and 0x9 gives 9 -
    // 16 = -7, that is -0.4375.
    return static_cast<float>(nibble >= 8 ? nibble - 16 : nibble) * 0.0625f;
}

} // namespace

// Each case either hands the instruction to a member function or emits its few IR operations in
// place through the lambdas below. Opcodes without a case here are offered to the integer, half
// and lane emitters, and are logged as missing when all three decline.
void Translator::EmitVectorAlu(const GcnInstruction& inst) {
    using Op = GcnOpcode;
    // The operand index is resolved when a lambda is called, not here, so a case reads just the
    // sources it names. The type chosen matters: the float view is the one that applies float
    // modifiers.
    const auto f32 = [&](uint32_t i) { return GetSrc<IR::F32>(inst.src[i]); };
    const auto u32 = [&](uint32_t i) { return GetSrc<IR::U32>(inst.src[i]); };
    const auto f64 = [&](uint32_t i) { return GetSrc64<IR::F64>(inst.src[i]); };
    const auto set = [&](const IR::U32F32& value) { SetDst(inst.dst[0], value); };
    const auto set64 = [&](const U64F64& value) { SetDst64(inst.dst[0], value); };
    switch (inst.opcode) {
    // Moves.
    case Op::V_NOP:
        return;
    case Op::V_MOV_B32:
        return V_MOV_B32(inst);
    case Op::V_CNDMASK_B32:
        return V_CNDMASK_B32(inst);
    case Op::V_MOVRELD_B32:
        return V_MOVRELD_B32(inst);
    case Op::V_MOVRELS_B32:
        return V_MOVRELS_B32(inst);
    case Op::V_MOVRELSD_B32:
        return V_MOVRELSD_B32(inst);

    // 32-bit float arithmetic.
    case Op::V_ADD_F32:
        return V_ADD_F32(inst);
    case Op::V_SUB_F32:
        return V_SUB_F32(false, inst);
    case Op::V_SUBREV_F32:
        return V_SUB_F32(true, inst);
    case Op::V_MUL_F32:
        return V_MUL_F32(false, inst);
    case Op::V_MUL_LEGACY_F32:
        return V_MUL_F32(true, inst);
    case Op::V_MAC_F32:
        return V_MAC_F32(false, inst);
    case Op::V_MAC_LEGACY_F32:
        return V_MAC_F32(true, inst);
    case Op::V_MAD_F32:
        return V_MAD_F32(false, inst);
    case Op::V_MAD_LEGACY_F32:
        return V_MAD_F32(true, inst);
    case Op::V_MADMK_F32:
        return V_MADMK_F32(inst);
    case Op::V_MADAK_F32:
    case Op::V_FMA_F32:
        return V_FMA_F32(inst);
    case Op::V_MIN_F32:
        return V_MIN_F32(false, inst);
    case Op::V_MAX_F32:
        return V_MAX_F32(false, inst);
    case Op::V_MIN_LEGACY_F32:
        return V_MIN_F32(true, inst);
    case Op::V_MAX_LEGACY_F32:
        return V_MAX_F32(true, inst);
    case Op::V_MIN3_F32:
        return V_MINMAX3_F32(0, inst);
    case Op::V_MAX3_F32:
        return V_MINMAX3_F32(1, inst);
    case Op::V_MED3_F32:
        return V_MINMAX3_F32(2, inst);
    case Op::V_LDEXP_F32:
        return V_LDEXP_F32(inst);

    // 32-bit float unary.
    case Op::V_FRACT_F32:
        return set(IR::F32{ir.FPFract(f32(0))});
    case Op::V_TRUNC_F32:
        return set(IR::F32{ir.FPTrunc(f32(0))});
    case Op::V_CEIL_F32:
        return set(IR::F32{ir.FPCeil(f32(0))});
    case Op::V_RNDNE_F32:
        return set(IR::F32{ir.FPRoundEven(f32(0))});
    case Op::V_FLOOR_F32:
        return set(IR::F32{ir.FPFloor(f32(0))});
    case Op::V_EXP_F32:
        return set(ir.FPExp2(f32(0)));
    case Op::V_LOG_F32:
    case Op::V_LOG_CLAMP_F32:
        return set(ir.FPLog2(f32(0)));
    case Op::V_RCP_F32:
    case Op::V_RCP_CLAMP_F32:
    case Op::V_RCP_IFLAG_F32:
        return set(IR::F32{ir.FPRecip(f32(0))});
    case Op::V_RCP_LEGACY_F32:
        return V_RCP_LEGACY_F32(inst);
    case Op::V_RSQ_F32:
    case Op::V_RSQ_CLAMP_F32:
    case Op::V_RSQ_LEGACY_F32:
        return set(IR::F32{ir.FPRecipSqrt(f32(0))});
    case Op::V_SQRT_F32:
        return set(ir.FPSqrt(f32(0)));
    case Op::V_SIN_F32:
        return set(ir.FPSin(f32(0)));
    case Op::V_COS_F32:
        return set(ir.FPCos(f32(0)));
    case Op::V_FREXP_MANT_F32:
        return set(IR::F32{ir.FPFrexpSig(f32(0))});
    case Op::V_FREXP_EXP_I32_F32:
        return set(ir.FPFrexpExp(f32(0)));

    // 64-bit float.
    case Op::V_ADD_F64: {
        // C++ leaves the order in which arguments are evaluated open. Holding the first operand in
        // a local makes its read come before the second one's, so the emitted IR keeps the same
        // order under any compiler. The other two- and three-source cases do the same.
        const IR::F64 a = f64(0);
        return set64(IR::F64{ir.FPAdd(a, f64(1))});
    }
    case Op::V_MUL_F64: {
        const IR::F64 a = f64(0);
        return set64(IR::F64{ir.FPMul(a, f64(1))});
    }
    case Op::V_MAX_F64: {
        const IR::F64 a = f64(0);
        return set64(IR::F64{ir.FPMax(a, f64(1))});
    }
    case Op::V_FMA_F64: {
        const IR::F64 a = f64(0);
        const IR::F64 b = f64(1);
        return set64(IR::F64{ir.FPFma(a, b, f64(2))});
    }
    case Op::V_FLOOR_F64:
        return set64(IR::F64{ir.FPFloor(f64(0))});
    case Op::V_FRACT_F64:
        return set64(IR::F64{ir.FPFract(f64(0))});
    case Op::V_RCP_F64:
        return set64(IR::F64{ir.FPRecip(f64(0))});
    case Op::V_FREXP_MANT_F64:
        return set64(IR::F64{ir.FPFrexpSig(f64(0))});
    case Op::V_FREXP_EXP_I32_F64:
        // The exponent of a 64-bit float is a 32-bit integer, so this row writes one register with
        // set, unlike its F64 neighbours, which write a pair with set64.
        return set(ir.FPFrexpExp(f64(0)));

    // Cube coordinates.
    case Op::V_CUBEID_F32:
        return V_CUBEID_F32(inst);
    case Op::V_CUBESC_F32:
        return V_CUBESC_F32(inst);
    case Op::V_CUBETC_F32:
        return V_CUBETC_F32(inst);
    case Op::V_CUBEMA_F32:
        return V_CUBEMA_F32(inst);

    // Conversions.
    case Op::V_CVT_F32_I32:
        return set(IR::F32{ir.ConvertSToF(32, 32, u32(0))});
    case Op::V_CVT_F32_U32:
        return set(IR::F32{ir.ConvertUToF(32, 32, u32(0))});
    case Op::V_CVT_I32_F32:
        return set(IR::U32{ir.ConvertFToS(32, f32(0))});
    case Op::V_CVT_U32_F32:
        return set(IR::U32{ir.ConvertFToU(32, f32(0))});
    case Op::V_CVT_FLR_I32_F32:
        // Flooring first hands the conversion a whole number: -1.5 becomes -2, where truncation
        // towards zero would give -1.
        return set(IR::U32{ir.ConvertFToS(32, ir.FPFloor(f32(0)))});
    case Op::V_CVT_RPI_I32_F32:
        return V_CVT_RPI_I32_F32(inst);
    case Op::V_CVT_F64_I32:
        return set64(IR::F64{ir.ConvertSToF(64, 32, u32(0))});
    case Op::V_CVT_F64_U32:
        return set64(IR::F64{ir.ConvertUToF(64, 32, u32(0))});
    case Op::V_CVT_I32_F64:
        return set(IR::U32{ir.ConvertFToS(32, f64(0))});
    case Op::V_CVT_F32_F64:
        return set(IR::F32{ir.FPConvert(32, f64(0))});
    case Op::V_CVT_F64_F32:
        return set64(IR::F64{ir.FPConvert(64, f32(0))});
    case Op::V_CVT_F16_F32:
        return V_CVT_F16_F32(inst);
    case Op::V_CVT_F32_F16:
        return V_CVT_F32_F16(inst);
    case Op::V_CVT_OFF_F32_I4:
        return V_CVT_OFF_F32_I4(inst);
    case Op::V_CVT_F32_UBYTE0:
        return V_CVT_F32_UBYTE(0, inst);
    case Op::V_CVT_F32_UBYTE1:
        return V_CVT_F32_UBYTE(1, inst);
    case Op::V_CVT_F32_UBYTE2:
        return V_CVT_F32_UBYTE(2, inst);
    case Op::V_CVT_F32_UBYTE3:
        return V_CVT_F32_UBYTE(3, inst);
    case Op::V_CVT_PKNORM_U16_F32:
    case Op::V_CVT_PKNORM_I16_F32:
    case Op::V_CVT_PKRTZ_F16_F32: {
        const IR::F32 lo = f32(0);
        const IR::F32 hi = f32(1);
        // The three opcodes differ only in how each float is encoded into 16 bits, so they share
        // one pack. The first source fills the low half and the second the high half.
        const AmdGpu::NumberFormat format =
            inst.opcode == Op::V_CVT_PKNORM_U16_F32   ? AmdGpu::NumberFormat::Unorm
            : inst.opcode == Op::V_CVT_PKNORM_I16_F32 ? AmdGpu::NumberFormat::Snorm
                                                      : AmdGpu::NumberFormat::Float;
        return set(ir.Pack2x16(format, ir.CompositeConstruct(lo, hi)));
    }
    case Op::V_CVT_PK_U16_U32:
    case Op::V_CVT_PK_I16_I32: {
        // The pack takes a vector of floats even for integer formats. The bit cast carries the
        // integer's bits through unchanged; a numeric conversion here would pack the bits of a
        // different value.
        const IR::F32 lo = ir.BitCastF32U32(u32(0));
        const IR::F32 hi = ir.BitCastF32U32(u32(1));
        const AmdGpu::NumberFormat format = inst.opcode == Op::V_CVT_PK_U16_U32
                                                ? AmdGpu::NumberFormat::Uint
                                                : AmdGpu::NumberFormat::Sint;
        return set(ir.Pack2x16(format, ir.CompositeConstruct(lo, hi)));
    }
    case Op::V_CVT_PK_U8_F32:
        return V_CVT_PK_U8_F32(inst);

    default:
        // Each emitter returns true once it has taken the opcode, and the short-circuit stops at
        // the first that does. An emitter must therefore emit nothing before returning false, or
        // the next one would add to a half-translated instruction.
        if (EmitVectorInteger(inst) || EmitVectorHalf(inst) || EmitVectorLane(inst)) {
            return;
        }
        // The refused opcodes.
        return LogMissingOpcode(inst);
    }
}

// ---- Moves ----

void Translator::V_MOV_B32(const GcnInstruction& inst) {
    // Through the float view, so a VOP3 form's modifiers apply as to a float.
    SetDst(inst.dst[0], GetSrc<IR::F32>(inst.src[0]));
}

// Picks per lane between two sources: a set mask bit takes S1 and a clear one takes S0. The
// sources are read through the float view for the same reason as in V_MOV_B32.
void Translator::V_CNDMASK_B32(const GcnInstruction& inst) {
    IR::U64 mask;
    // With no third operand the mask is implicit and comes from VCC, whose two 32-bit halves are
    // joined with the low one first to match the 64-bit form of the explicit operand.
    if (inst.src[2].kind != VKind::Undefined) {
        mask = GetSrc64<IR::U64>(inst.src[2]);
    } else {
        const IR::U32 lo = ir.GetVccLo();
        const IR::U32 hi = ir.GetVccHi();
        mask = ir.PackUint2x32(ir.CompositeConstruct(lo, hi));
    }
    // Reduces the 64-bit mask to the one bit that belongs to the current invocation, so the select
    // below works on a single lane's value.
    const IR::U1 cond = ir.InverseBallot(mask);
    const IR::F32 src1 = GetSrc<IR::F32>(inst.src[1]);
    const IR::F32 src0 = GetSrc<IR::F32>(inst.src[0]);
    SetDst(inst.dst[0], IR::F32{ir.Select(cond, src1, src0)});
}

// The index is known only when the shader runs, while IR registers are named at translation time,
// so the write is unrolled over every VGPR from base to the last allocated one. With base 4, 8
// VGPRs and index 2, v4 to v7 are all written: v6 gets the value and the others get back what they
// held. An index that matches none leaves them all unchanged.
void Translator::MovRelWrite(uint32_t base, const IR::U32& value, const IR::U32& index) {
    const uint32_t count = runtime_info.program_resources.num_vgprs();
    // The bound is the program's VGPR count, so no register outside its allocation is named; a
    // base at or past the count emits nothing.
    for (uint32_t i = 0; base + i < count; ++i) {
        const IR::VectorReg reg{base + i};
        const IR::U1 hit = ir.IEqual(index, ir.Imm32(i));
        ir.SetVectorReg(reg, IR::U32{ir.Select(hit, value, ir.GetVectorReg(reg))});
    }
}

// The reading counterpart of MovRelWrite: a chain of selects, one per candidate register, built
// over the same range. At most one comparison can hold, so the order of the selects does not
// affect the result. With base 4, 8 VGPRs and index 3 the chain yields v7.
IR::U32 Translator::MovRelRead(uint32_t base, const IR::U32& index) {
    // An index past the unrolled range reads VGPR 0.
    IR::U32 result = ir.GetVectorReg(IR::VectorReg{0});
    const uint32_t count = runtime_info.program_resources.num_vgprs();
    for (uint32_t i = 0; base + i < count; ++i) {
        const IR::U1 hit = ir.IEqual(index, ir.Imm32(i));
        result = IR::U32{ir.Select(hit, ir.GetVectorReg(IR::VectorReg{base + i}), result)};
    }
    return result;
}

void Translator::V_MOVRELD_B32(const GcnInstruction& inst) {
    // Read once before the writes begin, so a source that lies inside the destination range
    // supplies its old value to whichever register is hit.
    const IR::U32 value = GetSrc<IR::U32>(inst.src[0]);
    MovRelWrite(inst.dst[0].code, value, ir.GetM0());
}

// Callers must stop when this returns false, because the operand's code is then not a VGPR number
// and could not serve as a base.
bool Translator::IsMovRelBase(const GcnInstruction& inst) {
    // The base of a relative read is a VGPR number; any other operand has none.
    if (inst.src[0].kind == VKind::VectorGpr) {
        return true;
    }
    LOG_ERROR("Render.Recompiler", "{} with a source that is not a VGPR (kind {})",
              GetOpcodeName(inst.opcode), static_cast<uint32_t>(inst.src[0].kind));
    // The callers return nothing, so this flag is what records that the program was not fully
    // translated; the instruction itself leaves no write behind.
    info.translation_failed = true;
    return false;
}

void Translator::V_MOVRELS_B32(const GcnInstruction& inst) {
    if (!IsMovRelBase(inst)) {
        return;
    }
    SetDst(inst.dst[0], MovRelRead(inst.src[0].code, ir.GetM0()));
}

// Both the source and the destination are relative, and one M0 value indexes both. The read is
// complete before the first write, so overlapping ranges still move the old value: with M0 = 1,
// source v2 and destination v3, the old v3 goes to v4.
void Translator::V_MOVRELSD_B32(const GcnInstruction& inst) {
    if (!IsMovRelBase(inst)) {
        return;
    }
    const IR::U32 index = ir.GetM0();
    const IR::U32 value = MovRelRead(inst.src[0].code, index);
    MovRelWrite(inst.dst[0].code, value, index);
}

// ---- 32-bit float arithmetic ----

IR::F32 Translator::MulLegacy(const IR::F32& a, const IR::F32& b) {
    // A zero factor gives +0.0 whatever the other one is, infinity and NaN included.
    const IR::F32 zero = ir.Imm32(0.0f);
    // A floating-point equality also matches -0.0, so -0.0 * 3 gives +0.0 here, where a plain
    // multiply gives -0.0.
    const IR::U1 a_zero = ir.FPEqual(a, zero);
    const IR::U1 b_zero = ir.FPEqual(b, zero);
    const IR::U1 either = ir.LogicalOr(a_zero, b_zero);
    // The product is emitted in every case and dropped when a factor is zero, which keeps the code
    // free of branches: 0 * infinity would be NaN, but the select returns zero.
    return IR::F32{ir.Select(either, zero, ir.FPMul(a, b))};
}

void Translator::V_ADD_F32(const GcnInstruction& inst) {
    const IR::F32 a = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 b = GetSrc<IR::F32>(inst.src[1]);
    SetDst(inst.dst[0], IR::F32{ir.FPAdd(a, b)});
}

// The reverse flag swaps only the subtraction, not the reads, so each operand keeps its own
// modifiers. With S0 = 2 and S1 = 5 the plain form gives -3 and the reversed one 3.
void Translator::V_SUB_F32(bool reverse, const GcnInstruction& inst) {
    const IR::F32 a = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 b = GetSrc<IR::F32>(inst.src[1]);
    SetDst(inst.dst[0], IR::F32{reverse ? ir.FPSub(b, a) : ir.FPSub(a, b)});
}

void Translator::V_MUL_F32(bool legacy, const GcnInstruction& inst) {
    const IR::F32 a = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 b = GetSrc<IR::F32>(inst.src[1]);
    SetDst(inst.dst[0], legacy ? MulLegacy(a, b) : IR::F32{ir.FPMul(a, b)});
}

void Translator::V_MAC_F32(bool legacy, const GcnInstruction& inst) {
    const IR::F32 a = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 b = GetSrc<IR::F32>(inst.src[1]);
    const IR::F32 product = legacy ? MulLegacy(a, b) : IR::F32{ir.FPMul(a, b)};
    // The destination doubles as the addend, so its old value has to be fetched before SetDst
    // replaces it. The product is a separate operation, rounded before the addition.
    const IR::F32 old = GetSrc<IR::F32>(inst.dst[0]);
    SetDst(inst.dst[0], IR::F32{ir.FPAdd(product, old)});
}

// Like V_MAC_F32 but with the addend in a source of its own. The legacy flag changes only the
// product: for 0 * infinity + 2 the legacy form gives 2 and the plain one NaN.
void Translator::V_MAD_F32(bool legacy, const GcnInstruction& inst) {
    const IR::F32 a = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 b = GetSrc<IR::F32>(inst.src[1]);
    const IR::F32 c = GetSrc<IR::F32>(inst.src[2]);
    const IR::F32 product = legacy ? MulLegacy(a, b) : IR::F32{ir.FPMul(a, b)};
    SetDst(inst.dst[0], IR::F32{ir.FPAdd(product, c)});
}

void Translator::V_MADMK_F32(const GcnInstruction& inst) {
    // S0 * K + S1, K being the literal the decoder appends as the third source; not fused.
    const IR::F32 a = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 b = GetSrc<IR::F32>(inst.src[1]);
    const IR::F32 k = GetSrc<IR::F32>(inst.src[2]);
    SetDst(inst.dst[0], IR::F32{ir.FPAdd(ir.FPMul(a, k), b)});
}

// The fused form rounds once, after the addition, so its last bits can differ from the multiply
// and add of V_MAD_F32; the two are not interchangeable.
void Translator::V_FMA_F32(const GcnInstruction& inst) {
    const IR::F32 a = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 b = GetSrc<IR::F32>(inst.src[1]);
    const IR::F32 c = GetSrc<IR::F32>(inst.src[2]);
    SetDst(inst.dst[0], IR::F32{ir.FPFma(a, b, c)});
}

void Translator::V_MIN_F32(bool legacy, const GcnInstruction& inst) {
    const IR::F32 a = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 b = GetSrc<IR::F32>(inst.src[1]);
    IR::F32 result{ir.FPMin(a, b)};
    if (legacy) {
        // A NaN in either source yields S1.
        const IR::U1 nan = ir.LogicalOr(ir.FPIsNan(a), ir.FPIsNan(b));
        result = IR::F32{ir.Select(nan, b, result)};
    }
    SetDst(inst.dst[0], result);
}

void Translator::V_MAX_F32(bool legacy, const GcnInstruction& inst) {
    const IR::F32 a = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 b = GetSrc<IR::F32>(inst.src[1]);
    IR::F32 result{ir.FPMax(a, b)};
    if (legacy) {
        // The rule of the legacy minimum: any NaN selects S1, replacing whatever FPMax made of it.
        // NaN and 3 give 3, while 3 and NaN give NaN, so the order of the operands matters.
        const IR::U1 nan = ir.LogicalOr(ir.FPIsNan(a), ir.FPIsNan(b));
        result = IR::F32{ir.Select(nan, b, result)};
    }
    SetDst(inst.dst[0], result);
}

// The op number comes from the dispatch: 0 is the minimum, 1 the maximum and anything else the
// median. For 5, 1 and 3 these give 1, 5 and 3.
void Translator::V_MINMAX3_F32(int op, const GcnInstruction& inst) {
    const IR::F32 a = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 b = GetSrc<IR::F32>(inst.src[1]);
    const IR::F32 c = GetSrc<IR::F32>(inst.src[2]);
    switch (op) {
    case 0:
        return SetDst(inst.dst[0], ir.FPMinTri32(a, b, c));
    case 1:
        return SetDst(inst.dst[0], ir.FPMaxTri32(a, b, c));
    default:
        return SetDst(inst.dst[0], ir.FPMedTri32(a, b, c));
    }
}

void Translator::V_LDEXP_F32(const GcnInstruction& inst) {
    const IR::F32 value = GetSrc<IR::F32>(inst.src[0]);
    // Read as an integer, not as a float: the result is the value times two to this power, so 1.5
    // with 3 gives 12 and with -1 gives 0.75.
    const IR::U32 exponent = GetSrc<IR::U32>(inst.src[1]);
    SetDst(inst.dst[0], ir.FPLdexp(value, exponent));
}

void Translator::V_RCP_LEGACY_F32(const GcnInstruction& inst) {
    // An infinite reciprocal becomes a zero of the same sign.
    const IR::F32 r{ir.FPRecip(GetSrc<IR::F32>(inst.src[0]))};
    // The sign is taken from bit 31 of the reciprocal, so it survives when the value is infinite:
    // a source of -0.0 gives minus infinity, its sign bit is 1 and the result is -0.0.
    const IR::U32 sign = IR::U32{ir.ShiftRightLogical(ir.BitCastU32F32(r), ir.Imm32(31u))};
    const IR::U1 negative = ir.INotEqual(sign, ir.Imm32(0u));
    const IR::F32 zero{ir.Select(negative, ir.Imm32(-0.0f), ir.Imm32(0.0f))};
    // Only an infinite reciprocal is replaced; a source of 4 still gives 0.25.
    SetDst(inst.dst[0], IR::F32{ir.Select(ir.FPIsInf(r), zero, r)});
}

// ---- Cube coordinates ----

IR::F32 Translator::SelectCubeResult(const IR::F32& x, const IR::F32& y, const IR::F32& z,
                                     const IR::F32& rx, const IR::F32& ry, const IR::F32& rz) {
    // The major axis; a tie favours z over y and y over x.
    const IR::F32 ax{ir.FPAbs(x)};
    const IR::F32 ay{ir.FPAbs(y)};
    const IR::F32 az{ir.FPAbs(z)};
    const IR::U1 z_major =
        ir.LogicalAnd(ir.FPGreaterThanEqual(az, ax), ir.FPGreaterThanEqual(az, ay));
    // Comparing y with x alone is enough, because this is consulted only after z has lost; if |y|
    // is at least |x| then, it must also exceed |z|. For (2, -3, 1) z fails, 3 >= 2 holds and ry
    // is chosen.
    const IR::U1 y_major = ir.FPGreaterThanEqual(ay, ax);
    return IR::F32{ir.Select(z_major, rz, ir.Select(y_major, ry, rx))};
}

// Gives the face number as a float: 0 and 1 for positive and negative x, 2 and 3 for y, 4 and 5
// for z. The IR's own face operation is used where the profile has native support; otherwise a
// candidate is built for each axis and the major one is selected.
void Translator::V_CUBEID_F32(const GcnInstruction& inst) {
    const IR::F32 x = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 y = GetSrc<IR::F32>(inst.src[1]);
    const IR::F32 z = GetSrc<IR::F32>(inst.src[2]);
    if (profile.supports_native_gcn) {
        return SetDst(inst.dst[0], ir.CubeFaceIndex(ir.CompositeConstruct(x, y, z)));
    }
    const IR::F32 zero = ir.Imm32(0.0f);
    // A component equal to zero, of either sign, is not less than zero and counts as positive. For
    // (2, -3, 1) the major axis is y and negative, so the result is 3.0.
    const auto face = [&](const IR::F32& v, float negative, float positive) {
        return IR::F32{
            ir.Select(ir.FPLessThan(v, zero), ir.Imm32(negative), ir.Imm32(positive))};
    };
    const IR::F32 rx = face(x, 1.0f, 0.0f);
    const IR::F32 ry = face(y, 3.0f, 2.0f);
    const IR::F32 rz = face(z, 5.0f, 4.0f);
    SetDst(inst.dst[0], SelectCubeResult(x, y, z, rx, ry, rz));
}

// The horizontal face coordinate, not yet divided by the major axis. All three candidates are
// computed and the shared selection keeps one, so ties resolve to the same axis as in V_CUBETC_F32
// and V_CUBEMA_F32; a different tie rule in one of them would mix coordinates of two faces. For
// (-4, 1, 3) x is major and negative, which gives z = 3.
void Translator::V_CUBESC_F32(const GcnInstruction& inst) {
    const IR::F32 x = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 y = GetSrc<IR::F32>(inst.src[1]);
    const IR::F32 z = GetSrc<IR::F32>(inst.src[2]);
    const IR::F32 zero = ir.Imm32(0.0f);
    const IR::F32 rx{ir.Select(ir.FPLessThan(x, zero), z, ir.FPNeg(z))};
    const IR::F32 ry = x;
    const IR::F32 rz{ir.Select(ir.FPLessThan(z, zero), ir.FPNeg(x), x)};
    SetDst(inst.dst[0], SelectCubeResult(x, y, z, rx, ry, rz));
}

// The vertical counterpart: -y on the x and z faces, and z with its sign following y on the y
// faces. For (2, -3, 1) y is major and negative, so the result is -z = -1.
void Translator::V_CUBETC_F32(const GcnInstruction& inst) {
    const IR::F32 x = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 y = GetSrc<IR::F32>(inst.src[1]);
    const IR::F32 z = GetSrc<IR::F32>(inst.src[2]);
    const IR::F32 zero = ir.Imm32(0.0f);
    const IR::F32 rx{ir.FPNeg(y)};
    const IR::F32 ry{ir.Select(ir.FPLessThan(y, zero), ir.FPNeg(z), z)};
    const IR::F32 rz{ir.FPNeg(y)};
    SetDst(inst.dst[0], SelectCubeResult(x, y, z, rx, ry, rz));
}

// Twice the major component, with its sign kept: (2, -3, 1) gives -6. The other two coordinates
// are no larger than the major one, so dividing them by this magnitude lands between -0.5 and 0.5.
void Translator::V_CUBEMA_F32(const GcnInstruction& inst) {
    const IR::F32 x = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 y = GetSrc<IR::F32>(inst.src[1]);
    const IR::F32 z = GetSrc<IR::F32>(inst.src[2]);
    const IR::F32 two = ir.Imm32(2.0f);
    const IR::F32 rx{ir.FPMul(two, x)};
    const IR::F32 ry{ir.FPMul(two, y)};
    const IR::F32 rz{ir.FPMul(two, z)};
    SetDst(inst.dst[0], SelectCubeResult(x, y, z, rx, ry, rz));
}

// ---- Conversions ----

void Translator::V_CVT_RPI_I32_F32(const GcnInstruction& inst) {
    const IR::F32 value = GetSrc<IR::F32>(inst.src[0]);
    // Adding a half and flooring rounds to the nearest integer with ties going up: 2.5 gives 3 and
    // -2.5 gives -2.
    SetDst(inst.dst[0],
           IR::U32{ir.ConvertFToS(32, ir.FPFloor(ir.FPAdd(value, ir.Imm32(0.5f))))});
}

void Translator::V_CVT_F16_F32(const GcnInstruction& inst) {
    // The half in the low 16 bits, the high 16 bits zero.
    const IR::F32 value = GetSrc<IR::F32>(inst.src[0]);
    if (profile.supports_float16) {
        const IR::F16 half{ir.FPConvert(16, value)};
        // The half is first viewed as a 16-bit integer and then widened without sign, which leaves
        // the high bits zero even for a negative value: -1.0 gives 0x0000BC00.
        return SetDst(inst.dst[0], IR::U32{ir.UConvert(32, ir.BitCastU16F16(half))});
    }
    // Without 16-bit floats the pack operation does the narrowing, with 0.0 filling the unused
    // second slot.
    const IR::U32 packed =
        ir.Pack2x16(AmdGpu::NumberFormat::Float, ir.CompositeConstruct(value, ir.Imm32(0.0f)));
    SetDst(inst.dst[0], ir.BitFieldExtract(packed, ir.Imm32(0u), ir.Imm32(16u)));
}

void Translator::V_CVT_F32_F16(const GcnInstruction& inst) {
    const IR::U32 bits = GetSrc<IR::U32>(inst.src[0]);
    if (profile.supports_float16) {
        // Cutting the register to 16 bits discards its high half, so stale bits there cannot reach
        // the result.
        const IR::U16 half{ir.UConvert(16, bits)};
        return SetDst(inst.dst[0], IR::F32{ir.FPConvert(32, ir.BitCastF16U16(half))});
    }
    // The fallback unpacks both halves and keeps component 0, the low one, matching the path
    // above: 0x3C00 in the low half gives 1.0 whatever the high half holds.
    const IR::F32 value{ir.CompositeExtract(ir.Unpack2x16(AmdGpu::NumberFormat::Float, bits), 0)};
    SetDst(inst.dst[0], value);
}

void Translator::V_CVT_OFF_F32_I4(const GcnInstruction& inst) {
    const IR::U32 src = GetSrc<IR::U32>(inst.src[0]);
    // A constant source is worked out at translation time and leaves a single immediate; the
    // register path below must give the same values, so 0xF is -0.0625 on both.
    if (src.IsImmediate()) {
        return SetDst(inst.dst[0], ir.Imm32(OffsetOfNibble(src.U32())));
    }
    // A register source: the low nibble sign-extended, as a float, times 1/16.
    const IR::U32 nibble = ir.BitFieldExtract(src, ir.Imm32(0u), ir.Imm32(4u), true);
    const IR::F32 value{ir.ConvertSToF(32, 32, nibble)};
    SetDst(inst.dst[0], IR::F32{ir.FPMul(value, ir.Imm32(0.0625f))});
}

void Translator::V_CVT_F32_UBYTE(uint32_t byte, const GcnInstruction& inst) {
    const IR::U32 src = GetSrc<IR::U32>(inst.src[0]);
    // The byte number, 0 to 3 from the dispatch, becomes a bit offset: byte 2 reads bits 16 to 23.
    // The extract is unsigned and the result is not normalised, so 0xFF gives 255.0.
    const IR::U32 value = ir.BitFieldExtract(src, ir.Imm32(byte * 8), ir.Imm32(8u));
    SetDst(inst.dst[0], IR::F32{ir.ConvertUToF(32, 32, value)});
}

void Translator::V_CVT_PK_U8_F32(const GcnInstruction& inst) {
    // The rounded, clamped byte lands in the byte of S2 that S1's low two bits select; a NaN
    // puts 0 there.
    const IR::F32 f = GetSrc<IR::F32>(inst.src[0]);
    const IR::U32 selector = GetSrc<IR::U32>(inst.src[1]);
    const IR::U32 base = GetSrc<IR::U32>(inst.src[2]);
    const IR::F32 zero = ir.Imm32(0.0f);
    // Rounding comes first and sends ties to the even neighbour, so 2.5 gives 2 and 3.5 gives 4;
    // then 300 is held to 255 and -4 to 0, which keeps the integer within the eight bits inserted
    // below.
    const IR::F32 clamped{ir.FPClamp(ir.FPRoundEven(f), zero, ir.Imm32(255.0f))};
    // NaN is tested on the source itself, so the result does not depend on how the clamp treats
    // one.
    const IR::F32 v{ir.Select(ir.FPIsNan(f), zero, clamped)};
    const IR::U32 offset{
        ir.ShiftLeftLogical(ir.BitwiseAnd(selector, ir.Imm32(3u)), ir.Imm32(3u))};
    // The other three bytes of S2 pass through. With S2 = 0x11223344, S1 = 1 and a value of 255,
    // the offset is 8 and the result is 0x1122FF44.
    SetDst(inst.dst[0], IR::U32{ir.BitFieldInsert(base, IR::U32{ir.ConvertFToU(32, v)}, offset,
                                                  ir.Imm32(8u))});
}

} // namespace Shader
