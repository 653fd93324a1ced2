// 64-bit float lowering: every double opcode of the IR list leaves no double behind, the
// conversions between the two layouts give the hand-written bit patterns when the test IR
// evaluator runs them, and an instruction the pass cannot lower stops naming it.
#include <array>
#include <bit>
#include <cstdint>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include "shader_recompiler/ir/passes/ir_cleanup_passes.h"
#include "shader_recompiler/pass_sequence.h"
#include "tests/shader_passes/ir_table.h"
#include "tests/shader_translate/ir_eval.h"

namespace Shader::Test {
namespace {

using IR::Opcode;
using IR::Type;
using IR::Value;

// Checks the pass that rewrites 64-bit float IR to single precision, from three sides. Some tests
// scan the lowered program for leftover doubles or compare opcodes and text; others run it on the
// IR evaluator with chosen register words and compare result bits; the death tests expect the
// process to stop on virtual registers of double type. Programs are built in an IrTable, finished
// and then lowered in place, so instruction pointers taken beforehand are read again after the
// pass. The last test runs the full pass sequence, where the device profile decides whether the
// lowering happens.
bool SignatureHasDouble(Opcode op) {
    if (TypeOf(op) == Type::F64) {
        return true;
    }
    for (size_t i = 0; i < NumArgsOf(op); ++i) {
        if (ArgTypeOf(op, i) == Type::F64) {
            return true;
        }
    }
    return false;
}

// Looks in three places, since a double can remain in any of them: the opcode's signature, the
// type of the instruction itself and the type of each operand, which also catches a leftover F64
// immediate.
bool ProgramCarriesDouble(const IR::Program& program) {
    for (const IR::Block* block : program.blocks) {
        for (const IR::Inst& inst : *block) {
            // A phi takes its type per instruction, not from the opcode list, so its signature
            // says nothing; the check of inst.Type() below covers it.
            if (inst.GetOpcode() != Opcode::Phi && SignatureHasDouble(inst.GetOpcode())) {
                return true;
            }
            if (inst.Type() == Type::F64) {
                return true;
            }
            for (size_t i = 0; i < inst.NumArgs(); ++i) {
                // Empty operands are skipped before their type is compared.
                if (!inst.Arg(i).IsEmpty() && inst.Arg(i).Type() == Type::F64) {
                    return true;
                }
            }
        }
    }
    return false;
}

// Every opcode of the list with a double in its signature, applied to doubles from register
// words and to double immediates: after the pass no double value or opcode is left. A double
// opcode added to the list without a lowering stops the process here.
TEST(LowerFloat64, EveryDoubleOpcodeOfTheListIsLowered) {
    // Counts the opcodes really tried, so the test cannot pass by skipping everything if the
    // signature lookup goes wrong.
    size_t lowered = 0;
    for (size_t index = 0; index < IR::kNumOpcodes; ++index) {
        const auto op = static_cast<Opcode>(index);
        if (op == Opcode::Phi || !SignatureHasDouble(op)) {
            continue;
        }
        IrTable t;
        const Value words = t.Leaf("w", Opcode::UndefU32x2);
        // A double packed from undefined words is no constant, so the pass has to lower the
        // operation on a computed value as well as on an immediate.
        const Value from_words = t.Op(Opcode::PackDouble2x32, {words});
        std::array<Value, IR::kMaxOpcodeArgs> args{};
        for (size_t i = 0; i < NumArgsOf(op); ++i) {
            switch (ArgTypeOf(op, i)) {
            case Type::F64:
                // Even operands get the computed double and odd ones the immediate, so a
                // three-operand opcode sees words, 0.75, words, and a one-operand opcode sees the
                // words.
                args[i] = i % 2 == 0 ? from_words : Value{0.75};
                break;
            case Type::F32:
                args[i] = t.Leaf("f", Opcode::UndefF32);
                break;
            case Type::U32:
                args[i] = t.Leaf("u", Opcode::UndefU32);
                break;
            case Type::U32x2:
                args[i] = words;
                break;
            default:
                // An opcode that takes another operand type ends the test here. Adding one to the
                // list means adding a case to this switch.
                FAIL() << "no operand of type " << fmt::format("{} for {}", ArgTypeOf(op, i), op);
            }
        }
        // Inserting before end() appends. The span form is used because the operand count is known
        // only at run time, while Op takes a braced list.
        const Value result{&*t.p.blocks[0]->PrependNewInst(
            t.p.blocks[0]->end(), op, std::span<const Value>{args.data(), NumArgsOf(op)})};
        // A double result is unpacked to its words first, so the sink does not take a double
        // itself; other results are read directly.
        if (result.Type() == Type::F64) {
            t.Sink(t.Op(Opcode::UnpackDouble2x32, {result}));
        } else {
            t.Sink(result);
        }
        t.p.Finish();
        Optimization::LowerFloat64Pass(t.p.program);
        EXPECT_FALSE(ProgramCarriesDouble(t.p.program)) << IR::NameOf(op);
        ++lowered;
    }
    EXPECT_GE(lowered, 40u);
}

// The pass is expected to change the opcode of the existing instruction, so the test keeps the
// pointer and reads the opcode again afterwards. The rows sample arithmetic, compares, class tests
// and conversions from and to integers.
TEST(LowerFloat64, OperationsBecomeTheirSingleTwins) {
    const struct {
        Opcode op;
        Opcode twin;
    } cases[] = {
        {Opcode::FPFma64, Opcode::FPFma32},
        {Opcode::FPRecipSqrt64, Opcode::FPRecipSqrt32},
        {Opcode::FPFrexpExp64, Opcode::FPFrexpExp32},
        {Opcode::FPUnordGreaterThanEqual64, Opcode::FPUnordGreaterThanEqual32},
        {Opcode::FPIsInf64, Opcode::FPIsInf32},
        {Opcode::ConvertS32F64, Opcode::ConvertS32F32},
        {Opcode::ConvertF64S32, Opcode::ConvertF32S32},
        {Opcode::ConvertF64U32, Opcode::ConvertF32U32},
    };
    for (const auto& c : cases) {
        IrTable t;
        std::array<Value, 3> args{};
        for (size_t i = 0; i < NumArgsOf(c.op); ++i) {
            // The integer conversions take a U32 leaf; each other operand is the double 2.0, which
            // has to come out as the single immediate "2f".
            args[i] = ArgTypeOf(c.op, i) == Type::U32 ? t.Leaf("u", Opcode::UndefU32)
                                                      : Value{2.0};
        }
        IR::Inst* const inst = &*t.p.blocks[0]->PrependNewInst(
            t.p.blocks[0]->end(), c.op, std::span<const Value>{args.data(), NumArgsOf(c.op)});
        t.Sink(inst->Type() == Type::F64 ? t.Op(Opcode::UnpackDouble2x32, {Value{inst}})
                                         : Value{inst});
        t.p.Finish();
        Optimization::LowerFloat64Pass(t.p.program);
        EXPECT_EQ(inst->GetOpcode(), c.twin) << IR::NameOf(c.op);
        for (size_t i = 0; i < inst->NumArgs(); ++i) {
            // Operands that are not floats in the twin, such as the integer of ConvertF32S32, are
            // left out of the immediate check.
            if (ArgTypeOf(c.twin, i) == Type::F32) {
                EXPECT_EQ(t.Describe(inst->Arg(i)), "2f") << IR::NameOf(c.op) << " operand " << i;
            }
        }
    }
}

TEST(LowerFloat64, ConversionsBetweenTheWidthsDisappear) {
    IrTable t;
    const Value f = t.Leaf("f", Opcode::UndefF32);
    // Widening f has no effect once doubles are singles, so readers of d should read f itself.
    // Both the add and the narrowing below depend on that.
    const Value d = t.Op(Opcode::ConvertF64F32, {f});
    IR::Inst* const add = t.Sink(t.Op(Opcode::FPAdd64, {d, Value{1.5}}));
    IR::Inst* const narrowed = t.Sink(t.Op(Opcode::ConvertF32F64, {d}));
    IR::Inst* const immediate = t.Sink(t.Op(Opcode::ConvertF32F64, {Value{-0.25}}));
    t.p.Finish();
    Optimization::LowerFloat64Pass(t.p.program);
    // The sink writes a vector register, so operand 0 is the register and operand 1 is the value
    // under test.
    EXPECT_EQ(t.Describe(add->Arg(1)), "FPAdd32(f, 1.5f)");
    EXPECT_EQ(t.Describe(narrowed->Arg(1)), "f");
    EXPECT_EQ(t.Describe(immediate->Arg(1)), "-0.25f");
    // The conversion must not just lose its readers: its instruction is turned into Void.
    EXPECT_EQ(d.InstPtr()->GetOpcode(), Opcode::Void);
}

// The lowered program on the test evaluator: a double from two register words narrowed to
// single bits (v2), and single bits widened to the words of a double (v3, v4).
struct LayoutRun {
    // Builds both directions into one block and lowers it once; Run can then evaluate the same
    // program for any number of inputs. The low word goes first in the pair, as element 0.
    LayoutRun() {
        const Value lo = t.Op(Opcode::GetVectorRegister, {Vgpr(0)});
        const Value hi = t.Op(Opcode::GetVectorRegister, {Vgpr(1)});
        const Value d = t.Op(Opcode::PackDouble2x32,
                             {t.Op(Opcode::CompositeConstructU32x2, {lo, hi})});
        const Value f = t.Op(Opcode::ConvertF32F64, {d});
        // The result is stored as raw bits, so signed zeros and NaN payloads can be compared
        // exactly, which a float compare could not do.
        t.Op(Opcode::SetVectorRegister,
             {Vgpr(2), t.Op(Opcode::BitCastU32F32, {f})});
        const Value single = t.Op(Opcode::BitCastF32U32,
                                  {t.Op(Opcode::GetVectorRegister, {Vgpr(5)})});
        const Value words =
            t.Op(Opcode::UnpackDouble2x32, {t.Op(Opcode::ConvertF64F32, {single})});
        t.Op(Opcode::SetVectorRegister,
             {Vgpr(3),
              t.Op(Opcode::CompositeExtractU32x2, {words, Value{uint32_t{0}}})});
        t.Op(Opcode::SetVectorRegister,
             {Vgpr(4),
              t.Op(Opcode::CompositeExtractU32x2, {words, Value{uint32_t{1}}})});
        t.p.Finish();
        Optimization::LowerFloat64Pass(t.p.program);
    }
    // Returns v2, v3, v4 for the double words (lo, hi) and the single bits.
    std::array<uint32_t, 3> Run(uint32_t lo, uint32_t hi, uint32_t single) {
        // A fresh state for each run, so no register value carries over from an earlier row.
        LaneState state;
        state.vgpr[0] = lo;
        state.vgpr[1] = hi;
        state.vgpr[5] = single;
        IrEvaluator eval{state};
        eval.Run(*t.p.blocks[0]);
        return {state.vgpr[2], state.vgpr[3], state.vgpr[4]};
    }
    IrTable t;
};

TEST(LowerFloat64, DoubleWordsNarrowToSingleBits) {
    // The single exponent is the double one minus 896. For -2.5 the high word 0xC0040000 has
    // exponent 1024, which gives 128; its mantissa 0x40000 moves up by 3 to 0x200000, and with the
    // sign that makes 0xC0200000. Results from 1 to 254 are normal singles: 2^-127 gives 0 and is
    // flushed to zero, 2^128 gives 255 and becomes infinity.
    const struct {
        const char* name;
        uint32_t lo, hi;
        // The mantissa takes 20 bits from the high word and the top 3 of the low word; the rest is
        // cut off. For pi that ends in 0xFDA, where rounding to nearest would give 0xFDB. A NaN
        // whose payload lies wholly in the cut bits would look like infinity, so it gets the quiet
        // bit: 0x7FC00000.
        uint32_t single;
    } cases[] = {
        {"1.0", 0x00000000, 0x3FF00000, 0x3F800000},
        {"-2.5", 0x00000000, 0xC0040000, 0xC0200000},
        {"pi, mantissa truncated", 0x54442D18, 0x400921FB, 0x40490FDA},
        {"largest single", 0xE0000000, 0x47EFFFFF, 0x7F7FFFFF},
        {"smallest normal single", 0x00000000, 0x38100000, 0x00800000},
        {"zero", 0x00000000, 0x00000000, 0x00000000},
        {"negative zero", 0x00000000, 0x80000000, 0x80000000},
        {"denormal double", 0x00000001, 0x00000000, 0x00000000},
        {"negative denormal double", 0xFFFFFFFF, 0x800FFFFF, 0x80000000},
        {"infinity", 0x00000000, 0x7FF00000, 0x7F800000},
        {"negative infinity", 0x00000000, 0xFFF00000, 0xFF800000},
        {"quiet NaN", 0x00000000, 0x7FF80000, 0x7FC00000},
        {"NaN payload in high word", 0x00000000, 0x7FF00010, 0x7F800080},
        // Only the dropped low bits set: still a NaN, not an infinity.
        {"NaN payload only in low word", 0x00000001, 0x7FF00000, 0x7FC00000},
        // Out of the single range: infinity above, zero below, the sign kept.
        {"1e300", 0x8800759C, 0x7E37E43C, 0x7F800000},
        {"-1e300", 0x8800759C, 0xFE37E43C, 0xFF800000},
        {"2^128", 0x00000000, 0x47F00000, 0x7F800000},
        {"1e-300", 0xC2F8F359, 0x01A56E1F, 0x00000000},
        {"-1e-300", 0xC2F8F359, 0x81A56E1F, 0x80000000},
        {"2^-127, a single denormal", 0x00000000, 0x38000000, 0x00000000},
    };
    LayoutRun run;
    for (const auto& c : cases) {
        // Element 0 is v2, the narrowed single. The widening half runs too, on a zero input, and
        // its words are ignored.
        EXPECT_EQ(run.Run(c.lo, c.hi, 0)[0], c.single)
            << c.name << fmt::format(": got {:#010x}", run.Run(c.lo, c.hi, 0)[0]);
    }
}

TEST(LowerFloat64, SingleBitsWidenToDoubleWords) {
    // The reverse layout: the upper 20 mantissa bits go to the high word and the lower 3 to the
    // top of the low word. For 1/3, 0x3EAAAAAB, the exponent 125 + 896 = 1021 is 0x3FD, the upper
    // bits are 0x55555 and the lower ones 3, so the words are 0x3FD55555 and 0x60000000. Exponent
    // 255 becomes 2047 instead, which keeps infinities and NaNs what they are.
    const struct {
        const char* name;
        uint32_t single;
        uint32_t lo, hi;
    } cases[] = {
        {"1.0", 0x3F800000, 0x00000000, 0x3FF00000},
        {"-2.5", 0xC0200000, 0x00000000, 0xC0040000},
        {"1/3", 0x3EAAAAAB, 0x60000000, 0x3FD55555},
        {"largest single", 0x7F7FFFFF, 0xE0000000, 0x47EFFFFF},
        {"zero", 0x00000000, 0x00000000, 0x00000000},
        {"negative zero", 0x80000000, 0x00000000, 0x80000000},
        // Denormals keep a zero exponent and their mantissa bits, not renormalised.
        {"denormal", 0x00000001, 0x20000000, 0x00000000},
        {"infinity", 0x7F800000, 0x00000000, 0x7FF00000},
        {"negative infinity", 0xFF800000, 0x00000000, 0xFFF00000},
        {"quiet NaN", 0x7FC00000, 0x00000000, 0x7FF80000},
        {"signalling NaN", 0x7F800001, 0x20000000, 0x7FF00000},
    };
    LayoutRun run;
    for (const auto& c : cases) {
        const auto out = run.Run(0, 0, c.single);
        // Element 1 is the low word (v3) and element 2 the high word (v4).
        EXPECT_EQ(out[1], c.lo) << c.name;
        EXPECT_EQ(out[2], c.hi) << c.name;
    }
}

// Double arithmetic from register words back to register words, run before and after the
// pass: the lowered program stores the words of the single result.
TEST(LowerFloat64, ArithmeticRunsInSinglePrecision) {
    // Leaves the program finished but not lowered, so the same code can produce the double version
    // and the input of the pass. The two operands come from v0 to v3, the result goes to v4 and
    // v5, and its integer conversion to v6.
    const auto build = [](IrTable& t) {
        const auto reg = [&](uint32_t r) { return t.Op(Opcode::GetVectorRegister, {Vgpr(r)}); };
        const auto pack = [&](uint32_t lo, uint32_t hi) {
            return t.Op(Opcode::PackDouble2x32,
                        {t.Op(Opcode::CompositeConstructU32x2, {reg(lo), reg(hi)})});
        };
        const Value a = pack(0, 1);
        const Value b = pack(2, 3);
        const Value sum = t.Op(Opcode::FPAdd64, {a, b});
        const Value fma = t.Op(Opcode::FPFma64, {sum, Value{3.0}, Value{0.5}});
        const Value words = t.Op(Opcode::UnpackDouble2x32, {fma});
        t.Op(Opcode::SetVectorRegister,
             {Vgpr(4),
              t.Op(Opcode::CompositeExtractU32x2, {words, Value{uint32_t{0}}})});
        t.Op(Opcode::SetVectorRegister,
             {Vgpr(5),
              t.Op(Opcode::CompositeExtractU32x2, {words, Value{uint32_t{1}}})});
        t.Op(Opcode::SetVectorRegister,
             {Vgpr(6), t.Op(Opcode::ConvertS32F64, {fma})});
        t.p.Finish();
    };
    // Passes doubles in and out as word pairs, low word in the lower register. The lowered program
    // keeps this interface: it narrows the words on entry and widens its result on exit, so one
    // runner serves both.
    const auto run = [](IrTable& t, double a, double b) {
        LaneState state;
        const auto put = [&](size_t reg, double value) {
            const uint64_t bits = std::bit_cast<uint64_t>(value);
            state.vgpr[reg] = static_cast<uint32_t>(bits);
            state.vgpr[reg + 1] = static_cast<uint32_t>(bits >> 32);
        };
        put(0, a);
        put(2, b);
        IrEvaluator eval{state};
        eval.Run(*t.p.blocks[0]);
        const double result =
            std::bit_cast<double>(uint64_t{state.vgpr[5]} << 32 | state.vgpr[4]);
        return std::pair{result, state.vgpr[6]};
    };
    // Two separate programs, because the pass changes its program in place and the double version
    // is needed for comparison.
    IrTable doubles;
    build(doubles);
    IrTable singles;
    build(singles);
    Optimization::LowerFloat64Pass(singles.p.program);
    // (1.25 + 2.5) * 3 + 0.5 = 11.75, exact in both.
    EXPECT_EQ(run(doubles, 1.25, 2.5), std::pair(11.75, 11u));
    EXPECT_EQ(run(singles, 1.25, 2.5), std::pair(11.75, 11u));
    // 0.1 + 0.2 needs more than single precision: within a single's rounding of the double.
    const auto [exact, exact_int] = run(doubles, 0.1, 0.2);
    const auto [narrow, narrow_int] = run(singles, 0.1, 0.2);
    // Without this check the closeness test below would also pass if the pass had changed nothing.
    EXPECT_NE(exact, narrow);
    // The tolerance is relative: 2^-22 is two units of single precision at 1.0, room for the
    // truncated inputs and the rounding of the operations. The exact result is about 1.4, so both
    // integer conversions give 1.
    EXPECT_NEAR(narrow, exact, exact * 0x1p-22);
    EXPECT_EQ(exact_int, narrow_int);
}

// Virtual registers of double type: the lowering does not retype them, so a read or a write of
// one stops naming the instruction.
TEST(LowerFloat64DeathTest, AnInstructionWithoutASingleFormStopsNamingIt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    {
        IrTable t;
        // The double is the result here, and its type comes from the virtual register operand, not
        // from an F64 operand.
        t.Sink(t.Op(Opcode::GetVirtualRegister, {Value{IR::VirtualReg{3, Type::F64}}}));
        t.p.Finish();
        EXPECT_EXIT(Optimization::LowerFloat64Pass(t.p.program), ::testing::ExitedWithCode(23),
                    "64-bit float lowering has no single-precision form for GetVirtualRegister");
    }
    {
        IrTable t;
        // The write has no double result; the double arrives as its second operand, so the pass
        // has to notice this case from the operands.
        t.Op(Opcode::SetVirtualRegister,
             {Value{IR::VirtualReg{3, Type::F64}},
              t.Op(Opcode::PackDouble2x32, {t.Leaf("w", Opcode::UndefU32x2)})});
        t.p.Finish();
        EXPECT_EXIT(Optimization::LowerFloat64Pass(t.p.program), ::testing::ExitedWithCode(23),
                    "64-bit float lowering has no single-precision form for SetVirtualRegister");
    }
}

// Step b of the sequence runs only where the device has no doubles.
TEST(LowerFloat64, RunsInThePassSequenceOnlyWithoutDeviceDoubles) {
    for (const bool device_doubles : {false, true}) {
        IrTable t;
        // User data is unknown when the passes run, so the add cannot be folded to a constant. The
        // same word serves as both halves, since its value does not matter.
        const Value words = t.Op(Opcode::GetUserData, {Value{IR::ScalarReg{0}}});
        const Value d = t.Op(Opcode::PackDouble2x32,
                             {t.Op(Opcode::CompositeConstructU32x2, {words, words})});
        // The shared memory write is a side effect, which keeps the add alive through the dead
        // code removal of the full sequence.
        t.Op(Opcode::WriteSharedU32,
             {Value{uint32_t{0}}, t.Op(Opcode::ConvertS32F64, {t.Op(Opcode::FPAdd64, {d, d})})});
        t.p.Finish();
        Profile profile;
        profile.supports_float64 = device_doubles;
        RunPassSequence(t.p.program, t.p.pools, RuntimeInfo{SwStage::Compute, HwStage::Compute},
                        profile);
        // Exactly one add has to remain either way, double or single, so both a skipped lowering
        // and a dropped add would show. The program info has to agree with the outcome.
        EXPECT_EQ(CountOpcode(t.p.program, Opcode::FPAdd64), device_doubles ? 1u : 0u);
        EXPECT_EQ(CountOpcode(t.p.program, Opcode::FPAdd32), device_doubles ? 0u : 1u);
        EXPECT_EQ(t.p.info.uses_fp64, device_doubles);
    }
}

} // namespace
} // namespace Shader::Test
