// The packing and conversion tables, one row per accepted pairing, checked
// down to the printed instruction.
#include <functional>
#include <gtest/gtest.h>
#include "emitter_fixture.h"
#include "video_core/amdgpu/pixel_format.h"

namespace Shader::IR {
namespace {

using AmdGpu::NumberFormat;

// Checks that an accepted packing or conversion call produces a single instruction with the
// expected opcode, result type and printed form. ROW turns an expression into a Row: its text for
// failure traces, a closure that runs it on whichever emitter it is given, and the expected
// outcome. Check replays the rows and gives each a new block, so they do not depend on one
// another. Operand instructions live in the fixture's source block, which keeps them out of the
// count.
class IrEmitterTables : public Test::EmitterFixture {
protected:
    struct Row {
        const char* call;
        // Takes the emitter as a parameter so that Check can point it at a new block. The result
        // is a plain Value because the methods return different typed views.
        std::function<Value(IREmitter&)> emit;
        Opcode op;
        Type result;
        // The instruction as DumpBlock prints it, without the address column.
        const char* printed;
    };

    void Check(const std::vector<Row>& rows) {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.call);
            // A new block makes the count below exact and restarts the numbering, so the result
            // prints as %0. An operand instruction from the source block gets the next number, %1.
            Block* target = NewBlock();
            IREmitter emitter{*target};
            const Value result = row.emit(emitter);
            // An ASSERT, because front() below needs an instruction to exist. On failure Check
            // returns and the rows after this one are skipped.
            ASSERT_EQ(target->NumInstructions(), 1u) << "one instruction, never a chain";
            EXPECT_EQ(NameOf(target->front().GetOpcode()), NameOf(row.op));
            // The returned value must be the emitted instruction itself, not an operand passed
            // through or a folded constant.
            EXPECT_EQ(result.InstPtr(), &target->front());
            EXPECT_EQ(NameOf(result.Type()), NameOf(row.result));
            // Compares the whole list of lines, so an extra line fails as well as a changed one.
            // The "uses: 0" in the rows holds because nothing consumes the result.
            EXPECT_EQ(IR::Test::InstLines(*target), std::vector<std::string>{row.printed});
        }
    }
};

// clang-format off
#define ROW(expr, op, result, printed) \
    Row{#expr, [&](IREmitter& e) { return Value{e.expr}; }, Opcode::op, Type::result, printed}
// clang-format on

TEST_F(IrEmitterTables, WordAndNumberPacking) {
    constexpr auto Unorm = NumberFormat::Unorm;
    constexpr auto Snorm = NumberFormat::Snorm;
    constexpr auto Uint = NumberFormat::Uint;
    constexpr auto Sint = NumberFormat::Sint;
    constexpr auto Float = NumberFormat::Float;
    // Immediates are made through the fixture's ir and print as # and their value, without adding
    // an instruction. 1 << 33 is 8589934592, too large for 32 bits, so a truncated operand would
    // show. Integer formats still work on float vectors: Uint packs an F32x2 and unpacks to one.
    // Float maps to differently named opcodes, PackHalf2x16 for 2x16 and PackUfloat10_11_11 for
    // 10_11_11.
    Check({
        ROW(UnpackUint2x32(u64), UnpackUint2x32, U32x2, "%0     = UnpackUint2x32 %1 (uses: 0)"),
        ROW(UnpackUint2x32(ir.Imm64(uint64_t{1} << 33)), UnpackUint2x32, U32x2,
            "%0     = UnpackUint2x32 #8589934592 (uses: 0)"),
        ROW(PackDouble2x32(u32x2), PackDouble2x32, F64, "%0     = PackDouble2x32 %1 (uses: 0)"),
        ROW(UnpackDouble2x32(f64), UnpackDouble2x32, U32x2,
            "%0     = UnpackDouble2x32 %1 (uses: 0)"),
        ROW(Pack2x16(Unorm, f32x2), PackUnorm2x16, U32, "%0     = PackUnorm2x16 %1 (uses: 0)"),
        ROW(Pack2x16(Snorm, f32x2), PackSnorm2x16, U32, "%0     = PackSnorm2x16 %1 (uses: 0)"),
        ROW(Pack2x16(Uint, f32x2), PackUint2x16, U32, "%0     = PackUint2x16 %1 (uses: 0)"),
        ROW(Pack2x16(Sint, f32x2), PackSint2x16, U32, "%0     = PackSint2x16 %1 (uses: 0)"),
        ROW(Pack2x16(Float, f32x2), PackHalf2x16, U32, "%0     = PackHalf2x16 %1 (uses: 0)"),
        ROW(Unpack2x16(Unorm, ir.Imm32(7u)), UnpackUnorm2x16, F32x2,
            "%0     = UnpackUnorm2x16 #7 (uses: 0)"),
        ROW(Unpack2x16(Snorm, ir.Imm32(7u)), UnpackSnorm2x16, F32x2,
            "%0     = UnpackSnorm2x16 #7 (uses: 0)"),
        ROW(Unpack2x16(Uint, ir.Imm32(7u)), UnpackUint2x16, F32x2,
            "%0     = UnpackUint2x16 #7 (uses: 0)"),
        ROW(Unpack2x16(Sint, ir.Imm32(7u)), UnpackSint2x16, F32x2,
            "%0     = UnpackSint2x16 #7 (uses: 0)"),
        ROW(Unpack2x16(Float, u32), UnpackHalf2x16, F32x2, "%0     = UnpackHalf2x16 %1 (uses: 0)"),
        ROW(Pack4x8(Unorm, f32x4), PackUnorm4x8, U32, "%0     = PackUnorm4x8 %1 (uses: 0)"),
        ROW(Pack4x8(Snorm, f32x4), PackSnorm4x8, U32, "%0     = PackSnorm4x8 %1 (uses: 0)"),
        ROW(Pack4x8(Uint, f32x4), PackUint4x8, U32, "%0     = PackUint4x8 %1 (uses: 0)"),
        ROW(Pack4x8(Sint, f32x4), PackSint4x8, U32, "%0     = PackSint4x8 %1 (uses: 0)"),
        ROW(Unpack4x8(Unorm, u32), UnpackUnorm4x8, F32x4, "%0     = UnpackUnorm4x8 %1 (uses: 0)"),
        ROW(Unpack4x8(Snorm, u32), UnpackSnorm4x8, F32x4, "%0     = UnpackSnorm4x8 %1 (uses: 0)"),
        ROW(Unpack4x8(Uint, u32), UnpackUint4x8, F32x4, "%0     = UnpackUint4x8 %1 (uses: 0)"),
        ROW(Unpack4x8(Sint, u32), UnpackSint4x8, F32x4, "%0     = UnpackSint4x8 %1 (uses: 0)"),
        ROW(Pack2_10_10_10(Unorm, f32x4), PackUnorm2_10_10_10, U32,
            "%0     = PackUnorm2_10_10_10 %1 (uses: 0)"),
        ROW(Pack2_10_10_10(Snorm, f32x4), PackSnorm2_10_10_10, U32,
            "%0     = PackSnorm2_10_10_10 %1 (uses: 0)"),
        ROW(Pack2_10_10_10(Uint, f32x4), PackUint2_10_10_10, U32,
            "%0     = PackUint2_10_10_10 %1 (uses: 0)"),
        ROW(Pack2_10_10_10(Sint, f32x4), PackSint2_10_10_10, U32,
            "%0     = PackSint2_10_10_10 %1 (uses: 0)"),
        ROW(Unpack2_10_10_10(Unorm, u32), UnpackUnorm2_10_10_10, F32x4,
            "%0     = UnpackUnorm2_10_10_10 %1 (uses: 0)"),
        ROW(Unpack2_10_10_10(Snorm, u32), UnpackSnorm2_10_10_10, F32x4,
            "%0     = UnpackSnorm2_10_10_10 %1 (uses: 0)"),
        ROW(Unpack2_10_10_10(Uint, u32), UnpackUint2_10_10_10, F32x4,
            "%0     = UnpackUint2_10_10_10 %1 (uses: 0)"),
        ROW(Unpack2_10_10_10(Sint, u32), UnpackSint2_10_10_10, F32x4,
            "%0     = UnpackSint2_10_10_10 %1 (uses: 0)"),
        ROW(Pack10_11_11(Float, f32x3), PackUfloat10_11_11, U32,
            "%0     = PackUfloat10_11_11 %1 (uses: 0)"),
        ROW(Unpack10_11_11(Float, ir.Imm32(0x3ffu)), UnpackUfloat10_11_11, F32x3,
            "%0     = UnpackUfloat10_11_11 #1023 (uses: 0)"),
    });
}

TEST_F(IrEmitterTables, Conversions) {
    // Signedness lives in the opcode, not in the type: ConvertFToS gives a U32, and the -3 handed
    // to ConvertSToF prints as 4294967293, which is 2^32 - 3. Likewise 0x80 for SConvert prints as
    // 128, though it is -128 as a signed byte. The 70000 for UConvert to 16 bits prints unchanged,
    // so the call is not folded and its operand not cut. ConvertFToI and ConvertIToF choose by
    // their bool between signed and unsigned, so their rows repeat opcodes of the direct calls.
    Check({
        ROW(ConvertFToS(32, ir.Imm32(-1.5f)), ConvertS32F32, U32,
            "%0     = ConvertS32F32 #-1.5 (uses: 0)"),
        ROW(ConvertFToS(32, f64), ConvertS32F64, U32, "%0     = ConvertS32F64 %1 (uses: 0)"),
        ROW(ConvertFToU(32, f32), ConvertU32F32, U32, "%0     = ConvertU32F32 %1 (uses: 0)"),
        ROW(ConvertFToI(32, true, f32), ConvertS32F32, U32, "%0     = ConvertS32F32 %1 (uses: 0)"),
        ROW(ConvertFToI(32, true, f64), ConvertS32F64, U32, "%0     = ConvertS32F64 %1 (uses: 0)"),
        ROW(ConvertFToI(32, false, f32), ConvertU32F32, U32, "%0     = ConvertU32F32 %1 (uses: 0)"),
        ROW(ConvertSToF(32, 32, ir.Imm32(-3)), ConvertF32S32, F32,
            "%0     = ConvertF32S32 #4294967293 (uses: 0)"),
        ROW(ConvertSToF(64, 32, u32), ConvertF64S32, F64, "%0     = ConvertF64S32 %1 (uses: 0)"),
        ROW(ConvertUToF(32, 32, u32), ConvertF32U32, F32, "%0     = ConvertF32U32 %1 (uses: 0)"),
        ROW(ConvertUToF(32, 16, ir.Imm16(uint16_t{300})), ConvertF32U16, F32,
            "%0     = ConvertF32U16 #300 (uses: 0)"),
        ROW(ConvertUToF(64, 32, u32), ConvertF64U32, F64, "%0     = ConvertF64U32 %1 (uses: 0)"),
        ROW(ConvertIToF(64, 32, true, u32), ConvertF64S32, F64,
            "%0     = ConvertF64S32 %1 (uses: 0)"),
        ROW(ConvertIToF(32, 16, false, u16), ConvertF32U16, F32,
            "%0     = ConvertF32U16 %1 (uses: 0)"),
        ROW(UConvert(8, u32), ConvertU8U32, U8, "%0     = ConvertU8U32 %1 (uses: 0)"),
        ROW(UConvert(16, ir.Imm32(70000u)), ConvertU16U32, U16,
            "%0     = ConvertU16U32 #70000 (uses: 0)"),
        ROW(UConvert(32, u16), ConvertU32U16, U32, "%0     = ConvertU32U16 %1 (uses: 0)"),
        ROW(UConvert(32, ir.Imm8(uint8_t{200})), ConvertU32U8, U32,
            "%0     = ConvertU32U8 #200 (uses: 0)"),
        ROW(UConvert(64, u32), ConvertU64U32, U64, "%0     = ConvertU64U32 %1 (uses: 0)"),
        ROW(SConvert(32, u16), ConvertS32S16, U32, "%0     = ConvertS32S16 %1 (uses: 0)"),
        ROW(SConvert(32, ir.Imm8(uint8_t{0x80})), ConvertS32S8, U32,
            "%0     = ConvertS32S8 #128 (uses: 0)"),
        ROW(FPConvert(16, ir.Imm32(0.25f)), ConvertF16F32, F16,
            "%0     = ConvertF16F32 #0.25 (uses: 0)"),
        ROW(FPConvert(32, f64), ConvertF32F64, F32, "%0     = ConvertF32F64 %1 (uses: 0)"),
        ROW(FPConvert(32, f16), ConvertF32F16, F32, "%0     = ConvertF32F16 %1 (uses: 0)"),
        ROW(FPConvert(64, f32), ConvertF64F32, F64, "%0     = ConvertF64F32 %1 (uses: 0)"),
    });
}
#undef ROW

} // namespace
} // namespace Shader::IR
