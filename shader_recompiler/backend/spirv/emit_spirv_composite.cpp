// Vectors built, taken apart and shuffled; bit casts; the packed vertex and texel formats. The
// IR hands packed-integer vectors over as F32 vectors of raw bits, so the integer packings
// bitcast between F32[n] and U32[n] around their bit-field work.
#include <array>
#include <initializer_list>

#include "common/assert.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"

namespace Shader::Backend::SPIRV {

namespace {

// One bit range of a packed 32-bit word, with the offset counted from the least significant bit.
// In a table, the entry's position is the component's number.
struct Field {
    uint32_t offset;
    uint32_t count;
};

// Component 0 takes the low half: (1, 2) packs to 0x00020001. As in the tables below, the ranges
// start at bit 0, adjoin and fill all 32 bits, which InsertBitFields relies on.
constexpr std::array<Field, 2> k2x16{{{0, 16}, {16, 16}}};
// Component 0 is the lowest byte, so (1, 2, 3, 4) packs to 0x04030201.
constexpr std::array<Field, 4> k4x8{{{0, 8}, {8, 8}, {16, 8}, {24, 8}}};
// The two-bit field is the fourth component, in bits 30 and 31; the name lists the widths from the
// top bit down, the table from the bottom up.
constexpr std::array<Field, 4> k2_10_10_10{{{0, 10}, {10, 10}, {20, 10}, {30, 2}}};

// The parts must be the instruction's own arguments, because the immediacy of those arguments
// decides the form. OpConstantComposite accepts only constants as constituents, so a single
// runtime argument forces OpCompositeConstruct.
Id Construct(EmitContext& ctx, IR::Inst* inst, Id type, std::initializer_list<Id> parts) {
    if (inst->AreAllArgsImmediates()) {
        return ctx.OpConstantComposite(type, parts);
    }
    return ctx.OpCompositeConstruct(type, parts);
}

// The index goes into the instruction as a literal, so it must be known while emitting. The vector
// Id does not reveal its width here; the caller's size is what the range check rests on.
Id Extract(EmitContext& ctx, Id type, Id vector, uint32_t index, uint32_t size) {
    ASSERT_MSG(index < size, "Component {} of a {}-component vector", index, size);
    return ctx.OpCompositeExtract(type, vector, {index});
}

// Takes the vector first, while OpCompositeInsert wants the object first, hence the swap below.
// The result is a new Id; the source vector keeps its old contents.
Id Insert(EmitContext& ctx, Id type, Id vector, Id object, uint32_t index, uint32_t size) {
    ASSERT_MSG(index < size, "Component {} of a {}-component vector", index, size);
    return ctx.OpCompositeInsert(type, object, vector, {index});
}

// Selectors index the two vectors joined: 0 .. 2n-1.
Id Shuffle(EmitContext& ctx, Id type, Id a, Id b, std::initializer_list<uint32_t> selectors) {
    // The number of selectors is also the width of the result, and both inputs are taken to have
    // that width. With three components, {0, 4, 2} gives a.x, b.y, a.z. The literal array has room
    // for four, the widest vector built here.
    const auto size = static_cast<uint32_t>(selectors.size());
    std::array<SpirvBuilder::Literal, 4> literals{};
    uint32_t n = 0;
    for (const uint32_t selector : selectors) {
        ASSERT_MSG(selector < 2 * size, "Shuffle selector {} of two {}-component vectors", selector,
                   size);
        literals[n++] = selector;
    }
    // Only the n filled literals are passed on: each literal adds a result component, so the
    // unused zeros would no longer match the result type.
    return ctx.OpVectorShuffle(type, a, b,
                               std::span<const SpirvBuilder::Literal>{literals.data(), n});
}

// Packs N raw integers into one word: with the 2_10_10_10 table, (5, 6, 7, 1) becomes 5 | 6 << 10
// | 7 << 20 | 1 << 30 = 0x40701805.
template <size_t N>
Id InsertBitFields(EmitContext& ctx, Id packed_f32, const std::array<Field, N>& fields) {
    const Id u32 = ctx.U32[1];
    const Id v = ctx.OpBitcast(ctx.U32[N], packed_f32);
    // Component 0 is the starting word and is not masked. This works because its field begins at
    // bit 0 and the later inserts overwrite every bit above it: in 2x16, (-1, 2) starts as
    // 0xFFFFFFFF and ends as 0x0002FFFF.
    Id result = ctx.OpCompositeExtract(u32, v, {0u});
    for (uint32_t i = 1; i < N; ++i) {
        const Id component = ctx.OpCompositeExtract(u32, v, {i});
        // The insert takes just the low bits of the component, so a value too large is cut, not
        // clamped: 1025 in a ten-bit field becomes 1. The same cut makes negative numbers come out
        // right, so signed and unsigned packing share this code.
        result = ctx.OpBitFieldInsert(u32, result, component, ctx.OpConstant(u32, fields[i].offset),
                                      ctx.OpConstant(u32, fields[i].count));
    }
    return result;
}

// Gives the fields as separate U32 Ids, for callers that go on calculating with integers;
// UnpackFields adds the raw-bit F32 form the IR expects.
template <size_t N>
std::array<Id, N> ExtractFields(EmitContext& ctx, Id value, const std::array<Field, N>& fields,
                                bool is_signed) {
    const Id u32 = ctx.U32[1];
    std::array<Id, N> parts{};
    for (size_t i = 0; i < N; ++i) {
        const Id offset = ctx.OpConstant(u32, fields[i].offset);
        const Id count = ctx.OpConstant(u32, fields[i].count);
        // The opcode alone decides the sign, as both forms return U32. A ten-bit field of 0x3FF
        // becomes 0xFFFFFFFF when signed and 1023 when unsigned.
        parts[i] = is_signed ? ctx.OpBitFieldSExtract(u32, value, offset, count)
                             : ctx.OpBitFieldUExtract(u32, value, offset, count);
    }
    return parts;
}

// The fields as integers in an F32 vector of raw bits.
template <size_t N>
Id UnpackFields(EmitContext& ctx, Id value, const std::array<Field, N>& fields, bool is_signed) {
    const std::array<Id, N> parts = ExtractFields(ctx, value, fields, is_signed);
    const Id vector = ctx.OpCompositeConstruct(ctx.U32[N], std::span<const Id>{parts});
    // A bitcast keeps the bits: the integer 1 becomes the float whose bits are 0x00000001, not
    // 1.0. Converting here would break users that cast back to U32.
    return ctx.OpBitcast(ctx.F32[N], vector);
}

// Separate lanes, not one splatted number, because the two-bit component needs another scale than
// the ten-bit ones.
Id F32x4(EmitContext& ctx, float x, float y, float z, float w) {
    const Id f32 = ctx.F32[1];
    return ctx.OpConstantComposite(ctx.F32[4], {ctx.OpConstant(f32, x), ctx.OpConstant(f32, y),
                                                ctx.OpConstant(f32, z), ctx.OpConstant(f32, w)});
}

} // namespace

Id EmitCompositeConstructU32x2(EmitContext& ctx, IR::Inst* inst, Id e1, Id e2) {
    return Construct(ctx, inst, ctx.U32[2], {e1, e2});
}
Id EmitCompositeConstructU32x3(EmitContext& ctx, IR::Inst* inst, Id e1, Id e2, Id e3) {
    return Construct(ctx, inst, ctx.U32[3], {e1, e2, e3});
}
Id EmitCompositeConstructU32x4(EmitContext& ctx, IR::Inst* inst, Id e1, Id e2, Id e3, Id e4) {
    return Construct(ctx, inst, ctx.U32[4], {e1, e2, e3, e4});
}
// Two parts fill four components, since OpCompositeConstruct joins vector operands in order: (a,
// b) and (c, d) give (a, b, c, d).
Id EmitCompositeConstructU32x2x2(EmitContext& ctx, IR::Inst* inst, Id e1, Id e2) {
    return Construct(ctx, inst, ctx.U32[4], {e1, e2});
}
Id EmitCompositeConstructF32x2(EmitContext& ctx, IR::Inst* inst, Id e1, Id e2) {
    return Construct(ctx, inst, ctx.F32[2], {e1, e2});
}
Id EmitCompositeConstructF32x3(EmitContext& ctx, IR::Inst* inst, Id e1, Id e2, Id e3) {
    return Construct(ctx, inst, ctx.F32[3], {e1, e2, e3});
}
Id EmitCompositeConstructF32x4(EmitContext& ctx, IR::Inst* inst, Id e1, Id e2, Id e3, Id e4) {
    return Construct(ctx, inst, ctx.F32[4], {e1, e2, e3, e4});
}
Id EmitCompositeConstructF32x2x2(EmitContext& ctx, IR::Inst* inst, Id e1, Id e2) {
    return Construct(ctx, inst, ctx.F32[4], {e1, e2});
}

Id EmitCompositeExtractU32x2(EmitContext& ctx, Id vector, uint32_t index) {
    return Extract(ctx, ctx.U32[1], vector, index, 2);
}
Id EmitCompositeExtractU32x3(EmitContext& ctx, Id vector, uint32_t index) {
    return Extract(ctx, ctx.U32[1], vector, index, 3);
}
Id EmitCompositeExtractU32x4(EmitContext& ctx, Id vector, uint32_t index) {
    return Extract(ctx, ctx.U32[1], vector, index, 4);
}
Id EmitCompositeExtractF32x2(EmitContext& ctx, Id vector, uint32_t index) {
    return Extract(ctx, ctx.F32[1], vector, index, 2);
}
Id EmitCompositeExtractF32x3(EmitContext& ctx, Id vector, uint32_t index) {
    return Extract(ctx, ctx.F32[1], vector, index, 3);
}
Id EmitCompositeExtractF32x4(EmitContext& ctx, Id vector, uint32_t index) {
    return Extract(ctx, ctx.F32[1], vector, index, 4);
}

Id EmitCompositeInsertU32x2(EmitContext& ctx, Id vector, Id object, uint32_t index) {
    return Insert(ctx, ctx.U32[2], vector, object, index, 2);
}
Id EmitCompositeInsertU32x3(EmitContext& ctx, Id vector, Id object, uint32_t index) {
    return Insert(ctx, ctx.U32[3], vector, object, index, 3);
}
Id EmitCompositeInsertU32x4(EmitContext& ctx, Id vector, Id object, uint32_t index) {
    return Insert(ctx, ctx.U32[4], vector, object, index, 4);
}
Id EmitCompositeInsertF32x2(EmitContext& ctx, Id vector, Id object, uint32_t index) {
    return Insert(ctx, ctx.F32[2], vector, object, index, 2);
}
Id EmitCompositeInsertF32x3(EmitContext& ctx, Id vector, Id object, uint32_t index) {
    return Insert(ctx, ctx.F32[3], vector, object, index, 3);
}
Id EmitCompositeInsertF32x4(EmitContext& ctx, Id vector, Id object, uint32_t index) {
    return Insert(ctx, ctx.F32[4], vector, object, index, 4);
}

Id EmitCompositeShuffleU32x2(EmitContext& ctx, Id a, Id b, uint32_t i0, uint32_t i1) {
    return Shuffle(ctx, ctx.U32[2], a, b, {i0, i1});
}
Id EmitCompositeShuffleU32x3(EmitContext& ctx, Id a, Id b, uint32_t i0, uint32_t i1, uint32_t i2) {
    return Shuffle(ctx, ctx.U32[3], a, b, {i0, i1, i2});
}
Id EmitCompositeShuffleU32x4(EmitContext& ctx, Id a, Id b, uint32_t i0, uint32_t i1, uint32_t i2,
                             uint32_t i3) {
    return Shuffle(ctx, ctx.U32[4], a, b, {i0, i1, i2, i3});
}
Id EmitCompositeShuffleF32x2(EmitContext& ctx, Id a, Id b, uint32_t i0, uint32_t i1) {
    return Shuffle(ctx, ctx.F32[2], a, b, {i0, i1});
}
Id EmitCompositeShuffleF32x3(EmitContext& ctx, Id a, Id b, uint32_t i0, uint32_t i1, uint32_t i2) {
    return Shuffle(ctx, ctx.F32[3], a, b, {i0, i1, i2});
}
Id EmitCompositeShuffleF32x4(EmitContext& ctx, Id a, Id b, uint32_t i0, uint32_t i1, uint32_t i2,
                             uint32_t i3) {
    return Shuffle(ctx, ctx.F32[4], a, b, {i0, i1, i2, i3});
}

Id EmitBitCastU16F16(EmitContext& ctx, Id value) {
    return ctx.OpBitcast(ctx.U16, value);
}
Id EmitBitCastU32F32(EmitContext& ctx, Id value) {
    return ctx.OpBitcast(ctx.U32[1], value);
}
Id EmitBitCastF16U16(EmitContext& ctx, Id value) {
    return ctx.OpBitcast(ctx.F16[1], value);
}
Id EmitBitCastF32U32(EmitContext& ctx, Id value) {
    return ctx.OpBitcast(ctx.F32[1], value);
}
// Component 0 supplies the low 32 bits: (1, 2) becomes 0x0000000200000001.
Id EmitPackUint2x32(EmitContext& ctx, Id value) {
    return ctx.OpBitcast(ctx.U64, value);
}
Id EmitUnpackUint2x32(EmitContext& ctx, Id value) {
    return ctx.OpBitcast(ctx.U32[2], value);
}
Id EmitPackDouble2x32(EmitContext& ctx, Id value) {
    return ctx.OpBitcast(ctx.F64[1], value);
}
// Component 1 receives the high word with sign and exponent: 1.0 splits into (0, 0x3FF00000).
Id EmitUnpackDouble2x32(EmitContext& ctx, Id value) {
    return ctx.OpBitcast(ctx.U32[2], value);
}

// From here to the 4x8 norm formats, one extended instruction does the clamping, scaling and
// rounding. The F32 operands are true float values, not the raw bits that the integer packings
// take.
Id EmitPackUnorm2x16(EmitContext& ctx, Id value) {
    return ctx.OpPackUnorm2x16(ctx.U32[1], value);
}
Id EmitUnpackUnorm2x16(EmitContext& ctx, Id value) {
    return ctx.OpUnpackUnorm2x16(ctx.F32[2], value);
}
Id EmitPackSnorm2x16(EmitContext& ctx, Id value) {
    return ctx.OpPackSnorm2x16(ctx.U32[1], value);
}
Id EmitUnpackSnorm2x16(EmitContext& ctx, Id value) {
    return ctx.OpUnpackSnorm2x16(ctx.F32[2], value);
}
Id EmitPackHalf2x16(EmitContext& ctx, Id value) {
    return ctx.OpPackHalf2x16(ctx.U32[1], value);
}
Id EmitUnpackHalf2x16(EmitContext& ctx, Id value) {
    return ctx.OpUnpackHalf2x16(ctx.F32[2], value);
}
Id EmitPackUnorm4x8(EmitContext& ctx, Id value) {
    return ctx.OpPackUnorm4x8(ctx.U32[1], value);
}
Id EmitUnpackUnorm4x8(EmitContext& ctx, Id value) {
    return ctx.OpUnpackUnorm4x8(ctx.F32[4], value);
}
Id EmitPackSnorm4x8(EmitContext& ctx, Id value) {
    return ctx.OpPackSnorm4x8(ctx.U32[1], value);
}
Id EmitUnpackSnorm4x8(EmitContext& ctx, Id value) {
    return ctx.OpUnpackSnorm4x8(ctx.F32[4], value);
}

Id EmitPackUint2x16(EmitContext& ctx, Id value) {
    return InsertBitFields(ctx, value, k2x16);
}
// The same as the unsigned packing, because two's complement survives the cut to 16 bits: -3 is
// stored as 0xFFFD. The signs part only on unpacking, where 0xFFFD reads as 65533 or as -3.
Id EmitPackSint2x16(EmitContext& ctx, Id value) {
    return InsertBitFields(ctx, value, k2x16);
}
Id EmitUnpackUint2x16(EmitContext& ctx, Id value) {
    return UnpackFields(ctx, value, k2x16, false);
}
Id EmitUnpackSint2x16(EmitContext& ctx, Id value) {
    return UnpackFields(ctx, value, k2x16, true);
}
Id EmitPackUint4x8(EmitContext& ctx, Id value) {
    return InsertBitFields(ctx, value, k4x8);
}
Id EmitPackSint4x8(EmitContext& ctx, Id value) {
    return InsertBitFields(ctx, value, k4x8);
}
Id EmitUnpackUint4x8(EmitContext& ctx, Id value) {
    return UnpackFields(ctx, value, k4x8, false);
}
Id EmitUnpackSint4x8(EmitContext& ctx, Id value) {
    return UnpackFields(ctx, value, k4x8, true);
}

// Packs three true floats. The first two use the 11-bit conversion, and the third the 10-bit one,
// since only ten bits remain. The conversion functions are called by the Ids held in the context,
// so those must be set before this runs. Encodings 0x3C0, 0x3C0 and 0x1E0 give 0x781E03C0.
Id EmitPackUfloat10_11_11(EmitContext& ctx, Id value) {
    const Id f32 = ctx.F32[1];
    const Id u32 = ctx.U32[1];
    const Id x = ctx.OpCompositeExtract(f32, value, {0u});
    const Id y = ctx.OpCompositeExtract(f32, value, {1u});
    const Id z = ctx.OpCompositeExtract(f32, value, {2u});
    const Id a = ctx.OpFunctionCall(u32, ctx.f32_to_uf11_function, {x});
    const Id b = ctx.OpFunctionCall(u32, ctx.f32_to_uf11_function, {y});
    const Id c = ctx.OpFunctionCall(u32, ctx.f32_to_uf10_function, {z});
    const Id ab =
        ctx.OpBitFieldInsert(u32, a, b, ctx.OpConstant(u32, 11u), ctx.OpConstant(u32, 11u));
    return ctx.OpBitFieldInsert(u32, ab, c, ctx.OpConstant(u32, 22u), ctx.OpConstant(u32, 10u));
}
Id EmitUnpackUfloat10_11_11(EmitContext& ctx, Id value) {
    const Id f32 = ctx.F32[1];
    constexpr std::array<Field, 3> fields{{{0, 11}, {11, 11}, {22, 10}}};
    // Zero extension, because these small floats have no sign bit: the top bit of a field belongs
    // to the exponent and must not spread upwards.
    const std::array<Id, 3> parts = ExtractFields(ctx, value, fields, false);
    const Id x = ctx.OpFunctionCall(f32, ctx.uf11_to_f32_function, {parts[0]});
    const Id y = ctx.OpFunctionCall(f32, ctx.uf11_to_f32_function, {parts[1]});
    const Id z = ctx.OpFunctionCall(f32, ctx.uf10_to_f32_function, {parts[2]});
    // The result holds ordinary float values, so no bitcast follows, unlike in the integer
    // unpackings.
    return ctx.OpCompositeConstruct(ctx.F32[3], {x, y, z});
}

Id EmitPackUint2_10_10_10(EmitContext& ctx, Id value) {
    return InsertBitFields(ctx, value, k2_10_10_10);
}
Id EmitPackSint2_10_10_10(EmitContext& ctx, Id value) {
    return InsertBitFields(ctx, value, k2_10_10_10);
}
Id EmitUnpackUint2_10_10_10(EmitContext& ctx, Id value) {
    return UnpackFields(ctx, value, k2_10_10_10, false);
}
// The fourth component has two bits and so reads as -2 to 1; its bits 11 mean -1.
Id EmitUnpackSint2_10_10_10(EmitContext& ctx, Id value) {
    return UnpackFields(ctx, value, k2_10_10_10, true);
}
// The clamp has to come first. Without it, 1.5 would scale to 1534.5, round to 1534 and be cut to
// 510 by the ten-bit insert.
Id EmitPackUnorm2_10_10_10(EmitContext& ctx, Id value) {
    const Id clamped =
        ctx.OpFClamp(ctx.F32[4], value, F32x4(ctx, 0, 0, 0, 0), F32x4(ctx, 1, 1, 1, 1));
    const Id scaled = ctx.OpFMul(ctx.F32[4], clamped, F32x4(ctx, 1023, 1023, 1023, 3));
    // Rounding comes before the conversion, which by itself drops the fraction. Ties go to the
    // even number: 0.5 * 1023 = 511.5 becomes 512, and in the two-bit field 0.5 * 3 = 1.5 becomes
    // 2.
    const Id integers = ctx.OpConvertFToU(ctx.U32[4], ctx.OpRoundEven(ctx.F32[4], scaled));
    // The integer packing expects raw bits in an F32 vector, so the integers are cast, not
    // converted, on the way in.
    return EmitPackUint2_10_10_10(ctx, ctx.OpBitcast(ctx.F32[4], integers));
}
Id EmitPackSnorm2_10_10_10(EmitContext& ctx, Id value) {
    const Id clamped =
        ctx.OpFClamp(ctx.F32[4], value, F32x4(ctx, -1, -1, -1, -1), F32x4(ctx, 1, 1, 1, 1));
    // The scale is the largest positive field value, so -1 becomes -511, stored as 0x201, and -512
    // is not produced. The two-bit field can hold just -1, 0 and 1 this way.
    const Id scaled = ctx.OpFMul(ctx.F32[4], clamped, F32x4(ctx, 511, 511, 511, 1));
    // The signed conversion writes two's complement bits into a U32 vector; an unsigned one has no
    // defined result for negative input.
    const Id integers = ctx.OpConvertFToS(ctx.U32[4], ctx.OpRoundEven(ctx.F32[4], scaled));
    return EmitPackSint2_10_10_10(ctx, ctx.OpBitcast(ctx.F32[4], integers));
}
Id EmitUnpackUnorm2_10_10_10(EmitContext& ctx, Id value) {
    // Uses ExtractFields directly, because the conversion below needs U32 integers and not the
    // raw-bit floats of UnpackFields.
    const std::array<Id, 4> parts = ExtractFields(ctx, value, k2_10_10_10, false);
    const Id integers = ctx.OpCompositeConstruct(ctx.U32[4], std::span<const Id>{parts});
    const Id floats = ctx.OpConvertUToF(ctx.F32[4], integers);
    return ctx.OpFDiv(ctx.F32[4], floats, F32x4(ctx, 1023, 1023, 1023, 3));
}
Id EmitUnpackSnorm2_10_10_10(EmitContext& ctx, Id value) {
    const std::array<Id, 4> parts = ExtractFields(ctx, value, k2_10_10_10, true);
    const Id integers = ctx.OpCompositeConstruct(ctx.U32[4], std::span<const Id>{parts});
    // The vector is typed U32 but holds sign-extended numbers, so the signed conversion is needed:
    // an unsigned one would turn -1 into about 4.29 billion.
    const Id floats = ctx.OpConvertSToF(ctx.F32[4], integers);
    // The most negative field reads as -1 like every other signed normalised value.
    const Id scaled = ctx.OpFDiv(ctx.F32[4], floats, F32x4(ctx, 511, 511, 511, 1));
    // In a ten-bit field -512 / 511 is about -1.002, a small excess; in the two-bit field -2 / 1
    // is -2, so the limit matters most there.
    return ctx.OpFMax(ctx.F32[4], scaled, F32x4(ctx, -1, -1, -1, -1));
}

} // namespace Shader::Backend::SPIRV
