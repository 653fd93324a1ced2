// Number conversions of formats bound with a raw host format: the IR they emit, run on one lane
// by the test evaluator from a register value, for reads and writes of every kind.
#include <bit>
#include <cmath>
#include "ir_eval.h"
#include "shader_recompiler/ir/reinterpret.h"
#include "translate_fixture.h"

namespace Shader::Test {
namespace {

using IR::NumberConversion;
using Conversion = NumberConversion;

// Each conversion is built as IR and then executed, so the tables below check numbers rather than
// instruction text.
struct NumberConversions : TranslatorFixture {
    // v0 = the conversion of v1 (holding `raw`); v0's bits after one lane ran it.
    uint32_t Convert(bool is_write, Conversion kind, uint32_t raw) {
        // A fresh block for each conversion; the instructions of an earlier one would otherwise
        // run again before this one. The block stays after the return, so a test can still look at
        // Text().
        Reset();
        IR::IREmitter& ir = t->ir;
        // The register is read as F32 even for integer kinds, because the conversions take and
        // return F32. For those kinds the float is only a carrier of bits: "read signed -5" puts
        // 0xFFFFFFFB in v1, and the conversion has to reinterpret it first.
        const IR::F32 value = ir.GetVectorReg<IR::F32>(IR::VectorReg{1});
        const IR::F32 result = is_write ? IR::ApplyWriteNumberConversion(ir, value, kind)
                                        : IR::ApplyReadNumberConversion(ir, value, kind);
        ir.SetVectorReg(IR::VectorReg{0}, result);
        LaneState state;
        state.vgpr[1] = raw;
        // The evaluator works on `state` itself, so the result is read back from the same object
        // after the run.
        IrEvaluator{state}.Run(*block);
        return state.vgpr[0];
    }
};

TEST_F(NumberConversions, ReadsAndWritesOfEachKind) {
    // The expected values follow from the kinds. Unit to signed reads as 2x - 1, so 0.5 gives 0
    // and 0 gives -1; its write is the inverse, so 0 gives 0.5. The snorm-nz8 rows fit (2x + 1) /
    // 255: 127 gives 255/255, -128 gives -255/255, and 0 gives 1/255, so zero itself has no
    // encoding. 0xFFFFFFFF reads as 4294967296 because a float cannot hold all 32 bits and rounds
    // up.
    const struct {
        const char* name;
        bool is_write;
        Conversion kind;
        uint32_t raw;
        float expected; // compared within 2 ulp for the power curve, exactly otherwise
    } cases[] = {
        {"read none", false, Conversion::None, Bits(0.5f), 0.5f},
        {"read unsigned 0xFFFFFFFF", false, Conversion::UnsignedToFloat, 0xFFFFFFFF, 4294967296.0f},
        {"read signed -5", false, Conversion::SignedToFloat, static_cast<uint32_t>(-5), -5.0f},
        {"read unit 0.5", false, Conversion::UnitToSigned, Bits(0.5f), 0.0f},
        {"read unit 0", false, Conversion::UnitToSigned, Bits(0.0f), -1.0f},
        {"read snorm-nz8 127", false, Conversion::SnormNz8, 127, 1.0f},
        {"read snorm-nz8 -128", false, Conversion::SnormNz8, static_cast<uint32_t>(-128), -1.0f},
        {"read snorm-nz8 0", false, Conversion::SnormNz8, 0, 1.0f / 255.0f},
        {"read snorm-nz16 32767", false, Conversion::SnormNz16, 32767, 1.0f},
        {"read snorm-nz16 -32768", false, Conversion::SnormNz16, static_cast<uint32_t>(-32768), -1.0f},
        {"read unorm32 max", false, Conversion::Unorm32, 0xFFFFFFFF, 1.0f},
        {"read unorm32 half", false, Conversion::Unorm32, 0x80000000, 0.5f},
        // sRGB: above 0.04045 the power curve, at it and below the linear part.
        {"read srgb 1", false, Conversion::Srgb, Bits(1.0f), 1.0f},
        {"read srgb 0.5", false, Conversion::Srgb, Bits(0.5f), 0.21404114f},
        {"read srgb 0.04045", false, Conversion::Srgb, 0x3D25AEE6,
         std::bit_cast<float>(0x3D25AEE6u) * std::bit_cast<float>(0x3D9E8391u)},
        {"read srgb 0.01", false, Conversion::Srgb, Bits(0.01f),
         0.01f * std::bit_cast<float>(0x3D9E8391u)},
        {"write none", true, Conversion::None, Bits(-2.0f), -2.0f},
        {"write unit 0", true, Conversion::UnitToSigned, Bits(0.0f), 0.5f},
        {"write unit -1", true, Conversion::UnitToSigned, Bits(-1.0f), 0.0f},
    };
    for (const auto& c : cases) {
        const float got = std::bit_cast<float>(Convert(c.is_write, c.kind, c.raw));
        // Comparing the raw bits works as a comparison of the numbers because positive floats sort
        // the same way as their bit patterns. The threshold itself is not above 0x3D25AEE6, so it
        // is compared exactly, like 0.01: the linear part is one multiplication, which the table
        // repeats with the same constant. The tolerance scales with the expected value, about 4e-8
        // for 0.214.
        if (c.kind == Conversion::Srgb && c.raw > 0x3D25AEE6) {
            EXPECT_NEAR(got, c.expected, 2e-7f * c.expected) << c.name;
        } else {
            EXPECT_EQ(got, c.expected) << c.name;
        }
    }
    // Writes to integer kinds give raw bits.
    const struct {
        // The columns are reversed from the table above: a float goes in and the integer bits are
        // expected. Out-of-range inputs end at the nearest limit, so 2.0 gives 127 in snorm-nz8
        // and -1.0 gives 0 in unorm32.
        const char* name;
        Conversion kind;
        float value;
        uint32_t raw;
    } writes[] = {
        {"unsigned 7", Conversion::UnsignedToFloat, 7.0f, 7},
        {"unsigned -1 saturates", Conversion::UnsignedToFloat, -1.0f, 0},
        {"signed -3", Conversion::SignedToFloat, -3.0f, static_cast<uint32_t>(-3)},
        {"snorm-nz8 1", Conversion::SnormNz8, 1.0f, 127},
        {"snorm-nz8 -1", Conversion::SnormNz8, -1.0f, static_cast<uint32_t>(-128)},
        {"snorm-nz8 2 clamps", Conversion::SnormNz8, 2.0f, 127},
        {"snorm-nz16 1", Conversion::SnormNz16, 1.0f, 32767},
        {"unorm32 0.5", Conversion::Unorm32, 0.5f, 0x80000000},
        {"unorm32 2 clamps", Conversion::Unorm32, 2.0f, 0xFFFFFFFF},
        {"unorm32 -1 clamps", Conversion::Unorm32, -1.0f, 0},
    };
    for (const auto& w : writes) {
        // Compared as integers on purpose: the bits of -3, 0xFFFFFFFD, are a NaN when seen as a
        // float, and a NaN is not equal even to itself.
        EXPECT_EQ(Convert(true, w.kind, Bits(w.value)), w.raw) << w.name;
    }
}

// An ordered comparison is false when an operand is NaN, so "greater than the threshold" fails and
// the linear part is selected. The result would be NaN from either part, so the test also looks
// for the ordered opcode in the text.
TEST_F(NumberConversions, SrgbNaNTakesTheLinearPart) {
    const uint32_t got = Convert(false, Conversion::Srgb, Bits(std::nanf("")));
    EXPECT_TRUE(std::isnan(std::bit_cast<float>(got)));
    EXPECT_NE(Text().find("FPPow"), std::string::npos) << Text(); // both branches are built
    EXPECT_NE(Text().find("FPOrdGreaterThan32"), std::string::npos) << Text();
}

TEST_F(NumberConversions, FourComponentReadsConvertEachComponentInOrder) {
    IR::IREmitter& ir = t->ir;
    // The float read takes %0 and %1, which makes the constructed vector %2, the number the
    // searches below rely on.
    const IR::F32 x = ir.GetVectorReg<IR::F32>(IR::VectorReg{1});
    const IR::Value vector = ir.CompositeConstruct(x, x, x, x);
    const std::string before = Text();
    // Kind None has to hand back the very same value, not a rebuilt copy, and leave the text as it
    // was.
    EXPECT_EQ(IR::ApplyReadNumberConversionVec4(ir, vector, Conversion::None), vector);
    EXPECT_EQ(Text(), before) << "kind None emits nothing";
    const IR::Value converted = IR::ApplyReadNumberConversionVec4(ir, vector, Conversion::UnitToSigned);
    const std::string text = Text();
    size_t at = 0;
    for (int i = 0; i < 4; ++i) {
        // Each search starts at the previous match, so the four extracts must appear in component
        // order; finding them somewhere in the text is not enough.
        at = text.find(fmt::format("CompositeExtractF32x4 %2, #{}", i), at);
        EXPECT_NE(at, std::string::npos) << text;
    }
    // Each component takes three instructions, the extract and two for the conversion: %3 to %5
    // for the first, then results at %8, %11 and %14. Their order here shows that no components
    // were swapped.
    EXPECT_NE(text.find("CompositeConstructF32x4 %5, %8, %11, %14"), std::string::npos) << text;
    EXPECT_EQ(converted.InstPtr()->GetOpcode(), IR::Opcode::CompositeConstructF32x4);
}

// Srgb can be read but not written, so its write stops like a value that names no conversion. The
// casts 9 and 8 check that an unknown kind stops in each direction instead of passing the value
// through unchanged.
TEST_F(NumberConversions, KindsWithoutAConversionStop) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const IR::F32 x = t->ir.Imm32(0.5f);
    EXPECT_EXIT(IR::ApplyWriteNumberConversion(t->ir, x, Conversion::Srgb),
                ::testing::ExitedWithCode(23), "Unreachable code!");
    EXPECT_EXIT(IR::ApplyWriteNumberConversion(t->ir, x, static_cast<Conversion>(9)),
                ::testing::ExitedWithCode(23), "Unreachable code!");
    EXPECT_EXIT(IR::ApplyReadNumberConversion(t->ir, x, static_cast<Conversion>(8)),
                ::testing::ExitedWithCode(23), "Unreachable code!");
}

} // namespace
} // namespace Shader::Test
