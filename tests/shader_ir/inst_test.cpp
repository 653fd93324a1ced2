/*
 * Checks that IR instructions keep their use records in step with their arguments. An argument
 * that refers to an instruction leaves a record on it, a pair of user and argument position, and
 * the tests change arguments by setting, replacing, copying, invalidating, clearing and switching
 * opcode, then compare the records left behind. The fixture supplies one block and small builders
 * for it. Misuse is checked with exit tests, whose statement runs in a child process, so the IR in
 * the test itself stays as it was. The last test walks the whole opcode range for side effects.
 */
#include <gtest/gtest.h>
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "test_util.h"

namespace Shader::IR {
namespace {

using Test::kStopExitCode;

class IrInst : public Test::IrFixture {
protected:
    // Default home of the instructions the helpers build. A test needing distinct phi predecessors
    // makes further blocks with NewBlock.
    Block* block = NewBlock();

    // Goes through the emitter's U32 views, so both operands must be U32 values; an empty Value
    // has to be appended by hand, as AllArgsImmediates does. Tests also rely on two immediates
    // still yielding a real instruction.
    Inst* Add(Value a, Value b) {
        return IREmitter{*block}.IAdd(U32{a}, U32{b}).InstPtr();
    }
    // An instruction with a U32 result and no operands, so it can be referenced without adding
    // records of its own to anything else.
    Inst* Const() {
        return &*block->AppendNewInst(Opcode::UndefU32);
    }
    // Inserting before end() places the phi last in the block. The result type travels as the
    // instruction's flags, because the opcode table lists only Opaque for Phi.
    Inst* Phi(Type type = Type::U32) {
        return &*block->PrependNewInst(block->end(), Opcode::Phi, {}, static_cast<uint32_t>(type));
    }
    // Copies the records into a vector so that a comparison covers count, positions and order at
    // once.
    static std::vector<Use> UsesOf(const Inst* inst) {
        return {inst->Uses().begin(), inst->Uses().end()};
    }
};

TEST_F(IrInst, SetArgMovesUseRecords) {
    Inst* x = Const();
    Inst* y = Const();
    // Starting from two immediates means the records seen below come from SetArg alone.
    Inst* user = Add(Value{1u}, Value{2u});

    user->SetArg(0, Value{x});
    EXPECT_EQ(UsesOf(x), (std::vector<Use>{{user, 0}}));
    // Overwriting must take the old record off x before or while adding the one on y; a record
    // left on x would name an argument that no longer refers to it.
    user->SetArg(0, Value{y});
    EXPECT_EQ(x->UseCount(), 0u);
    EXPECT_EQ(UsesOf(y), (std::vector<Use>{{user, 0}}));
    user->SetArg(0, Value{7u});
    EXPECT_EQ(y->UseCount(), 0u);

    // Both arguments on one instruction: two records, removed one at a time.
    user->SetArg(0, Value{x});
    user->SetArg(1, Value{x});
    EXPECT_EQ(UsesOf(x), (std::vector<Use>{{user, 0}, {user, 1}}));
    user->SetArg(0, Value{3u});
    EXPECT_EQ(UsesOf(x), (std::vector<Use>{{user, 1}}));

    // A reference without an instruction records nothing.
    user->SetArg(1, Value{static_cast<Inst*>(nullptr)});
    EXPECT_EQ(x->UseCount(), 0u);

    // IAdd32 takes two arguments, so index 2 is the first one out of range.
    EXPECT_EXIT(user->SetArg(2, Value{1u}), ::testing::ExitedWithCode(kStopExitCode),
                "Unreachable code!\nOut of bounds argument index 2 in opcode IAdd32");
}

TEST_F(IrInst, ReplaceUsesWithRedirectsEveryUse) {
    Inst* x = Const();
    Inst* y = Const();
    // Using x in both positions gives two records for one user; with the one from the next
    // instruction, x has three.
    Inst* first = Add(Value{x}, Value{x});
    Inst* second = Add(Value{1u}, Value{x});
    // The replacement must not use x itself: its own argument would then be redirected to its own
    // result.
    Inst* source = Add(Value{y}, Value{2u});
    ASSERT_EQ(x->UseCount(), 3u);

    x->ReplaceUsesWith(Value{source});
    EXPECT_EQ(first->Arg(0), Value{source});
    EXPECT_EQ(first->Arg(1), Value{source});
    EXPECT_EQ(second->Arg(1), Value{source});
    // The records arrive in the order x held them, with the positions unchanged.
    EXPECT_EQ(UsesOf(source), (std::vector<Use>{{first, 0}, {first, 1}, {second, 1}}));
    // The replaced instruction is turned into Void with no arguments, not unlinked, so pointers to
    // it and iteration over the block stay valid.
    EXPECT_EQ(x->GetOpcode(), Opcode::Void);
    EXPECT_EQ(x->UseCount(), 0u);
    EXPECT_EQ(x->NumArgs(), 0u);
    // Still linked in its block.
    EXPECT_EQ(x->GetParent(), block);

    // Redirecting to an immediate drops the records entirely.
    source->ReplaceUsesWith(Value{9u});
    EXPECT_EQ(first->Arg(0), Value{9u});
    EXPECT_EQ(source->GetOpcode(), Opcode::Void);
    // Invalidating source also releases its own argument, which was the only use of y.
    EXPECT_EQ(y->UseCount(), 0u);

    // Redirecting a result to itself would never run out of uses: refused.
    Inst* z = Const();
    Add(Value{z}, Value{1u});
    EXPECT_EXIT(z->ReplaceUsesWith(Value{z}), ::testing::ExitedWithCode(kStopExitCode),
                "Assertion Failed!");
}

TEST_F(IrInst, CopyRecordsItsOwnUses) {
    Inst* x = Const();
    Inst* base = Add(Value{x}, Value{x});
    // Tag, definition and the use added below are set on base so that the copy's empty values
    // prove they were not carried over.
    base->SetRegTag(RegTag::Scalar(ScalarReg{4}));
    base->SetDefinition(12);
    Add(Value{base}, Value{1u});

    Inst* copy = &*block->PrependInstCopy(block->end(), *base);
    EXPECT_EQ(copy->GetOpcode(), Opcode::IAdd32);
    // The copy holds the same arguments under its own name: two records from base plus two from
    // copy.
    EXPECT_EQ(UsesOf(x), (std::vector<Use>{{base, 0}, {base, 1}, {copy, 0}, {copy, 1}}));
    EXPECT_EQ(copy->UseCount(), 0u);
    EXPECT_TRUE(copy->GetRegTag().IsNone());
    EXPECT_EQ(copy->Definition(), 0u);
    EXPECT_EQ(copy->GetParent(), block);

    // A copy built outside a block has no parent, and asking for one stops the program.
    Inst loose{*base};
    EXPECT_FALSE(loose.HasParent());
    EXPECT_EXIT((void)loose.GetParent(), ::testing::ExitedWithCode(kStopExitCode),
                "Assertion Failed!");
    // Once loose lets go of its arguments, x must be back to the four records of base and copy;
    // this happens while the stack object still exists.
    loose.ClearArgs();
    EXPECT_EQ(x->UseCount(), 4u);

    Inst* phi = Phi();
    EXPECT_EXIT(Inst{*phi}, ::testing::ExitedWithCode(kStopExitCode),
                "Assertion Failed!\nCopying phi node");
}

// Phi and GetVirtualRegister have no fixed result type in the opcode table, so it must come from
// the instruction: the phi's flags or the type within the virtual register operand. UndefU32 takes
// the table's type directly.
TEST_F(IrInst, ResultTypes) {
    EXPECT_EQ(Phi(Type::U32)->Type(), Type::U32);
    EXPECT_EQ(Phi(Type::U1)->Type(), Type::U1);
    Inst* get_vreg = IREmitter{*block}.GetVirtualRegister(VirtualReg{5, Type::F32}).InstPtr();
    EXPECT_EQ(get_vreg->Type(), Type::F32);
    EXPECT_EQ(Value{get_vreg}.Type(), Type::F32);
    EXPECT_EQ(Const()->Type(), Type::U32);
}

TEST_F(IrInst, PhiOperandsGrowOutOfInlineRoom) {
    Block* preds[3] = {NewBlock(), NewBlock(), NewBlock()};
    Inst* values[3] = {Const(), Const(), Const()};
    Inst* phi = Phi();
    // Each call appends at the next position, so operand 2 must pair preds[2] with values[2] and
    // be recorded as position 2 even after the storage has grown.
    for (int index = 0; index < 3; ++index) {
        phi->AddPhiOperand(preds[index], Value{values[index]});
    }
    ASSERT_EQ(phi->NumArgs(), 3u);
    EXPECT_EQ(phi->PhiBlock(2), preds[2]);
    EXPECT_EQ(phi->Arg(2), Value{values[2]});
    EXPECT_EQ(UsesOf(values[2]), (std::vector<Use>{{phi, 2}}));

    // SetArg keeps the predecessor.
    phi->SetArg(1, Value{4u});
    EXPECT_EQ(values[1]->UseCount(), 0u);
    EXPECT_EQ(phi->PhiBlock(1), preds[1]);

    // With three operands the valid indices are 0 to 2. The checks after it cover PhiBlock on a
    // non-phi and the immediates query, which phis refuse.
    EXPECT_EXIT((void)phi->PhiBlock(3), ::testing::ExitedWithCode(kStopExitCode),
                "Out of bounds argument index 3 in phi instruction");
    EXPECT_EXIT((void)values[0]->PhiBlock(0), ::testing::ExitedWithCode(kStopExitCode),
                "Unreachable code!\nUndefU32 is not a Phi instruction");
    EXPECT_EXIT((void)phi->AreAllArgsImmediates(), ::testing::ExitedWithCode(kStopExitCode),
                "Testing for all arguments are immediates on phi instruction");
}

TEST_F(IrInst, InvalidateAndClearDropRecords) {
    Inst* x = Const();
    Inst* y = Const();
    Inst* phi = Phi();
    phi->AddPhiOperand(NewBlock(), Value{x});
    phi->AddPhiOperand(NewBlock(), Value{y});
    phi->Invalidate();
    EXPECT_EQ(x->UseCount(), 0u);
    EXPECT_EQ(y->UseCount(), 0u);
    EXPECT_EQ(phi->GetOpcode(), Opcode::Void);
    EXPECT_EQ(phi->NumArgs(), 0u);

    // Both counts are back at zero here, so x and y can be reused and any leftover record would
    // show.
    Inst* user = Add(Value{x}, Value{y});
    user->ClearArgs();
    EXPECT_EQ(x->UseCount(), 0u);
    EXPECT_EQ(y->UseCount(), 0u);
    // Unlike Invalidate, ClearArgs keeps the opcode. The emptied arguments count as immediates,
    // since they refer to no instruction.
    EXPECT_TRUE(user->Arg(0).IsEmpty());
    EXPECT_TRUE(user->AreAllArgsImmediates());
    EXPECT_EQ(user->GetOpcode(), Opcode::IAdd32);

    // A phi cleared in place keeps being a phi with no operands.
    Inst* other_phi = Phi();
    other_phi->AddPhiOperand(NewBlock(), Value{x});
    other_phi->ClearArgs();
    EXPECT_EQ(other_phi->NumArgs(), 0u);
    EXPECT_EQ(x->UseCount(), 0u);
    // Numbering restarts: the first operand added after clearing is recorded at position 0.
    other_phi->AddPhiOperand(NewBlock(), Value{y});
    EXPECT_EQ(UsesOf(y), (std::vector<Use>{{other_phi, 0}}));
}

TEST_F(IrInst, ReplaceOpcode) {
    Inst* x = Const();
    Inst* y = Const();
    // Leaving Phi must not leave records that point at dropped operands.
    Inst* phi = Phi();
    phi->AddPhiOperand(NewBlock(), Value{x});
    phi->AddPhiOperand(NewBlock(), Value{y});
    // x appears at positions 0 and 2 with y between them, so both of its records have to go, not
    // just the first found.
    phi->AddPhiOperand(NewBlock(), Value{x});
    phi->ReplaceOpcode(Opcode::UndefU32);
    EXPECT_EQ(x->UseCount(), 0u);
    EXPECT_EQ(y->UseCount(), 0u);
    EXPECT_EQ(phi->NumArgs(), 0u);
    // Position 0 must read as empty rather than show remains of the phi's operand storage.
    EXPECT_TRUE(phi->Arg(0).IsEmpty());

    // Other opcodes keep their arguments and records.
    Inst* add = Add(Value{x}, Value{1u});
    add->ReplaceOpcode(Opcode::ISub32);
    EXPECT_EQ(add->GetOpcode(), Opcode::ISub32);
    EXPECT_EQ(add->Arg(0), Value{x});
    EXPECT_EQ(UsesOf(x), (std::vector<Use>{{add, 0}}));

    // Only leaving Phi is allowed; an ordinary instruction cannot become one.
    EXPECT_EXIT(add->ReplaceOpcode(Opcode::Phi), ::testing::ExitedWithCode(kStopExitCode),
                "Unreachable code!\nCannot transition into Phi");
}

TEST_F(IrInst, AllArgsImmediates) {
    Inst* x = Const();
    struct Case {
        Value a, b;
        bool immediates;
    };
    // One reference in either position is enough to make the answer false, while an empty operand
    // does not.
    const Case cases[] = {
        {Value{1u}, Value{2u}, true},
        {Value{1u}, Value{}, true},
        {Value{x}, Value{2u}, false},
        {Value{1u}, Value{x}, false},
    };
    for (const Case& c : cases) {
        // By hand: an empty operand never passes the emitter's typed views.
        Inst* add = &*block->AppendNewInst(Opcode::IAdd32, {c.a, c.b});
        EXPECT_EQ(add->AreAllArgsImmediates(), c.immediates);
    }
}

TEST(IrInstSideEffects, ExactSet) {
    const std::set<Opcode> singles{
        Opcode::ConditionRef,   Opcode::Prologue,
        Opcode::Epilogue,       Opcode::Discard,
        Opcode::DiscardCond,    Opcode::DebugPrint,
        Opcode::Barrier,        Opcode::WorkgroupMemoryBarrier,
        Opcode::DeviceMemoryBarrier, Opcode::SubgroupBarrier,
        Opcode::EmitVertex,     Opcode::EmitPrimitive,
        Opcode::WriteSharedU16, Opcode::WriteSharedU32,
        Opcode::WriteSharedU64, Opcode::SetAttribute,
        Opcode::SetPatch,       Opcode::SetTcsGenericAttribute,
        Opcode::ImageWrite,
    };
    // Inclusive at both ends and dependent on enum order: an opcode inserted between two endpoints
    // joins that group unnoticed, which the total below then reveals.
    const auto in_range = [](uint32_t op, Opcode first, Opcode last) {
        return op >= static_cast<uint32_t>(first) && op <= static_cast<uint32_t>(last);
    };
    size_t count = 0;
    for (uint32_t index = 0; index < kNumOpcodes; ++index) {
        const Opcode op = static_cast<Opcode>(index);
        const bool expected = singles.contains(op) ||
                              in_range(index, Opcode::SharedAtomicIAdd32, Opcode::SharedAtomicCmpSwap64) ||
                              in_range(index, Opcode::StoreBufferU8, Opcode::StoreBufferFormatF32) ||
                              in_range(index, Opcode::BufferAtomicIAdd32, Opcode::BufferAtomicFCmpSwap32) ||
                              in_range(index, Opcode::ImageAtomicIAdd32, Opcode::ImageAtomicCmpSwap32);
        // Built from the opcode alone, without block or arguments, so the answer can depend only
        // on the opcode.
        Inst inst{op};
        EXPECT_EQ(inst.MayHaveSideEffects(), expected) << NameOf(op);
        count += expected ? 1 : 0;
    }
    // 19 singles, 24 shared atomics, 12 stores, 21 buffer atomics, 14 image atomics.
    EXPECT_EQ(count, 90u);
    EXPECT_FALSE(Inst{Opcode::SetScalarRegister}.MayHaveSideEffects());
    EXPECT_FALSE(Inst{Opcode::DataAppend}.MayHaveSideEffects());
}

} // namespace
} // namespace Shader::IR
