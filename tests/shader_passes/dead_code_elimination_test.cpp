// Unused-code removal: dead cycles, chains kept by an effect, and a second run that finds
// nothing to do.
#include <gtest/gtest.h>
#include "shader_recompiler/ir/passes/passes.h"
#include "tests/shader_passes/pass_fixture.h"
#include "tests/shader_passes/ssa_invariants.h"

namespace Shader::Test {
namespace {

using IR::Opcode;
using IR::ScalarReg;
using IR::Value;

// 0 -> 1 (header) -> 2 (body) -> 1, 1 -> 3: s0 counts up in the loop; s1 is the bound. With
// `keep_counter` the exit stores the final count into shared memory.
struct CountedLoop {
    // Writes the loop with register reads and writes, then turns it into SSA form, so the tests
    // start from phis in the header instead of register accesses.
    explicit CountedLoop(bool keep_counter) : p(4, {{0, 1}, {1, 2}, {1, 3}, {2, 1}}) {
        auto e0 = p.At(0);
        e0.Prologue();
        e0.SetScalarReg(ScalarReg{0}, e0.Imm32(0u));
        auto e1 = p.At(1);
        const IR::U32 bound = e1.GetUserData(ScalarReg{8});
        // The condition reads s1 and not s0, so inside the loop nothing but its own increment uses
        // the counter.
        e1.ConditionRef(e1.ILessThan(e1.GetScalarReg(ScalarReg{1}), bound, false));
        auto e2 = p.At(2);
        // The sum goes back to the header's phi, and the phi feeds the sum: a cycle in which each
        // keeps the other in use.
        e2.SetScalarReg(ScalarReg{0}, e2.IAdd(e2.GetScalarReg(ScalarReg{0}), e2.Imm32(1u)));
        // Has the same shape as the counter, but this phi also feeds the loop condition.
        e2.SetScalarReg(ScalarReg{1},
                        e2.IMul(e2.GetScalarReg(ScalarReg{1}), e2.Imm32(3u)));
        auto e3 = p.At(3);
        if (keep_counter) {
            // The one use of s0 outside its cycle.
            e3.WriteShared(32, e3.GetScalarReg(ScalarReg{0}), e3.Imm32(16u));
        }
        e3.Epilogue();
        p.Finish();
        // Needs the finished program, and has to run before unused code is removed, as the phis
        // come from here.
        Optimization::SsaRewritePass(p.program);
    }
    BuiltProgram p;
};

// Deleting only instructions without uses would never start on this cycle, as the phi and the add
// use each other. It goes only if liveness is followed from the effects.
TEST(RemoveUnusedCode, DeadLoopPhiGoesWithItsIncrement) {
    CountedLoop loop{false};
    ASSERT_EQ(CountOpcode(loop.p.program, Opcode::Phi), 2u) << "s0 and s1 in the header";
    Optimization::RemoveUnusedCodePass(loop.p.program);
    // s1 feeds the loop condition and stays; the counter only feeds itself.
    EXPECT_EQ(CountOpcode(loop.p.program, Opcode::Phi), 1u);
    EXPECT_EQ(CountOpcode(loop.p.program, Opcode::IAdd32), 0u);
    EXPECT_EQ(CountOpcode(loop.p.program, Opcode::IMul32), 1u);
    EXPECT_EQ(CountOpcode(loop.p.program, Opcode::SetScalarRegister), 0u);
    EXPECT_EQ(CountOpcode(loop.p.program, Opcode::Void), 0u) << "replaced reads are unlinked";
    size_t counted = 0;
    for (const IR::Block* block : loop.p.program.blocks) {
        // NumInstructions is compared with the real length of the list, so an unlink that forgets
        // to update the count is caught.
        counted += block->NumInstructions();
    }
    size_t linked = 0;
    for (const IR::Block* block : loop.p.program.blocks) {
        linked += block->Instructions().size();
    }
    EXPECT_EQ(counted, linked) << "instruction counts follow the unlinking";
    for (const std::string& fault : CheckSsaInvariants(loop.p.program, false)) {
        ADD_FAILURE() << fault;
    }
}

// The shared write keeps the s0 phi, which keeps the add; the s1 phi stays through the condition,
// so both phis remain.
TEST(RemoveUnusedCode, EffectKeepsItsWholeChain) {
    CountedLoop loop{true};
    Optimization::RemoveUnusedCodePass(loop.p.program);
    EXPECT_EQ(CountOpcode(loop.p.program, Opcode::Phi), 2u);
    EXPECT_EQ(CountOpcode(loop.p.program, Opcode::IAdd32), 1u);
    EXPECT_EQ(CountOpcode(loop.p.program, Opcode::WriteSharedU32), 1u);
    EXPECT_EQ(CountOpcode(loop.p.program, Opcode::Prologue), 1u);
    EXPECT_EQ(CountOpcode(loop.p.program, Opcode::Epilogue), 1u);
}

TEST(RemoveUnusedCode, UnusedChainInOneBlockGoesInTheQuickSweep) {
    BuiltProgram p(1, {});
    auto e0 = p.At(0);
    const IR::U32 a = e0.GetUserData(ScalarReg{0});
    const IR::U32 b = e0.IAdd(a, e0.Imm32(1u));
    // The result is dropped, so the chain is dead from its end: removing the multiply frees b, and
    // removing b frees a. A sweep from last to first clears it in one go.
    e0.IMul(b, b);
    e0.Epilogue();
    p.Finish();
    Optimization::RemoveUnusedCodePass(p.program);
    EXPECT_EQ(p.blocks[0]->Instructions().size(), 1u);
    EXPECT_EQ(p.blocks[0]->NumInstructions(), 1u);
    EXPECT_EQ(p.blocks[0]->front().GetOpcode(), Opcode::Epilogue);
}

TEST(RemoveUnusedCode, SecondRunChangesNothing) {
    for (const bool keep : {false, true}) {
        CountedLoop loop{keep};
        Optimization::RemoveUnusedCodePass(loop.p.program);
        // The text is taken after the first run, so any later change to an instruction that the
        // dump shows makes the comparison fail.
        const std::string once = IR::DumpProgramText(loop.p.program).ir_program;
        Optimization::RemoveUnusedCodePass(loop.p.program);
        EXPECT_EQ(IR::DumpProgramText(loop.p.program).ir_program, once) << keep;
    }
    for (const std::string& name : TranslatedCorpus()) {
        const std::vector<uint32_t> code = ReadCorpus(name);
        RegisterProgram r{code};
        // CountedLoop does this rewrite itself; the corpus programs need it done here before the
        // removal.
        Optimization::SsaRewritePass(r.program);
        Optimization::RemoveUnusedCodePass(r.program);
        const std::string once = IR::DumpProgramText(r.program).ir_program;
        Optimization::RemoveUnusedCodePass(r.program);
        EXPECT_EQ(IR::DumpProgramText(r.program).ir_program, once) << name;
    }
}

} // namespace
} // namespace Shader::Test
