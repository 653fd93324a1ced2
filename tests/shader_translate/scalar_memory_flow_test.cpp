// Scalar memory and scalar flow translation: the IR of every translated opcode, and the
// register codes of the SMRD fields that name VCC, M0 or EXEC rather than an SGPR.
#include "ir_eval.h"
#include "translate_fixture.h"

namespace Shader::Test {
namespace {

using Op = GcnOpcode;

struct IrCase {
    const char* name;
    GcnInstruction inst;
    const char* ir;
};

constexpr uint64_t kImm = 1u << 8;

// An SMRD record as the decoder makes it: base pair field, destination code, control word.
GcnInstruction Smrd(Op op, uint32_t sbase, uint32_t sdst, uint64_t control,
                    GcnOperand offset = {}) {
    return Make(op, {S(sdst)}, {S(sbase), offset}, control);
}

using ScalarMemory = TranslatorFixture;

TEST_F(ScalarMemory, IrPerOpcodeAndOffsetForm) {
    const IrCase cases[] = {
#include "scalar_memory_cases.inc"
    };
    for (const IrCase& c : cases) {
        Reset();
        t->TranslateInstruction(c.inst);
        EXPECT_EQ(Text(), c.ir) << c.name;
        EXPECT_FALSE(info.translation_failed) << c.name;
    }
}

// Codes without an IR register fail the translation instead of stopping the process.
TEST_F(ScalarMemory, RegisterCodesWithoutAnIrRegisterAreReported) {
    const GcnInstruction cases[] = {
        Smrd(Op::S_LOAD_DWORD, 2, 104, kImm),       // code 104
        Smrd(Op::S_LOAD_DWORDX4, 2, 106, kImm),     // vcc_lo, vcc_hi, then 108
        Smrd(Op::S_LOAD_DWORD, 2, 125, kImm),       // code 125
        Smrd(Op::S_LOAD_DWORDX2, 52, 0, kImm),      // base pair 104-105
        Smrd(Op::S_BUFFER_LOAD_DWORD, 2, 0, 110),   // offset register 110
        Smrd(Op::S_MEMTIME, 0, 120, 0),
        Smrd(Op::S_DCACHE_INV, 0, 0, 0),
    };
    for (const GcnInstruction& inst : cases) {
        info.translation_failed = false;
        Reset();
        t->TranslateInstruction(inst);
        EXPECT_TRUE(info.translation_failed) << GetOpcodeName(inst.opcode);
        EXPECT_EQ(Text(), "") << GetOpcodeName(inst.opcode);
    }
}

// A VCC read after a load into VCC sees the loaded words (memory word i reads as 0xC0000000 + i).
TEST_F(ScalarMemory, LoadIntoVccIsSeenByLaterVccReads) {
    t->TranslateInstruction(Smrd(Op::S_LOAD_DWORDX2, 1, 106, kImm | 6));
    t->TranslateInstruction(Make(Op::S_MOV_B64, {S(10)}, {Special(Kind::VccLo)}));
    LaneState state;
    IrEvaluator{state}.Run(*block);
    EXPECT_EQ(state.sgpr[10], 0xC0000006u);
    EXPECT_EQ(state.sgpr[11], 0xC0000007u);
}

TEST_F(ScalarMemory, DestinationRunPastTheLastSgprStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(t->TranslateInstruction(Smrd(Op::S_LOAD_DWORDX8, 2, 100, kImm)),
                ::testing::ExitedWithCode(23), "Overflow on register arithmetic");
}

using ScalarFlow = TranslatorFixture;

TEST_F(ScalarFlow, IrPerOpcode) {
    const IrCase cases[] = {
        {"GETPC at 0x40", Make(Op::S_GETPC_B64, {S(4)}, {}),
         "%0 = GetPcLo #68; SetScalarRegister SGPR4, %0; SetScalarRegister SGPR5, #0"},
        {"BARRIER", Make(Op::S_BARRIER, {}, {}), "Barrier"},
        {"SENDMSG emit", Make(Op::S_SENDMSG, {}, {}, 0x22), "EmitVertex"},
        {"SENDMSG cut", Make(Op::S_SENDMSG, {}, {}, 0x12), "EmitPrimitive"},
        {"SENDMSG emit stream 1", Make(Op::S_SENDMSG, {}, {}, 0x122), "EmitVertex"},
        {"SENDMSG no operation", Make(Op::S_SENDMSG, {}, {}, 0x02), ""},
        {"SENDMSG geometry done", Make(Op::S_SENDMSG, {}, {}, 0x03), ""},
        {"SETPRIO", Make(Op::S_SETPRIO, {}, {}), ""},
        {"TRAP", Make(Op::S_TRAP, {}, {}), ""},
        {"SETPC", Make(Op::S_SETPC_B64, {}, {S(0)}), ""},
        {"NOP", Make(Op::S_NOP, {}, {}), ""},
        {"ENDPGM", Make(Op::S_ENDPGM, {}, {}), ""},
        {"BRANCH", Make(Op::S_BRANCH, {}, {}), ""},
        {"CBRANCH_SCC0", Make(Op::S_CBRANCH_SCC0, {}, {}), ""},
        {"CBRANCH_SCC1", Make(Op::S_CBRANCH_SCC1, {}, {}), ""},
        {"CBRANCH_VCCZ", Make(Op::S_CBRANCH_VCCZ, {}, {}), ""},
        {"CBRANCH_VCCNZ", Make(Op::S_CBRANCH_VCCNZ, {}, {}), ""},
        {"CBRANCH_EXECZ", Make(Op::S_CBRANCH_EXECZ, {}, {}), ""},
        {"CBRANCH_EXECNZ", Make(Op::S_CBRANCH_EXECNZ, {}, {}), ""},
        {"WAITCNT", Make(Op::S_WAITCNT, {}, {}), ""},
        {"TTRACEDATA (debug category)", Make(Op::S_TTRACEDATA, {}, {}), ""},
    };
    for (const IrCase& c : cases) {
        Reset();
        t->pc = 0x44; // the end of a 4-byte instruction at 0x40
        t->TranslateInstruction(c.inst);
        EXPECT_EQ(Text(), c.ir) << c.name;
    }
}

TEST_F(ScalarFlow, UnsupportedFlowStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const GcnInstruction cases[] = {
        Make(Op::S_SENDMSG, {}, {}, 0x32), // emit and cut
        Make(Op::S_SENDMSG, {}, {}, 0x01), // interrupt
        Make(Op::S_CBRANCH_G_FORK, {}, {S(0), S(2)}),
        Make(Op::S_GETREG_B32, {S(0)}, {}),
        Make(Op::S_SLEEP, {}, {}),
        Make(Op::S_ICACHE_INV, {}, {}),
    };
    for (const GcnInstruction& inst : cases) {
        EXPECT_EXIT(t->TranslateInstruction(inst), ::testing::ExitedWithCode(23),
                    "Unreachable code!")
            << GetOpcodeName(inst.opcode);
    }
}

} // namespace
} // namespace Shader::Test
