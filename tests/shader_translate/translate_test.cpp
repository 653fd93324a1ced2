// The per-block loop of the translator: program counter, end condition, missing opcodes in
// the middle of a block, the fetch-shader call and the category dispatch.
#include "shader_recompiler/frontend/fetch_shader.h"
#include "translate_fixture.h"

namespace Shader::Test {
namespace {

using Op = GcnOpcode;
using TranslateBlock = TranslatorFixture;

TEST_F(TranslateBlock, EmptyInstructionListLeavesTheBlockAlone) {
    // A condition is asked for, yet with no instructions the call must return without emitting the
    // read of SCC or setting the block's condition.
    t->Translate(block, 0x10, IR::Condition::Scc1, {});
    EXPECT_TRUE(block->empty());
    EXPECT_TRUE(block->Cond().IsEmpty());
}

TEST_F(TranslateBlock, ProgramCounterIsTheEndOfEachInstruction) {
    const GcnInstruction insts[] = {
        Make(Op::S_MOV_B32, {S(0)}, {Lit(9)}, 0, 8),
        Make(Op::S_GETPC_B64, {S(4)}, {}),
    };
    // The block starts at 0x20 and the first instruction is 8 bytes long, so GETPC sits at 0x28
    // and returns the address after itself, 0x2C = 44. Using the instruction's start, or a fixed
    // length of 4, would give another number.
    t->Translate(block, 0x20, IR::Condition::True, insts);
    EXPECT_EQ(Text(), "SetScalarRegister SGPR0, #9; %0 = GetPcLo #44; "
                      "SetScalarRegister SGPR4, %0; SetScalarRegister SGPR5, #0");
    EXPECT_TRUE(block->Cond().IsEmpty()) << "True needs no condition value";
}

TEST_F(TranslateBlock, EndConditionIsReferencedAtTheEnd) {
    const struct {
        IR::Condition condition;
        const char* ir;
    } cases[] = {
        {IR::Condition::Scc0, "SetM0 #1; %0 = GetScc; %1 = LogicalNot %0; %2 = ConditionRef %1"},
        {IR::Condition::Scc1, "SetM0 #1; %0 = GetScc; %1 = ConditionRef %0"},
        {IR::Condition::Vccnz, "SetM0 #1; %0 = GetVccLo; %1 = GetVccHi; "
                              "%2 = CompositeConstructU32x2 %0, %1; %3 = PackUint2x32 %2; "
                              "%4 = InverseBallot %3; %5 = ConditionRef %4"},
        {IR::Condition::Execz, "SetM0 #1; %0 = GetExec; %1 = LogicalNot %0; %2 = ConditionRef %1"},
        {IR::Condition::False, "SetM0 #1"},
    };
    // One instruction is needed, because an empty list leaves before the condition is handled. It
    // writes M0, which none of the conditions reads, so each expected text has the same first
    // part.
    const GcnInstruction inst = Make(Op::S_MOV_B32, {Special(Kind::M0)}, {Int(1)});
    for (const auto& c : cases) {
        Reset();
        t->Translate(block, 0, c.condition, {&inst, 1});
        EXPECT_EQ(Text(), c.ir) << IR::NameOf(c.condition);
        // Of the conditions listed, False is the one that leaves no condition value behind; the
        // others must end in a ConditionRef that the block also holds.
        EXPECT_EQ(block->Cond().IsEmpty(), c.condition == IR::Condition::False);
    }
}

TEST_F(TranslateBlock, MissingOpcodeInTheMiddleIsReportedAndTheRestTranslated) {
    const GcnInstruction insts[] = {
        Make(Op::S_MOV_B32, {S(0)}, {Int(1)}),
        Make(Op::V_DIV_FIXUP_F32, {V(0)}, {S(0), S(0), S(0)}),
        Make(Op::S_MOV_B32, {S(1)}, {Int(2)}),
    };
    t->Translate(block, 0, IR::Condition::True, insts);
    EXPECT_TRUE(info.translation_failed);
    // The moves on both sides of the missing opcode are there and nothing stands between them: the
    // report neither ends the loop nor leaves operand reads in the block.
    EXPECT_EQ(Text(), "SetScalarRegister SGPR0, #1; SetScalarRegister SGPR1, #2");
}

TEST_F(TranslateBlock, FetchShaderCallIsTranslatedInVertexStagesAndStopsElsewhere) {
    const GcnInstruction swap = Make(Op::S_SWAPPC_B64, {S(0)}, {S(2)});
    FetchShaderSnapshot no_attributes;
    no_attributes.info = &info;
    // The parse result is present but lists no attributes, so the call succeeds and has no inputs
    // to load; this is why the block is expected to stay empty.
    no_attributes.parse = ParsedFetchShader{};
    for (const HwStage stage : {HwStage::Vertex, HwStage::Export, HwStage::Local}) {
        // Has to exist before Translate runs, and lasts until the end of this pass of the loop.
        const FetchShaderSnapshotScope scope{no_attributes};
        info.translation_failed = false;
        // Cleared so that the 2 checked below must come from this pass. It is the number of the
        // register pair the call jumps through, S(2).
        info.fetch_shader_register = 0;
        // Set before Reset, which builds the new translator from info.
        info.hw_stage = stage;
        Reset();
        t->Translate(block, 0, IR::Condition::True, {&swap, 1});
        EXPECT_FALSE(info.translation_failed);
        EXPECT_TRUE(info.has_fetch_shader);
        EXPECT_EQ(info.fetch_shader_register, 2u);
        EXPECT_TRUE(block->empty());
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    info.hw_stage = HwStage::Pixel;
    Reset();
    // The statement of a death test runs in a child process, so the exit does not end this test.
    // The threadsafe style starts the test program anew for it instead of continuing from a fork.
    EXPECT_EXIT(t->Translate(block, 0, IR::Condition::True, {&swap, 1}),
                ::testing::ExitedWithCode(23), "Assertion Failed!");
}

TEST_F(TranslateBlock, CategoriesWithoutTranslationYetAreReported) {
    const GcnInstruction insts[] = {
        Make(Op::V_DIV_FIXUP_F32, {V(0)}, {V(1), V(2), V(3)}),
        Make(Op::IMAGE_LOAD_PCK, {V(0)}, {V(1)}),
        Make(Op::DS_ORDERED_COUNT, {V(0)}, {V(1)}),
    };
    for (const GcnInstruction& inst : insts) {
        info.translation_failed = false;
        Reset();
        t->TranslateInstruction(inst);
        EXPECT_TRUE(info.translation_failed) << GetOpcodeName(inst.opcode);
        EXPECT_TRUE(block->empty());
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    GcnInstruction undefined = Make(Op::S_NOP, {}, {});
    // Make filled in the category from the format tables; overwriting it is how the dispatch gets
    // a value that it has no branch for.
    undefined.category = GcnCategory::Undefined;
    EXPECT_EXIT(t->TranslateInstruction(undefined), ::testing::ExitedWithCode(23),
                "Unreachable code!");
}

// The barycentric inputs that a pixel stage finds in its first VGPRs, from the address word.
TEST_F(TranslateBlock, InterpolationTableFollowsTheInputAddressWord) {
    using A = IR::Attribute;
    runtime_info = RuntimeInfo{SwStage::Fragment, HwStage::Pixel};
    // 0x2A has bits 1, 3 and 5 set. Smooth fills two VGPRs, the pull model three and
    // no-perspective two, which makes seven entries; the other nine of the expected array are
    // value-initialised.
    runtime_info.fs_info.input_addr = 0x2A; // smooth, pull model, no-perspective
    // The table belongs to the translator and is filled when that is built, so the changed record
    // takes effect with a new one.
    Reset();
    const A expected[16] = {A::BaryCoordSmooth, A::BaryCoordSmooth, A::BaryCoordPullModel,
                            A::BaryCoordPullModel, A::BaryCoordPullModel, A::BaryCoordNoPersp,
                            A::BaryCoordNoPersp};
    for (size_t i = 0; i < 16; ++i) {
        EXPECT_EQ(t->vgpr_to_interp[i], expected[i]) << i;
    }
    // The address word stays 0x2A, so the stage alone decides that the table is left empty.
    runtime_info.hw_stage = HwStage::Vertex;
    Reset();
    EXPECT_EQ(t->vgpr_to_interp[0], A{}) << "only a pixel stage fills it";
}

} // namespace
} // namespace Shader::Test
