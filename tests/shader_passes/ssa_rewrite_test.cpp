// The SSA rewrite on emitter-built programs and on translated scalar code with loops.
#include <chrono>
#include <future>
#include <thread>
#include <gtest/gtest.h>
#include "shader_recompiler/ir/passes/passes.h"
#include "tests/shader_passes/pass_fixture.h"
#include "tests/shader_passes/ssa_invariants.h"

namespace Shader::Test {
namespace {

using IR::Opcode;
using IR::ScalarReg;
using IR::Value;

constexpr ScalarReg kS0{0};
constexpr ScalarReg kS1{1};

// The instruction the sink (a virtual-register write) ends up reading.
IR::Inst* SinkArg(const Value& sink) {
    const Value arg = sink.InstPtr()->Arg(1);
    // Argument 1 is the written value. An immediate has no instruction and gives null, so tests
    // expecting a constant compare Arg(1) directly.
    return arg.IsImmediate() ? nullptr : arg.InstPtr();
}

// Keeps a value observable after the rewrite: the write stays in the program, and its argument
// shows what replaced the read. Numbers start at 100, so index 2 writes register 102, clear of the
// registers 1 and 5 that the tests use themselves.
Value Sink(IR::IREmitter& ir, uint32_t index, const Value& value) {
    ir.SetVirtualRegister(IR::VirtualReg{100 + index, value.Type()}, value);
    // Emission happens just before the insertion point, so the preceding instruction is the write
    // just made.
    return Value{&*std::prev(ir.InsertionPoint())};
}

// ADD_FAILURE does not stop the test, so all faults of a program are shown. Writes are allowed by
// default because the sinks are virtual-register writes themselves and would otherwise be
// reported.
void ExpectSound(IR::Program& program, bool writes_allowed = true) {
    for (const std::string& fault : CheckSsaInvariants(program, writes_allowed)) {
        ADD_FAILURE() << fault;
    }
}

TEST(SsaRewrite, ReadBeforeAnyWriteIsOneUndefAtTheEntryStart) {
    // 0 -> 1 -> 2: reads in every block, no write on the way.
    BuiltProgram p(3, {{0, 1}, {1, 2}});
    auto e0 = p.At(0);
    e0.Prologue();
    const Value a = Sink(e0, 0, e0.GetScalarReg(kS0));
    const Value b = Sink(e0, 1, e0.GetScalarReg(kS0));
    auto e2 = p.At(2);
    const Value c = Sink(e2, 2, e2.GetScalarReg(kS0));
    p.Finish();
    Optimization::SsaRewritePass(p.program);
    // Block 0 reads s0 twice and block 2 once. All three sinks must share this one instruction,
    // and it must stand at the very front, although the prologue was emitted first.
    IR::Inst* const undef = SinkArg(a);
    ASSERT_NE(undef, nullptr);
    EXPECT_EQ(undef->GetOpcode(), Opcode::UndefU32);
    EXPECT_EQ(&p.blocks[0]->front(), undef) << "placed before the prologue";
    EXPECT_EQ(SinkArg(b), undef);
    EXPECT_EQ(SinkArg(c), undef);
    EXPECT_EQ(CountOpcode(p.program, Opcode::UndefU32), 1u);
    // The value was memoised along the single-predecessor chain.
    EXPECT_EQ(p.blocks[1]->RegDefinition(IR::SlotOf(kS0)), Value{undef});
    ExpectSound(p.program);
}

TEST(SsaRewrite, MergeGetsOnePhiAndAWriteShadowsIt) {
    // Diamond 0 -> {1, 2} -> 3 with different values written on each side.
    BuiltProgram p(4, {{0, 1}, {0, 2}, {1, 3}, {2, 3}});
    auto e1 = p.At(1);
    e1.SetScalarReg(kS0, e1.Imm32(1u));
    auto e2 = p.At(2);
    e2.SetScalarReg(kS0, e2.Imm32(2u));
    auto e3 = p.At(3);
    const Value first = Sink(e3, 0, e3.GetScalarReg(kS0));
    const Value second = Sink(e3, 1, e3.GetScalarReg(kS0));
    e3.SetScalarReg(kS0, e3.Imm32(7u));
    const Value third = Sink(e3, 2, e3.GetScalarReg(kS0));
    p.Finish();
    Optimization::SsaRewritePass(p.program);
    IR::Inst* const phi = SinkArg(first);
    ASSERT_NE(phi, nullptr);
    ASSERT_EQ(phi->GetOpcode(), Opcode::Phi);
    EXPECT_EQ(SinkArg(second), phi);
    // The read follows the write of 7 in the same block, so it takes the constant and not the phi.
    // SinkArg would be null here.
    EXPECT_EQ(third.InstPtr()->Arg(1), Value{7u});
    ASSERT_EQ(phi->PhiOperands().size(), 2u);
    // Operand order follows the predecessors, which the edge list gives as block 1 and then block
    // 2.
    EXPECT_EQ(phi->PhiBlock(0), p.blocks[1]);
    EXPECT_EQ(phi->PhiOperands()[0].value, Value{1u});
    EXPECT_EQ(phi->PhiBlock(1), p.blocks[2]);
    EXPECT_EQ(phi->PhiOperands()[1].value, Value{2u});
    // The flags hold the phi's result type, and the tag records which register it stands for.
    EXPECT_EQ(phi->Flags<IR::Type>(), IR::Type::U32);
    EXPECT_EQ(phi->GetRegTag(), IR::RegTag::Scalar(kS0));
    EXPECT_EQ(CountOpcode(p.program, Opcode::Phi), 1u);
    ExpectSound(p.program);
}

TEST(SsaRewrite, LoopPhiStaysForAChangedValueAndGoesForAnUnchangedOne) {
    // 0 -> 1 (header) -> 2 (body) -> 1, 1 -> 3 (exit). s0 is incremented in the body, s1 not.
    BuiltProgram p(4, {{0, 1}, {1, 2}, {1, 3}, {2, 1}});
    auto e0 = p.At(0);
    e0.SetScalarReg(kS0, e0.Imm32(0u));
    const IR::U32 entry_s1 = e0.GetUserData(ScalarReg{4});
    e0.SetScalarReg(kS1, entry_s1);
    auto e1 = p.At(1);
    const Value header_s0 = Sink(e1, 0, e1.GetScalarReg(kS0));
    const Value header_s1 = Sink(e1, 1, e1.GetScalarReg(kS1));
    auto e2 = p.At(2);
    e2.SetScalarReg(kS0, e2.IAdd(e2.GetScalarReg(kS0), e2.Imm32(1u)));
    // Writes back the value just read, so the header's phi for s1 would merge the entry value with
    // itself. That leaves one distinct value, and the phi must go. For s0 the back edge brings the
    // add instead, so two values remain.
    e2.SetScalarReg(kS1, e2.GetScalarReg(kS1));
    auto e3 = p.At(3);
    const Value exit_s1 = Sink(e3, 2, e3.GetScalarReg(kS1));
    p.Finish();
    Optimization::SsaRewritePass(p.program);
    IR::Inst* const phi = SinkArg(header_s0);
    ASSERT_NE(phi, nullptr);
    EXPECT_EQ(phi->GetOpcode(), Opcode::Phi);
    EXPECT_EQ(phi->PhiOperands()[0].value, Value{0u});
    EXPECT_EQ(phi->PhiOperands()[1].value.InstPtr()->GetOpcode(), Opcode::IAdd32);
    EXPECT_EQ(SinkArg(header_s1), entry_s1.InstPtr()) << "trivial phi replaced";
    EXPECT_EQ(SinkArg(exit_s1), entry_s1.InstPtr());
    EXPECT_EQ(CountOpcode(p.program, Opcode::Phi), 1u);
    ExpectSound(p.program);
}

TEST(SsaRewrite, CollapsingPhiReexaminesThePhisThatUsedIt) {
    // Two nested loops that never change s0: the inner header's phi uses the outer one's;
    // both collapse to the entry value.
    // 0 -> 1 (outer) -> 2 (inner) -> 2, 2 -> 3 -> 1, 3 -> 4
    BuiltProgram p(5, {{0, 1}, {1, 2}, {2, 2}, {2, 3}, {3, 1}, {3, 4}});
    auto e0 = p.At(0);
    const IR::U32 entry = e0.GetUserData(ScalarReg{2});
    e0.SetScalarReg(kS0, entry);
    auto e2 = p.At(2);
    // The inner phi merges the outer phi with itself and collapses to the outer one. The outer phi
    // merges the entry value with the inner phi, which looks like two values until that
    // replacement is made. Only a second look then reduces it to the entry value.
    e2.SetScalarReg(kS0, e2.GetScalarReg(kS0));
    auto e4 = p.At(4);
    const Value out = Sink(e4, 0, e4.GetScalarReg(kS0));
    p.Finish();
    Optimization::SsaRewritePass(p.program);
    EXPECT_EQ(SinkArg(out), entry.InstPtr());
    EXPECT_EQ(CountOpcode(p.program, Opcode::Phi), 0u);
    ExpectSound(p.program);
}

TEST(SsaRewrite, PhiOfOnlyItselfBecomesUndefAfterThePhis) {
    // The entry is a loop header: 0 -> {1, 2} -> 0. Nothing ever writes s0 or SCC, but s1 is
    // written differently on the two sides, so its phi stays ahead of the undefined values.
    BuiltProgram p(3, {{0, 1}, {0, 2}, {1, 0}, {2, 0}});
    // With blocks 1 and 2 as its predecessors, the entry merges s0 and SCC only from paths that
    // lead back to itself. Their phis have no operand but themselves, hence no value to collapse
    // to.
    auto e0 = p.At(0);
    const Value s0 = Sink(e0, 0, e0.GetScalarReg(kS0));
    const Value s1 = Sink(e0, 1, e0.GetScalarReg(kS1));
    const Value scc = Sink(e0, 2, e0.GetScc());
    auto e1 = p.At(1);
    e1.SetScalarReg(kS1, e1.Imm32(1u));
    auto e2 = p.At(2);
    e2.SetScalarReg(kS1, e2.Imm32(2u));
    p.Finish();
    Optimization::SsaRewritePass(p.program);
    ASSERT_NE(SinkArg(s0), nullptr);
    EXPECT_EQ(SinkArg(s0)->GetOpcode(), Opcode::UndefU32);
    EXPECT_EQ(SinkArg(scc)->GetOpcode(), Opcode::UndefU1);
    EXPECT_EQ(SinkArg(s1)->GetOpcode(), Opcode::Phi);
    // An undefined value placed at the front would push this phi behind a non-phi instruction,
    // which CheckSsaInvariants reports.
    EXPECT_EQ(&p.blocks[0]->front(), SinkArg(s1)) << "undefined values come after the phis";
    ExpectSound(p.program);
}

TEST(SsaRewrite, GotoAndVirtualVariablesAreKeptApartByNumberAndType) {
    BuiltProgram p(4, {{0, 1}, {0, 2}, {1, 3}, {2, 3}});
    const IR::VirtualReg v_u32{5, IR::Type::U32};
    const IR::VirtualReg v_f32{5, IR::Type::F32};
    auto e1 = p.At(1);
    e1.SetVirtualRegister(v_u32, e1.Imm32(1u));
    // Shares number 5 with the U32 register. If the number alone were the key, this write would
    // replace the 1 stored just before, and the U32 read would no longer merge 1 and 2.
    e1.SetVirtualRegister(v_f32, e1.Imm32(1.0f));
    e1.SetGotoVariable(3, e1.Imm1(true));
    auto e2 = p.At(2);
    e2.SetVirtualRegister(v_u32, e2.Imm32(2u));
    e2.SetVirtualRegister(v_f32, e2.Imm32(1.0f));
    e2.SetGotoVariable(3, e2.Imm1(false));
    auto e3 = p.At(3);
    const Value vu = Sink(e3, 0, e3.GetVirtualRegister(v_u32));
    const Value vf = Sink(e3, 1, e3.GetVirtualRegister(v_f32));
    const Value go = Sink(e3, 2, e3.GetGotoVariable(3));
    // Variable 4 is not written on either side, so it must come out undefined and not pick up the
    // phi of variable 3.
    const Value other = Sink(e3, 3, e3.GetGotoVariable(4));
    p.Finish();
    Optimization::SsaRewritePass(p.program);
    ASSERT_NE(SinkArg(vu), nullptr);
    EXPECT_EQ(SinkArg(vu)->GetOpcode(), Opcode::Phi);
    EXPECT_EQ(SinkArg(vu)->Flags<IR::Type>(), IR::Type::U32);
    EXPECT_EQ(vf.InstPtr()->Arg(1), Value{1.0f}) << "same value on both sides: trivial";
    ASSERT_NE(SinkArg(go), nullptr);
    EXPECT_EQ(SinkArg(go)->GetOpcode(), Opcode::Phi);
    EXPECT_EQ(SinkArg(go)->Flags<IR::Type>(), IR::Type::U1);
    EXPECT_EQ(SinkArg(other)->GetOpcode(), Opcode::UndefU1);
    ExpectSound(p.program);
}

// Pairs a virtual register's type with the opcode expected for an unwritten read of it.
struct UndefCase {
    IR::Type type;
    Opcode undef;
};

TEST(SsaRewrite, UnwrittenVirtualRegisterGivesTheUndefinedValueOfItsType) {
    const UndefCase kCases[] = {
        {IR::Type::U1, Opcode::UndefU1},         {IR::Type::U32, Opcode::UndefU32},
        {IR::Type::U64, Opcode::UndefU64},       {IR::Type::F32, Opcode::UndefF32},
        {IR::Type::U32x2, Opcode::UndefU32x2},   {IR::Type::U32x3, Opcode::UndefU32x3},
        {IR::Type::U32x4, Opcode::UndefU32x4},
    };
    for (const UndefCase& c : kCases) {
        // Each type gets its own single-block program. With no predecessors and no write, the read
        // can resolve only to an undefined value.
        BuiltProgram p(1, {});
        auto e0 = p.At(0);
        const Value read = Sink(e0, 0, e0.GetVirtualRegister(IR::VirtualReg{1, c.type}));
        p.Finish();
        Optimization::SsaRewritePass(p.program);
        ASSERT_NE(SinkArg(read), nullptr) << fmt::format("{}", c.type);
        EXPECT_EQ(SinkArg(read)->GetOpcode(), c.undef) << fmt::format("{}", c.type);
    }
}

// EXPECT_EXIT runs the statement in a child process, so stopping there does not end the test run.
// It checks both the exit code and the error text, which must name the offending type.
TEST(SsaRewriteDeathTest, VirtualRegisterWithoutAnUndefinedOpcodeStops) {
    const auto run = [](IR::Type type) {
        BuiltProgram p(1, {});
        auto e0 = p.At(0);
        Sink(e0, 0, e0.GetVirtualRegister(IR::VirtualReg{1, type}));
        p.Finish();
        Optimization::SsaRewritePass(p.program);
    };
    EXPECT_EXIT(run(IR::Type::U16), ::testing::ExitedWithCode(23),
                "Unreachable code!\nUnknown virtual reg type U16");
    EXPECT_EXIT(run(IR::Type::F64), ::testing::ExitedWithCode(23),
                "Unreachable code!\nUnknown virtual reg type F64");
}

TEST(SsaRewrite, ProgramWithoutRegisterAccessesIsLeftAlone) {
    BuiltProgram p(2, {{0, 1}});
    auto e0 = p.At(0);
    e0.Prologue();
    const IR::U32 x = e0.GetUserData(ScalarReg{0});
    e0.ConditionRef(e0.ILessThan(x, e0.Imm32(4u), false));
    auto e1 = p.At(1);
    e1.Epilogue();
    p.Finish();
    // Taken after Finish, so that only the pass can make the two dumps differ. Comparing the whole
    // text also catches moved or added instructions, which opcode counts could miss.
    const std::string before = IR::DumpProgramText(p.program).ir_program;
    Optimization::SsaRewritePass(p.program);
    EXPECT_EQ(IR::DumpProgramText(p.program).ir_program, before);
}

// A rewrite that does not end within the limit leaves its thread behind and fails.
bool RewriteEnds(IR::Program& program) {
    // Shared ownership keeps the promise alive for a thread that outlasts this function. A future
    // obtained from a promise does not block when destroyed, whereas one from std::async would
    // wait for the endless rewrite.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ended = done->get_future();
    std::thread([&program, done] {
        Optimization::SsaRewritePass(program);
        done->set_value();
    }).detach();
    return ended.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}

struct CycleCase {
    const char* name;
    size_t blocks;
    // Only a view of the pairs; the arrays behind it live as long as the case table that is
    // brace-initialised with them.
    std::initializer_list<std::pair<size_t, size_t>> edges;
    size_t read_block; // a reachable block that reads s0
};

// Following single predecessors in search of a write never ends on a closed ring. In the second
// case, merge 2 asks block 3, whose only predecessor is 1, whose only predecessor is 3 again.
TEST(SsaRewrite, EndsOnCyclesOfSinglePredecessorBlocks) {
    const CycleCase kCases[] = {
        // The entry is its own only predecessor.
        {"entry loops to itself", 2, {{0, 0}, {0, 1}}, 1},
        // 1 <-> 3 is reached from nowhere and feeds the merge 2.
        {"unreachable cycle feeds a merge", 4, {{0, 2}, {1, 3}, {3, 1}, {3, 2}}, 2},
        // A self-loop whose only entry was removed, feeding the exit.
        {"unreachable self-loop feeds a merge", 3, {{0, 2}, {1, 1}, {1, 2}}, 2},
    };
    for (const CycleCase& c : kCases) {
        BuiltProgram p(c.blocks, c.edges);
        auto e0 = p.At(0);
        e0.SetScalarReg(kS1, e0.Imm32(3u));
        auto reader = p.At(c.read_block);
        const Value sink = Sink(reader, 0, reader.GetScalarReg(kS0));
        Sink(reader, 1, reader.GetScalarReg(kS1));
        p.Finish();
        ASSERT_TRUE(RewriteEnds(p.program)) << c.name;
        // No block writes s0, so the read must end at an instruction and cannot become a constant.
        ASSERT_NE(SinkArg(sink), nullptr) << c.name;
        // Looks only at reachable blocks. CheckSsaInvariants is not used because it reports
        // unreachable blocks in the block list as faults, and two of these cases contain such
        // cycles on purpose.
        for (const IR::Block* block : p.program.post_order_blocks) {
            for (const IR::Inst& inst : block->Instructions()) {
                EXPECT_FALSE(IsRegisterRead(inst.GetOpcode())) << c.name;
            }
        }
    }
}

TEST(SsaRewrite, TranslatedScalarShadersWithLoops) {
    for (const std::string& name : TranslatedCorpus()) {
        const std::vector<uint32_t> code = ReadCorpus(name);
        RegisterProgram r{code};
        Optimization::SsaRewritePass(r.program);
        // Calls the checker directly instead of ExpectSound so that each fault carries the name of
        // its shader.
        for (const std::string& fault : CheckSsaInvariants(r.program, true)) {
            ADD_FAILURE() << name << ": " << fault;
        }
        // SGPR2 and SGPR3 are read before anything writes them: undefined at the entry.
        if (name == "scalar_loop") {
            EXPECT_EQ(CountOpcode(r.program, Opcode::Phi), 2u) << "s4 and s5 in the header";
            EXPECT_EQ(CountOpcode(r.program, Opcode::UndefU32), 1u) << "s2";
        }
        // Two phis in each header and one after the skip merge make five; a higher count would
        // mean that a trivial phi was left behind.
        if (name == "scalar_nested_loop") {
            // Outer header: s4, s6; inner header: s5, s6; after the skip merge: s6.
            EXPECT_EQ(CountOpcode(r.program, Opcode::Phi), 5u);
            EXPECT_EQ(CountOpcode(r.program, Opcode::UndefU32), 2u) << "s2 and s3";
        }
    }
}

} // namespace
} // namespace Shader::Test
