// The operand readers and writers: one row per operand kind and view with the IR it emits and
// the value it returns ("=N" is the result of instruction N, "#..." an immediate).
#include <bit>
#include <functional>
#include "translate_fixture.h"

namespace Shader::Test {
namespace {

using Read = std::function<IR::Value(Translator&, const GcnOperand&)>;

// The operand is taken by value, so the caller's copy stays as it was and the helpers nest:
// Neg(Abs(op)) gives an operand with both flags set.
GcnOperand Abs(GcnOperand op) {
    op.abs = true;
    return op;
}
GcnOperand Neg(GcnOperand op) {
    op.neg = true;
    return op;
}
// Both select flags are overwritten, so Sel(op, true) also clears op_sel_hi; a row that wants the
// high select has to pass it as the third argument.
GcnOperand Sel(GcnOperand op, bool sel, bool sel_hi = false) {
    op.op_sel = sel;
    op.op_sel_hi = sel_hi;
    return op;
}
GcnOperand NegHi(GcnOperand op) {
    op.neg_hi = true;
    return op;
}

// These wrappers give readers with different return types (U32, F32, U64, F64) one signature, so a
// table row can carry its reader and one loop can run them all.
const Read kSrcU32 = [](Translator& t, const GcnOperand& o) { return IR::Value{t.GetSrc<IR::U32>(o)}; };
const Read kSrcF32 = [](Translator& t, const GcnOperand& o) { return IR::Value{t.GetSrc<IR::F32>(o)}; };
const Read kSrc16U = [](Translator& t, const GcnOperand& o) { return IR::Value{t.GetSrc16(o, HalfView::Unsigned)}; };
const Read kSrc16S = [](Translator& t, const GcnOperand& o) { return IR::Value{t.GetSrc16(o, HalfView::Signed)}; };
const Read kSrc16F = [](Translator& t, const GcnOperand& o) { return IR::Value{t.GetSrc16(o, HalfView::Float)}; };
const Read kSrc64U = [](Translator& t, const GcnOperand& o) { return IR::Value{t.GetSrc64<IR::U64>(o)}; };
const Read kSrc64F = [](Translator& t, const GcnOperand& o) { return IR::Value{t.GetSrc64<IR::F64>(o)}; };
const Read kSrcMix = [](Translator& t, const GcnOperand& o) { return IR::Value{t.GetSrcMix(o)}; };

// A row passes only if both texts match: `ir` is everything the read emitted, `result` the value
// it handed back. A reader that emits the right code but returns the wrong instruction fails on
// the second.
struct ReadCase {
    const char* name;
    Read read;
    GcnOperand operand;
    const char* ir;
    const char* result;
};

struct OperandReaders : TranslatorFixture {};

TEST_F(OperandReaders, EmitAndReturnPerKindAndView) {
    const ReadCase cases[] = {
#include "operand_read_cases.inc"
    };
    for (const ReadCase& c : cases) {
        // Text() is compared whole and results are numbered from %0, so each row has to start from
        // an empty block; instructions left by the row before would shift every number.
        Reset();
        const IR::Value value = c.read(*t, c.operand);
        EXPECT_EQ(Text(), c.ir) << c.name;
        EXPECT_EQ(ValueText(value), c.result) << c.name;
    }
}

// One operand yields two values here, so `ir` covers the instructions of both halves while `low`
// and `high` name the result of each.
struct PkCase {
    const char* name;
    HalfView view;
    GcnOperand operand;
    const char* ir;
    const char* low;
    const char* high;
};

TEST_F(OperandReaders, PackedHalvesPerKindAndView) {
    const PkCase cases[] = {
#include "operand_pk_cases.inc"
    };
    for (const PkCase& c : cases) {
        Reset();
        // Both halves come from a single call. They are compared separately because swapped halves
        // could leave the emitted text unchanged.
        const auto [low, high] = t->GetSrcPk(c.operand, c.view);
        EXPECT_EQ(Text(), c.ir) << c.name;
        EXPECT_EQ(ValueText(low), c.low) << c.name;
        EXPECT_EQ(ValueText(high), c.high) << c.name;
    }
}

using Write = std::function<void(Translator&)>;

// There is no result column: a writer returns nothing, so the text it emits is all there is to
// compare.
struct WriteCase {
    const char* name;
    Write write;
    const char* ir;
};

// Sets the output multiplier and the clamp flag together, replacing what the operand held. A
// multiplier of 0.0f stands for no multiplication: the clamp test below passes it and expects no
// multiply in the text.
GcnOperand Omod(GcnOperand op, float multiplier, bool clamp) {
    op.multiplier = multiplier;
    op.clamp = clamp;
    return op;
}

struct OperandWriters : TranslatorFixture {
    // Writers take their values from registers the fixture reads first (instructions 0-1).
    IR::U32 U() {
        // The unsigned read emits one instruction, so the writer's own code starts at %1 in the
        // expected text.
        return t->ir.GetVectorReg(IR::VectorReg{10});
    }
    IR::F32 F() {
        // The float read of the same register emits two instructions, the register read and a bit
        // cast, so the writer's own code starts at %2. Changing either helper renumbers the rows
        // that use it.
        return t->ir.GetVectorReg<IR::F32>(IR::VectorReg{10});
    }
};

TEST_F(OperandWriters, EmitPerKindAndForm) {
    // The two words differ (1 and 2) so that a writer that swaps the low and high register of a
    // pair changes the expected text.
    const auto u64 = [](Translator& t) {
        return IR::U64{t.ir.PackUint2x32(t.ir.CompositeConstruct(t.ir.Imm32(1u), t.ir.Imm32(2u)))};
    };
    // The same two words packed as a double: only the bit pattern matters here, not the number it
    // makes.
    const auto f64 = [](Translator& t) {
        return IR::F64{t.ir.PackDouble2x32(t.ir.CompositeConstruct(t.ir.Imm32(1u), t.ir.Imm32(2u)))};
    };
    const WriteCase cases[] = {
#include "operand_write_cases.inc"
    };
    for (const WriteCase& c : cases) {
        Reset();
        c.write(*t);
        EXPECT_EQ(Text(), c.ir) << c.name;
    }
}

TEST_F(OperandWriters, SaturatingClampFollowsTheProgramResources) {
    // The resource word is set before Reset(), so that the translator the test then uses is
    // prepared with it.
    runtime_info.program_resources.raw = 1u << 23;
    Reset();
    // The immediate 2.0 is outside 0 to 1, yet the expected text keeps the saturate as an
    // instruction instead of folding it to 1. The bit cast follows because the register write
    // takes the value as U32.
    t->SetDst(Omod(V(0), 0.0f, true), t->ir.Imm32(2.0f));
    EXPECT_EQ(Text(), "%0 = FPSaturate32 #2; %1 = BitCastU32F32 %0; SetVectorRegister VGPR0, %1");
}

// `message` is matched by the death test as a pattern against what the child process prints to
// stderr, so a part of the full message is enough.
struct StopCase {
    const char* name;
    std::function<void(Translator&)> run;
    const char* message;
};

using OperandStops = TranslatorFixture;

TEST_F(OperandStops, OperandsAReaderOrWriterCannotHandleStop) {
    // The threadsafe style starts the test binary anew for each death test and runs this test
    // again up to the statement under test, so all that comes before it must be repeatable.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto sdwa = Special(Kind::Sdwa);
    const auto dpp = Special(Kind::Dpp);
    // The message tells which check stopped the call. "Unexpected operand" carries the number of
    // the operand's kind, 124 for M0 in both the 16-bit read and the 64-bit write. The last row
    // stops elsewhere: a 64-bit write to SGPR 103 also needs the register after it, and the
    // register arithmetic refuses that step.
    const StopCase cases[] = {
        {"GetSrc SDWA", [&](Translator& t) { t.GetSrc(sdwa); }, "unhandled SDWA"},
        {"GetSrc F32 DPP", [&](Translator& t) { t.GetSrc<IR::F32>(dpp); }, "unhandled DPP"},
        {"GetSrc F32 SCC", [](Translator& t) { t.GetSrc<IR::F32>(Special(Kind::Scc)); },
         "Unreachable code!"},
        {"GetSrc LDS direct", [](Translator& t) { t.GetSrc(Special(Kind::LdsDirect)); },
         "Unexpected operand: 254"},
        {"GetSrc16 M0", [](Translator& t) { t.GetSrc16(Special(Kind::M0), HalfView::Unsigned); },
         "Unexpected operand: 124"},
        {"GetSrc64 1/(2pi)", [](Translator& t) { t.GetSrc64(Special(Kind::FloatInvTwoPi)); },
         "Unexpected operand: 248"},
        {"GetSrc64 F64 EXEC", [](Translator& t) { t.GetSrc64<IR::F64>(Special(Kind::ExecLo)); },
         "Unreachable code!"},
        {"GetSrcPk SCC", [](Translator& t) { t.GetSrcPk(Special(Kind::Scc), HalfView::Float); },
         "Unexpected operand: 253"},
        {"GetSrcMix M0", [](Translator& t) { t.GetSrcMix(Special(Kind::M0)); },
         "Unreachable code!"},
        {"SetDst EXEC_LO", [](Translator& t) { t.SetDst(Special(Kind::ExecLo), t.ir.Imm32(1u)); },
         "Unknown field 126"},
        {"SetDst16 VCC_LO", [](Translator& t) { t.SetDst16(Special(Kind::VccLo), t.ir.Imm32(1u), false); },
         "Unexpected operand: 106"},
        {"SetDst64 M0", [](Translator& t) { t.SetDst64(Special(Kind::M0), t.ir.Imm64(uint64_t{1})); },
         "Unexpected operand: 124"},
        {"SetDst64 past SGPR 103", [](Translator& t) { t.SetDst64(S(103), t.ir.Imm64(uint64_t{1})); },
         "Overflow on register arithmetic"},
    };
    for (const StopCase& c : cases) {
        // The call runs in a child process, so the parent's translator is untouched and no Reset()
        // is needed between rows. Asking for exit code 23 tells a deliberate stop from a crash,
        // which would end in a signal.
        EXPECT_EXIT(c.run(*t), ::testing::ExitedWithCode(23), c.message) << c.name;
    }
}

// Reading an SDWA or DPP marker as 0 would compile wrong values and report success: the read
// is logged and fails the translation like an instruction that cannot be translated.
TEST_F(OperandStops, SubDwordMarkersInSixteenBitReadsFailTheTranslation) {
    for (const Kind kind : {Kind::Sdwa, Kind::Dpp}) {
        for (const HalfView view : {HalfView::Unsigned, HalfView::Float}) {
            // Cleared for each of the four combinations: a flag left true by the one before would
            // satisfy the check below even if this read never set it.
            info.translation_failed = false;
            Reset();
            const IR::U32F32 value = t->GetSrc16(Special(kind), view);
            EXPECT_TRUE(info.translation_failed);
            // The read still has to return something to its caller. An immediate with no emitted
            // text shows that the failure is carried by the flag alone.
            EXPECT_TRUE(value.IsImmediate());
            EXPECT_EQ(Text(), "");
        }
    }
}

// Scratch registers are handed out by id, from the first VGPR above the shader's own. With 254
// allocated, 254 and 255 remain: id 7 takes 254, id 9 takes 255, and asking for 7 again returns
// 254 rather than a new register. A third id, 11, finds none left and stops.
TEST_F(OperandStops, ScratchVgprsAboveTheShadersOwn) {
    runtime_info.program_resources.raw = 254u << 8; // 254 VGPRs allocated
    Reset();
    EXPECT_EQ(t->GetScratchVgpr(7), 254u);
    EXPECT_EQ(t->GetScratchVgpr(9), 255u);
    EXPECT_EQ(t->GetScratchVgpr(7), 254u);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(t->GetScratchVgpr(11), ::testing::ExitedWithCode(23), "Out of VGPRs");
}

} // namespace
} // namespace Shader::Test
