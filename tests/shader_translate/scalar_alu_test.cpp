// Scalar ALU translation: the IR of every translated opcode, the opcodes it leaves to the
// missing-opcode report, and the carry, SCC, FLBIT and BFE results run on one lane.
#include "ir_eval.h"
#include "translate_fixture.h"

namespace Shader::Test {
namespace {

using Op = GcnOpcode;

// One table row: a decoded instruction and the exact compact text its translation must leave in a
// fresh block. Rows carry no name, so a failure is labelled with the opcode, and two rows of one
// opcode are told apart by the text in the message.
struct IrCase {
    GcnInstruction inst;
    const char* ir;
};

// The SOPK immediate in the control word.
uint64_t K(int32_t value) {
    // Narrowing to 16 bits before the value widens to 64 keeps sign bits out of the rest of the
    // control word: K(-2) gives 0xFFFE, not 0xFFFFFFFFFFFFFFFE.
    return static_cast<uint16_t>(value);
}

using ScalarAlu = TranslatorFixture;

TEST_F(ScalarAlu, IrPerOpcode) {
    // The included rows are pasted into this function, so these locals are in scope for them;
    // renaming one can break the table.
    const auto vcc = Special(Kind::VccLo);
    const auto exec = Special(Kind::ExecLo);
    const IrCase cases[] = {
#include "scalar_alu_cases.inc"
    };
    for (const IrCase& c : cases) {
        // A fresh block per row makes value numbering start again at %0 and keeps the previous
        // row's IR out of the compared text.
        Reset();
        t->TranslateInstruction(c.inst);
        EXPECT_EQ(Text(), c.ir) << GetOpcodeName(c.inst.opcode);
        // Reset does not itself clear this flag, so a row that sets it can make the rows after it
        // fail here too; look at the first opcode reported.
        EXPECT_FALSE(info.translation_failed) << GetOpcodeName(c.inst.opcode);
    }
}

TEST_F(ScalarAlu, OpcodesOutsideTheTablesAreReportedAndEmitNothing) {
    const Op missing[] = {
        Op::S_ORN2_B32, Op::S_NOR_B32, Op::S_XNOR_B32, Op::S_LSHR_B64, Op::S_BFM_B64,
        Op::S_BFE_U64, Op::S_BFE_I64, Op::S_CMOV_B32, Op::S_CMOV_B64, Op::S_WQM_B32,
        Op::S_BREV_B64, Op::S_BCNT0_I32_B32, Op::S_BCNT0_I32_B64, Op::S_FF0_I32_B32,
        Op::S_FF0_I32_B64, Op::S_FLBIT_I32, Op::S_FLBIT_I32_I64, Op::S_SEXT_I32_I8,
        Op::S_SEXT_I32_I16, Op::S_OR_SAVEEXEC_B64, Op::S_XOR_SAVEEXEC_B64,
        Op::S_ANDN2_SAVEEXEC_B64, Op::S_NAND_SAVEEXEC_B64, Op::S_NOR_SAVEEXEC_B64,
        Op::S_XNOR_SAVEEXEC_B64, Op::S_QUADMASK_B32, Op::S_QUADMASK_B64, Op::S_MOVRELS_B32,
        Op::S_MOVRELS_B64, Op::S_MOVRELD_B32, Op::S_MOVRELD_B64};
    for (const Op op : missing) {
        // The previous opcode is expected to have set the flag. Without clearing it, the
        // EXPECT_TRUE below would pass on that old report.
        info.translation_failed = false;
        Reset();
        // Unary opcodes get the same two sources as binary ones: the test asks for the report and
        // for a block without leftover operand reads, not for a result.
        t->TranslateInstruction(Make(op, {S(0)}, {S(2), S(4)}));
        EXPECT_EQ(Text(), "") << GetOpcodeName(op);
        EXPECT_TRUE(info.translation_failed) << GetOpcodeName(op);
    }
}

// One instruction run on one lane from a given SGPR/SCC state.
struct EvalCase {
    const char* name;
    GcnInstruction inst;
    // The index is the register number. s0 is also the destination in most rows; the FLBIT rows
    // start it at 7 so that the expected value shows it was overwritten.
    std::array<uint32_t, 4> sgpr_in; // s0-s3
    // An instruction that leaves SCC alone must give this value back: the BFM row starts with SCC
    // set and expects it still set.
    bool scc_in;
    // Checked for compares as well, which write no SGPR: CMPK_LT_U32 reads 5 from s0 and must
    // leave 5 there.
    uint32_t d_out; // s0 after the instruction
    bool scc_out;
};

TEST_F(ScalarAlu, ResultsOnOneLane) {
    // BFE takes its field from the second source, the offset in the low bits and the width from
    // bit 16. For 0x00080004, 0xABCD >> 4 is 0xABC and its low 8 bits are 0xBC. For 0x0028001C the
    // offset is 28 and the width 40, so just the four bits up to bit 31 remain and 0xF0000000
    // gives 0xF. BITSET1 with 35 uses 35 & 31 = 3, which turns 1 into 9.
    const EvalCase cases[] = {
        // Carry and borrow through SCC.
        {"ADDC carry in and out", Make(Op::S_ADDC_U32, {S(0)}, {S(1), S(2)}), {0, 0xFFFFFFFF, 0, 0}, true, 0, true},
        {"ADDC no carry", Make(Op::S_ADDC_U32, {S(0)}, {S(1), S(2)}), {0, 5, 6, 0}, false, 11, false},
        {"ADDC carry from the sum", Make(Op::S_ADDC_U32, {S(0)}, {S(1), S(2)}), {0, 0x80000000, 0x80000000, 0}, false, 0, true},
        {"SUBB borrow in and out", Make(Op::S_SUBB_U32, {S(0)}, {S(1), S(2)}), {0, 0, 0, 0}, true, 0xFFFFFFFF, true},
        {"SUBB no borrow", Make(Op::S_SUBB_U32, {S(0)}, {S(1), S(2)}), {0, 9, 4, 0}, true, 4, false},
        {"ADD_U32 carry", Make(Op::S_ADD_U32, {S(0)}, {S(1), S(2)}), {0, 0xFFFFFFFF, 2, 0}, false, 1, true},
        {"SUB_U32 borrow", Make(Op::S_SUB_U32, {S(0)}, {S(1), S(2)}), {0, 1, 2, 0}, false, 0xFFFFFFFF, true},
        {"ADD_I32 overflow", Make(Op::S_ADD_I32, {S(0)}, {S(1), S(2)}), {0, 0x7FFFFFFF, 1, 0}, false, 0x80000000, true},
        {"ADD_I32 no overflow", Make(Op::S_ADD_I32, {S(0)}, {S(1), S(2)}), {0, 0xFFFFFFFF, 1, 0}, true, 0, false},
        {"SUB_I32 overflow", Make(Op::S_SUB_I32, {S(0)}, {S(1), S(2)}), {0, 0x80000000, 1, 0}, false, 0x7FFFFFFF, true},
        {"ADDK_I32 overflow", Make(Op::S_ADDK_I32, {S(0)}, {}, K(1)), {0x7FFFFFFF, 0, 0, 0}, false, 0x80000000, true},
        // SCC of the compares and logic.
        {"CMPK_LT_U32 sign-extended K", Make(Op::S_CMPK_LT_U32, {S(0)}, {}, 0x8000), {5, 0, 0, 0}, false, 5, true},
        {"CMPK_GT_I32 negative K", Make(Op::S_CMPK_GT_I32, {S(0)}, {}, K(-2)), {0xFFFFFFFF, 0, 0, 0}, false, 0xFFFFFFFF, true},
        {"CMP_LT_I32 signed", Make(Op::S_CMP_LT_I32, {}, {S(1), S(2)}), {0, 0xFFFFFFFF, 1, 0}, false, 0, true},
        {"CMP_LT_U32 unsigned", Make(Op::S_CMP_LT_U32, {}, {S(1), S(2)}), {0, 0xFFFFFFFF, 1, 0}, true, 0, false},
        {"AND_B32 zero result", Make(Op::S_AND_B32, {S(0)}, {S(1), S(2)}), {0, 0xF0, 0x0F, 0}, true, 0, false},
        {"MIN_I32 picks S0", Make(Op::S_MIN_I32, {S(0)}, {S(1), S(2)}), {0, 0xFFFFFFFF, 3, 0}, false, 0xFFFFFFFF, true},
        {"BITCMP1_B64 bit 40", Make(Op::S_BITCMP1_B64, {}, {S(0), S(2)}), {0, 0x100, 40, 0}, false, 0, true},
        {"BITCMP0_B64 bit 40", Make(Op::S_BITCMP0_B64, {}, {S(0), S(2)}), {0, 0x100, 40, 0}, true, 0, false},
        // FLBIT counts from the top; 0 has no set bit.
        {"FLBIT of 0", Make(Op::S_FLBIT_I32_B32, {S(0)}, {S(1)}), {7, 0, 0, 0}, false, 0xFFFFFFFF, false},
        {"FLBIT of 1", Make(Op::S_FLBIT_I32_B32, {S(0)}, {S(1)}), {7, 1, 0, 0}, false, 31, false},
        {"FLBIT of 0x80000000", Make(Op::S_FLBIT_I32_B32, {S(0)}, {S(1)}), {7, 0x80000000, 0, 0}, false, 0, false},
        {"FLBIT_B64 high word", Make(Op::S_FLBIT_I32_B64, {S(0)}, {S(2)}), {7, 0, 0, 1}, false, 31, false},
        // BFE: 8 bits from bit 4; width 0; fields that pass bit 31 end there.
        {"BFE_U32 8 bits at 4", Make(Op::S_BFE_U32, {S(0)}, {S(1), S(2)}), {0, 0xABCD, 0x00080004, 0}, true, 0xBC, true},
        {"BFE_U32 width 0", Make(Op::S_BFE_U32, {S(0)}, {S(1), S(2)}), {0, 0xABCD, 0x00000004, 0}, true, 0, false},
        {"BFE_U32 width past bit 31", Make(Op::S_BFE_U32, {S(0)}, {S(1), S(2)}), {0, 0xF0000000, 0x0028001C, 0}, false, 0xF, true},
        {"BFE_U32 width 127", Make(Op::S_BFE_U32, {S(0)}, {S(1), S(2)}), {0, 0x80000001, 0x007F0000, 0}, false, 0x80000001, true},
        {"BFE_I32 sign from bit 31", Make(Op::S_BFE_I32, {S(0)}, {S(1), S(2)}), {0, 0x80000000, 0x0020001C, 0}, false, 0xFFFFFFF8, true},
        {"BFE_I32 8 bits at 4", Make(Op::S_BFE_I32, {S(0)}, {S(1), S(2)}), {0, 0x0F80, 0x00080004, 0}, false, 0xFFFFFFF8, true},
        {"BFM 4 bits at 8", Make(Op::S_BFM_B32, {S(0)}, {S(1), S(2)}), {0, 4, 8, 0}, true, 0xF00, true},
        {"BITSET1 bit 35 of s0 (5 bits)", Make(Op::S_BITSET1_B32, {S(0)}, {S(1)}), {1, 35, 0, 0}, false, 9, false},
        {"ABSDIFF", Make(Op::S_ABSDIFF_I32, {S(0)}, {S(1), S(2)}), {0, 3, 10, 0}, false, 7, true},
    };
    for (const EvalCase& c : cases) {
        Reset();
        t->TranslateInstruction(c.inst);
        LaneState state;
        std::copy(c.sgpr_in.begin(), c.sgpr_in.end(), state.sgpr.begin());
        state.scc = c.scc_in;
        // Run works on the state handed over here, so the checks below read the results from the
        // same object.
        IrEvaluator{state}.Run(*block);
        EXPECT_EQ(state.sgpr[0], c.d_out) << c.name;
        EXPECT_EQ(state.scc, c.scc_out) << c.name;
    }
}

// SAVEEXEC reads S0 before it writes D, even when both name the same pair.
TEST_F(ScalarAlu, SaveExecReadsTheSourceBeforeWritingTheDestination) {
    // Source and destination are both the pair starting at s0. If D were written first, S0 would
    // read back the old mask 1, EXEC would stay on and SCC would be set, so the last two checks
    // would fail.
    t->TranslateInstruction(Make(Op::S_AND_SAVEEXEC_B64, {S(0)}, {S(0)}));
    LaneState state;
    state.exec = true;
    state.sgpr[0] = 0; // lane 0 turned off by the source
    IrEvaluator{state}.Run(*block);
    EXPECT_EQ(state.sgpr[0], 1u); // the old mask: lane 0 on
    // The new EXEC is S0 & EXEC = 0 & 1 = 0, and SCC reports whether that result is nonzero.
    EXPECT_FALSE(state.exec);
    EXPECT_FALSE(state.scc);
}

} // namespace
} // namespace Shader::Test
