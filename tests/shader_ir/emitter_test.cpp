/*
 * Checks the IR emitter method by method: which opcodes a call inserts, in which order, with what
 * operands, flags and result type. Most tests hand a table of rows to Check, which runs each call
 * in a block of its own and compares what appeared there. What a table cannot see, such as two
 * swapped operands of the same type, the bits of the flags word or the value of an immediate, is
 * checked after it on the fixture's own emitter and block. Tests about insertion position,
 * immediates and debug printing use that emitter and block alone.
 */
#include <functional>
#include <iterator>
#include <gtest/gtest.h>
#include "emitter_fixture.h"

namespace Shader::IR {
namespace {

using Test::kStopExitCode;

// The fixture supplies the emitter ir, the block it appends to, and ready operands such as u32,
// f32x4 and handle. Those operands are not in that block, which is why a test can count
// instructions there from zero. u32 and u32b give a call two U32 operands that can be told apart.
class IrEmitter : public Test::EmitterFixture {
protected:
    // One method call: the opcodes it must insert, in order, and the type of
    // what it returns (Void for nothing).
    struct Row {
        // Source text of the call, made by the table macros. It serves only to name the row in a
        // failure message.
        const char* call;
        // Makes the call on the emitter it is given. A call that returns nothing yields an empty
        // Value, whose type reads as Void and so matches the result column.
        std::function<Value(IREmitter&)> emit;
        // The complete list, not a subset: one extra or missing instruction fails the row. Empty
        // means the call must insert nothing, as when it returns its operand or an immediate.
        std::vector<Opcode> ops;
        Type result;
    };

    // Turns opcodes into names so that a mismatch prints readable lists instead of numbers. The
    // vector holds views, not copies, so the text behind NameOf has to outlive it.
    static std::vector<std::string_view> Names(const std::vector<Opcode>& ops) {
        std::vector<std::string_view> names;
        for (const Opcode op : ops) {
            names.push_back(NameOf(op));
        }
        return names;
    }

    // Runs each row into an empty block. Besides the sequence and the result
    // type, every operand of every new instruction must fit the opcode's
    // signature (catches swapped operands; empty ones stand for absent
    // optional operands) and a result must be the last
    // instruction's.
    void Check(const std::vector<Row>& rows) {
        for (const Row& row : rows) {
            // Adds the call's text to any failure reported in this iteration. The trace ends with
            // the loop body, so it never sticks to the next row.
            SCOPED_TRACE(row.call);
            // A new block per row keeps the sequence of one call apart from that of the others,
            // and leaves the fixture's block free for the checks that follow a table.
            Block* target = NewBlock();
            IREmitter emitter{*target};
            const Value result = row.emit(emitter);
            std::vector<std::string_view> ops;
            for (const Inst& inst : *target) {
                ops.push_back(NameOf(inst.GetOpcode()));
                for (size_t arg = 0; arg < inst.NumArgs(); ++arg) {
                    if (inst.Arg(arg).IsEmpty()) {
                        continue; // an absent optional operand
                    }
                    // Compatible, not equal, because one operand slot can take several types: a
                    // DebugPrint slot holds a U32 in one row and the result of a Void instruction
                    // in another. Two swapped operands of the same type pass here, so tests check
                    // those separately.
                    EXPECT_TRUE(
                        AreTypesCompatible(inst.Arg(arg).Type(), ArgTypeOf(inst.GetOpcode(), arg)))
                        << NameOf(inst.GetOpcode()) << " operand " << arg << " is "
                        << NameOf(inst.Arg(arg).Type());
                }
            }
            // Compares order and count together, as whole lists.
            EXPECT_EQ(ops, Names(row.ops));
            EXPECT_EQ(NameOf(result.Type()), NameOf(row.result));
            // Rows that return nothing, or that insert nothing, have no last instruction to
            // compare with. For the others this proves that a multi-step call hands back its final
            // step: Scc0 must return the LogicalNot, not the GetScc under it.
            if (row.result != Type::Void && !row.ops.empty()) {
                EXPECT_EQ(result.InstPtr(), &target->back());
            }
        }
    }
};

// clang-format off
#define ROW(expr, result, ...) \
    Row{#expr, [&](IREmitter& e) { return Value{e.expr}; }, {__VA_ARGS__}, Type::result}
// Like ROW, but drops whatever the call returns, so a method with a result belongs in ROW or the
// result goes unchecked. Both macros capture by reference, which holds because the rows run inside
// the test body that owns the locals. Inside a row only immediates may come from ir: an
// instruction made through it would land in the fixture's block and be missing from the row's
// list.
#define VOID_ROW(expr, ...) \
    Row{#expr, [&](IREmitter& e) { e.expr; return Value{}; }, {__VA_ARGS__}, Type::Void}
// clang-format on

TEST_F(IrEmitter, AppendsInCallOrderAtTheEnd) {
    const U32 a = ir.IAdd(u32, ir.Imm32(1u));
    // Uses the first result as an operand, so the check below also proves that the returned value
    // refers to the inserted instruction.
    const U32 b = ir.IMul(a, u32b);
    EXPECT_EQ(Emitted(), (std::vector<Opcode>{Opcode::IAdd32, Opcode::IMul32}));
    EXPECT_EQ(b.InstPtr()->Arg(0), Value{a});
    EXPECT_EQ(block->NumInstructions(), 2u);
    EXPECT_EQ(ir.GetBlock(), block);
}

// The insertion point stays in front of the chosen instruction and does not move before what was
// just inserted. Successive calls therefore come out in call order: the xor, then the not, then
// the Epilogue that was there first. Without that rule the two would be reversed.
TEST_F(IrEmitter, InsertsBeforeAnInstructionInCallOrder) {
    const U32 first = ir.IAdd(u32, u32b);
    ir.Epilogue();
    // Placed at the Epilogue through the instruction itself, as a pass does.
    IREmitter at{block->back()};
    // Only the instruction was passed in, so the emitter had to find the block through it.
    EXPECT_EQ(at.GetBlock(), block);
    const U32 x = at.BitwiseXor(first, u32);
    // A copy keeps the block and the position.
    IREmitter copy = at;
    // The copy goes on after the xor made through the emitter it was copied from, and still before
    // the Epilogue.
    copy.BitwiseNot(x);
    EXPECT_EQ(Emitted(), (std::vector<Opcode>{Opcode::IAdd32, Opcode::BitwiseXor32,
                                              Opcode::BitwiseNot32, Opcode::Epilogue}));
    // At the first instruction: prepends.
    IREmitter front{*block, block->begin()};
    front.Prologue();
    EXPECT_EQ(block->front().GetOpcode(), Opcode::Prologue);
    // An instruction has to name its block however it was inserted: appended, placed in the middle
    // or put at the front. An emitter built from an instruction alone depends on it.
    for (const Inst& inst : *block) {
        EXPECT_EQ(inst.GetParent(), block);
    }
}

// Immediates are plain values, so making one must leave the block as it was. The other tests rely
// on this when they pass ir.Imm32 into a row that runs on a different emitter.
TEST_F(IrEmitter, ImmediatesCreateNothing) {
    struct Case {
        Value made;
        Value expected;
    };
    // Signed inputs are stored as the unsigned word with the same bits: -1 becomes 0xffffffff, and
    // int64 -2 becomes ~1, which is 0xfffffffffffffffe. A float keeps its own type, so 1.5f stays
    // an F32 and is not converted to an integer.
    const Case cases[] = {
        {ir.Imm1(true), Value{true}},
        {ir.Imm8(uint8_t{0xab}), Value{uint8_t{0xab}}},
        {ir.Imm16(uint16_t{0xbeef}), Value{uint16_t{0xbeef}}},
        {ir.Imm32(0xdeadbeefu), Value{0xdeadbeefu}},
        {ir.Imm32(-1), Value{0xffffffffu}},
        {ir.Imm32(1.5f), Value{1.5f}},
        {ir.Imm64(uint64_t{1} << 40), Value{uint64_t{1} << 40}},
        {ir.Imm64(int64_t{-2}), Value{~uint64_t{1}}},
        {ir.Imm64(-2.0), Value{-2.0}},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(c.made.IsImmediate());
        // The type is checked apart from the value, so a failure shows which of the two went
        // wrong.
        EXPECT_EQ(c.made.Type(), c.expected.Type());
        EXPECT_EQ(c.made, c.expected) << NameOf(c.expected.Type());
    }
    // Still empty after all nine constructors above.
    EXPECT_TRUE(block->empty());
}

TEST_F(IrEmitter, SelectionCastsControlAndRegisters) {
    using enum Opcode;
    // Some methods have no opcode of their own. BoolToU32 is a SelectU32. Register reads and
    // writes always move U32 bits, so an F32 read is the raw read followed by a cast, while an F32
    // write casts first and stores second. A virtual register carries its type with it, so reading
    // one made with Type::F64 yields an F64 from the same opcode.
    Check({
        ROW(Select(u1, u1, ir.Imm1(false)), U1, SelectU1),
        ROW(Select(u1, u32, u32b), U32, SelectU32),
        ROW(Select(u1, f32, ir.Imm32(2.0f)), F32, SelectF32),
        ROW(Select(u1, u64, u64), U64, SelectU64),
        ROW(BoolToU32(u1), U32, SelectU32),
        ROW(BitCastU32F32(f32), U32, BitCastU32F32),
        ROW(BitCastF32U32(u32), F32, BitCastF32U32),
        ROW(BitCastU16F16(f16), U16, BitCastU16F16),
        ROW(BitCastF16U16(u16), F16, BitCastF16U16),
        ROW(LogicalNot(u1), U1, LogicalNot),
        ROW(InverseBallot(u64), U1, InverseBallot),
        ROW(PackUint2x32(u32x2), U64, PackUint2x32),
        ROW(ConditionRef(u1), U1, ConditionRef),
        VOID_ROW(Prologue(), Prologue),
        VOID_ROW(Epilogue(), Epilogue),
        VOID_ROW(Discard(), Discard),
        VOID_ROW(DiscardCond(u1), DiscardCond),
        VOID_ROW(Barrier(), Barrier),
        VOID_ROW(WorkgroupMemoryBarrier(), WorkgroupMemoryBarrier),
        VOID_ROW(DeviceMemoryBarrier(), DeviceMemoryBarrier),
        VOID_ROW(SubgroupBarrier(), SubgroupBarrier),
        ROW(GetUserData(ScalarReg{103}), U32, GetUserData),
        ROW(GetScalarReg(ScalarReg{103}), U32, GetScalarRegister),
        ROW(GetScalarReg<F32>(ScalarReg{0}), F32, GetScalarRegister, BitCastF32U32),
        ROW(GetVectorReg(VectorReg{255}), U32, GetVectorRegister),
        ROW(GetVectorReg<F32>(VectorReg{7}), F32, GetVectorRegister, BitCastF32U32),
        VOID_ROW(SetScalarReg(ScalarReg{103}, u32), SetScalarRegister),
        VOID_ROW(SetScalarReg(ScalarReg{1}, f32), BitCastU32F32, SetScalarRegister),
        VOID_ROW(SetVectorReg(VectorReg{255}, u32), SetVectorRegister),
        VOID_ROW(SetVectorReg(VectorReg{1}, f32), BitCastU32F32, SetVectorRegister),
        ROW(GetVirtualRegister(VirtualReg(3, Type::F64)), F64, GetVirtualRegister),
        VOID_ROW(SetVirtualRegister(VirtualReg(3, Type::U32), u32), SetVirtualRegister),
        ROW(GetGotoVariable(5), U1, GetGotoVariable),
        VOID_ROW(SetGotoVariable(5, u1), SetGotoVariable),
        ROW(GetScc(), U1, GetScc),
        ROW(GetExec(), U1, GetExec),
        ROW(GetVccLo(), U32, GetVccLo),
        ROW(GetVccHi(), U32, GetVccHi),
        ROW(GetM0(), U32, GetM0),
        VOID_ROW(SetScc(u1), SetScc),
        VOID_ROW(SetExec(u1), SetExec),
        VOID_ROW(SetVccLo(u32), SetVccLo),
        VOID_ROW(SetVccHi(u32), SetVccHi),
        VOID_ROW(SetM0(u32), SetM0),
        ROW(GetPcLo(u32), U32, GetPcLo),
    });
}

// The table proves that a cast and a write are inserted. This test proves that they are connected:
// the write must store the result of the cast, not the F32 itself.
TEST_F(IrEmitter, FloatRegisterWritesStoreTheBits) {
    ir.SetScalarReg(ScalarReg{3}, f32);
    const Inst& set = block->back();
    // Stops the test here on a mismatch, since the operand checks below make sense only for a
    // register write.
    ASSERT_EQ(set.GetOpcode(), Opcode::SetScalarRegister);
    EXPECT_EQ(set.Arg(0), Value{ScalarReg{3}});
    const Inst* cast = set.Arg(1).InstPtr();
    // The cast must be the block's first instruction, ahead of the write that uses it. The
    // assertion also stops the test before the pointer is followed if it is anything else.
    ASSERT_EQ(cast, &block->front());
    EXPECT_EQ(cast->GetOpcode(), Opcode::BitCastU32F32);
    EXPECT_EQ(cast->Arg(0), Value{f32});
    // A U32 goes in unchanged.
    ir.SetVectorReg(VectorReg{4}, u32);
    EXPECT_EQ(block->back().Arg(1), Value{u32});
}

TEST_F(IrEmitter, BranchConditions) {
    using enum Opcode;
    // The constant conditions insert nothing. Each zero form is its nonzero form plus a final
    // LogicalNot, so Execz is GetExec and then LogicalNot. The VCC forms first join two 32-bit
    // halves into one U64, because InverseBallot takes the whole mask and gives back a U1.
    Check({
        ROW(Condition(IR::Condition::False), U1),
        ROW(Condition(IR::Condition::True), U1),
        ROW(Condition(IR::Condition::Scc1), U1, GetScc),
        ROW(Condition(IR::Condition::Scc0), U1, GetScc, LogicalNot),
        ROW(Condition(IR::Condition::Execnz), U1, GetExec),
        ROW(Condition(IR::Condition::Execz), U1, GetExec, LogicalNot),
        ROW(Condition(IR::Condition::Vccnz), U1, GetVccLo, GetVccHi, CompositeConstructU32x2,
            PackUint2x32, InverseBallot),
        ROW(Condition(IR::Condition::Vccz), U1, GetVccLo, GetVccHi, CompositeConstructU32x2,
            PackUint2x32, InverseBallot, LogicalNot),
    });
    // The table sees only a U1 with no instructions for both constants, so it would not notice if
    // they were exchanged. The values are compared here for that reason.
    EXPECT_EQ(ir.Condition(IR::Condition::True), Value{true});
    EXPECT_EQ(ir.Condition(IR::Condition::False), Value{false});

    // The VCC halves go into the pair low first.
    const U1 vcc = ir.Condition(IR::Condition::Vccnz);
    // Walks back from the result: InverseBallot takes the pack, the pack takes the pair, and the
    // pair takes the two reads. Both halves are U32, so neither the type check nor the opcode list
    // would catch a pair built high half first.
    const Inst* pack = vcc.InstPtr()->Arg(0).InstPtr();
    const Inst* pair = pack->Arg(0).InstPtr();
    EXPECT_EQ(pair->Arg(0).InstPtr()->GetOpcode(), Opcode::GetVccLo);
    EXPECT_EQ(pair->Arg(1).InstPtr()->GetOpcode(), Opcode::GetVccHi);
}

TEST_F(IrEmitter, AttributesPatchesAndLanes) {
    using enum Opcode;
    // DataAppend and DataConsume take one argument but insert two instructions, because each reads
    // the exec mask first.
    Check({
        ROW(GetAttribute(Attribute::Param0, 3, 2), F32, GetAttribute),
        ROW(GetAttributeU1(Attribute::IsFrontFace), U1, GetAttributeU1),
        ROW(GetAttributeU32(Attribute::VertexId, 1), U32, GetAttributeU32),
        VOID_ROW(SetAttribute(Attribute::RenderTarget0, f32, 3), SetAttribute),
        ROW(GetTessGenericAttribute(u32, u32, u32), F32, GetTessGenericAttribute),
        VOID_ROW(SetTcsGenericAttribute(f32, u32, u32), SetTcsGenericAttribute),
        ROW(ReadTcsGenericOuputAttribute(u32, u32, u32), F32, ReadTcsGenericOuputAttribute),
        ROW(GetPatch(Patch::TessellationLodLeft), F32, GetPatch),
        VOID_ROW(SetPatch(PatchComponent(2), f32), SetPatch),
        ROW(DataAppend(u32), U32, GetExec, DataAppend),
        ROW(DataConsume(u32), U32, GetExec, DataConsume),
        ROW(LaneId(), U32, LaneId),
        ROW(WarpId(), U32, WarpId),
        ROW(QuadBroadcast(u32, u32b), U32, QuadBroadcast),
        ROW(Shuffle(u32, u32b), U32, Shuffle),
        ROW(ShuffleXor(u32, u32b), U32, ShuffleXor),
        ROW(ReadFirstLane(u32), U32, ReadFirstLane),
        ROW(ReadLane(u32, u32b), U32, ReadLane),
        ROW(WriteLane(u32, u32b, u32), U32, WriteLane),
        ROW(Ballot(u1), U64, Ballot),
        ROW(BallotFindLsb(u64), U32, BallotFindLsb),
        ROW(GroupAny(u1), U1, GroupAny),
    });

    // The component (2) and the argument after it (1) are both U32 immediates. They differ on
    // purpose, so that an exchange of the two shows up.
    const F32 attr = ir.GetAttribute(Attribute::Param5, 2, 1);
    EXPECT_EQ(attr.InstPtr()->Arg(0), Value{Attribute::Param5});
    EXPECT_EQ(attr.InstPtr()->Arg(1), Value{2u});
    EXPECT_EQ(attr.InstPtr()->Arg(2), Value{1u});
    // The exec mask read first is DataAppend's second operand.
    const U32 append = ir.DataAppend(u32);
    const Inst* exec = append.InstPtr()->Arg(1).InstPtr();
    // A null pointer here would mean that the second operand is not an instruction, and the next
    // line would then follow it.
    ASSERT_NE(exec, nullptr);
    EXPECT_EQ(exec->GetOpcode(), Opcode::GetExec);
    // s_iterator_to turns a reference to a linked instruction into its list position without a
    // search. The GetExec must sit directly before the append, so the mask used is the one in
    // force at that point.
    EXPECT_EQ(&*std::prev(Block::InstructionList::s_iterator_to(*append.InstPtr())), exec);
}

TEST_F(IrEmitter, SharedMemory) {
    using enum Opcode;
    // The bit width picks the opcode of a load or a write. For atomics the width follows the type
    // of the value operand, since the address is a U32 in every row. In IMin and IMax the third
    // argument chooses between the S and the U opcode. Inc64 and Dec64 take no value, only the
    // address, and still return a U64.
    Check({
        ROW(LoadShared(16, false, u32), U16, LoadSharedU16),
        ROW(LoadShared(32, true, u32), U32, LoadSharedU32),
        ROW(LoadShared(64, false, u32, true), U64, LoadSharedU64),
        VOID_ROW(WriteShared(16, u16, u32), WriteSharedU16),
        VOID_ROW(WriteShared(32, u32b, u32), WriteSharedU32),
        VOID_ROW(WriteShared(64, u64, u32), WriteSharedU64),
        ROW(SharedAtomicIAdd(u32, u32b, false), U32, SharedAtomicIAdd32),
        ROW(SharedAtomicIAdd(u32, u64, false), U64, SharedAtomicIAdd64),
        ROW(SharedAtomicISub(u32, u32b, false), U32, SharedAtomicISub32),
        ROW(SharedAtomicISub(u32, u64, false), U64, SharedAtomicISub64),
        ROW(SharedAtomicIMin(u32, u32b, true, false), U32, SharedAtomicSMin32),
        ROW(SharedAtomicIMin(u32, u64, true, false), U64, SharedAtomicSMin64),
        ROW(SharedAtomicIMin(u32, u32b, false, false), U32, SharedAtomicUMin32),
        ROW(SharedAtomicIMin(u32, u64, false, false), U64, SharedAtomicUMin64),
        ROW(SharedAtomicIMax(u32, u32b, true, false), U32, SharedAtomicSMax32),
        ROW(SharedAtomicIMax(u32, u64, true, false), U64, SharedAtomicSMax64),
        ROW(SharedAtomicIMax(u32, u32b, false, false), U32, SharedAtomicUMax32),
        ROW(SharedAtomicIMax(u32, u64, false, false), U64, SharedAtomicUMax64),
        ROW(SharedAtomicAnd(u32, u32b, false), U32, SharedAtomicAnd32),
        ROW(SharedAtomicAnd(u32, u64, false), U64, SharedAtomicAnd64),
        ROW(SharedAtomicOr(u32, u32b, false), U32, SharedAtomicOr32),
        ROW(SharedAtomicOr(u32, u64, false), U64, SharedAtomicOr64),
        ROW(SharedAtomicXor(u32, u32b, false), U32, SharedAtomicXor32),
        ROW(SharedAtomicXor(u32, u64, false), U64, SharedAtomicXor64),
        ROW(SharedAtomicCmpSwap(u32, u32b, u32, false), U32, SharedAtomicCmpSwap32),
        ROW(SharedAtomicCmpSwap(u32, u64, u64, false), U64, SharedAtomicCmpSwap64),
        ROW(SharedAtomicInc32(u32, u32b, false), U32, SharedAtomicInc32),
        ROW(SharedAtomicInc64(u32, false), U64, SharedAtomicInc64),
        ROW(SharedAtomicDec32(u32, u32b, false), U32, SharedAtomicDec32),
        ROW(SharedAtomicDec64(u32, false), U64, SharedAtomicDec64),
    });

    // (address, value) order and the GDS bit as the flags word.
    ir.WriteShared(32, u32b, u32, true);
    // The call takes the value first, but the instruction stores the address first. Both are U32
    // in the 32-bit form, so only this comparison, with u32 as the address and u32b as the value,
    // can catch an exchange.
    const Inst& write = block->back();
    EXPECT_EQ(write.Arg(0), Value{u32});
    EXPECT_EQ(write.Arg(1), Value{u32b});
    EXPECT_EQ(write.Flags(), 1u);
    // The 64-bit atomic carries the bit in the same way. The call below passes false and must
    // leave the word at zero.
    EXPECT_EQ(ir.SharedAtomicIAdd(u32, u64, true).InstPtr()->Flags(), 1u);
    EXPECT_EQ(ir.SharedAtomicInc32(u32, u32b, false).InstPtr()->Flags(), 0u);
}

TEST_F(IrEmitter, ConstantAndBufferMemory) {
    using enum Opcode;
    const BufferInstInfo info{};
    // The leading count chooses the shape: 1 is the scalar opcode, and 2 to 4 are the x2, x3 and
    // x4 opcodes with a vector result or operand. IAdd, IMin and IMax take their width from the
    // data operand, and the flag before the info picks signed or unsigned. The atomics with 32 in
    // their method name exist in that width only here.
    Check({
        ROW(ReadConst(u32x2, u32), U32, ReadConst),
        ROW(ReadConstBuffer(u32x4, u32, 5), U32, ReadConstBuffer),
        ROW(LoadBufferU8(u32x4, u32x3, info), U8, LoadBufferU8),
        ROW(LoadBufferU16(u32x4, u32x3, info), U16, LoadBufferU16),
        ROW(LoadBufferU32(1, u32x4, u32x3, info), U32, LoadBufferU32),
        ROW(LoadBufferU32(2, u32x4, u32x3, info), U32x2, LoadBufferU32x2),
        ROW(LoadBufferU32(3, u32x4, u32x3, info), U32x3, LoadBufferU32x3),
        ROW(LoadBufferU32(4, u32x4, u32x3, info), U32x4, LoadBufferU32x4),
        ROW(LoadBufferU64(u32x4, u32x3, info), U64, LoadBufferU64),
        ROW(LoadBufferF32(1, u32x4, u32x3, info), F32, LoadBufferF32),
        ROW(LoadBufferF32(2, u32x4, u32x3, info), F32x2, LoadBufferF32x2),
        ROW(LoadBufferF32(3, u32x4, u32x3, info), F32x3, LoadBufferF32x3),
        ROW(LoadBufferF32(4, u32x4, u32x3, info), F32x4, LoadBufferF32x4),
        ROW(LoadBufferFormatF32(u32x4, u32x3, info), F32x4, LoadBufferFormatF32),
        VOID_ROW(StoreBufferU8(u32x4, u32x3, u8, info), StoreBufferU8),
        VOID_ROW(StoreBufferU16(u32x4, u32x3, u16, info), StoreBufferU16),
        VOID_ROW(StoreBufferU32(1, u32x4, u32x3, u32, info), StoreBufferU32),
        VOID_ROW(StoreBufferU32(2, u32x4, u32x3, u32x2, info), StoreBufferU32x2),
        VOID_ROW(StoreBufferU32(3, u32x4, u32x3, u32x3, info), StoreBufferU32x3),
        VOID_ROW(StoreBufferU32(4, u32x4, u32x3, u32x4, info), StoreBufferU32x4),
        VOID_ROW(StoreBufferU64(u32x4, u32x3, u64, info), StoreBufferU64),
        VOID_ROW(StoreBufferF32(1, u32x4, u32x3, f32, info), StoreBufferF32),
        VOID_ROW(StoreBufferF32(2, u32x4, u32x3, f32x2, info), StoreBufferF32x2),
        VOID_ROW(StoreBufferF32(3, u32x4, u32x3, f32x3, info), StoreBufferF32x3),
        VOID_ROW(StoreBufferF32(4, u32x4, u32x3, f32x4, info), StoreBufferF32x4),
        VOID_ROW(StoreBufferFormatF32(u32x4, u32x3, f32x4, info), StoreBufferFormatF32),
        ROW(BufferAtomicIAdd(u32x4, u32x3, u32, info), U32, BufferAtomicIAdd32),
        ROW(BufferAtomicIAdd(u32x4, u32x3, u64, info), U64, BufferAtomicIAdd64),
        ROW(BufferAtomicIMin(u32x4, u32x3, u32, true, info), U32, BufferAtomicSMin32),
        ROW(BufferAtomicIMin(u32x4, u32x3, u32, false, info), U32, BufferAtomicUMin32),
        ROW(BufferAtomicIMin(u32x4, u32x3, u64, true, info), U64, BufferAtomicSMin64),
        ROW(BufferAtomicIMin(u32x4, u32x3, u64, false, info), U64, BufferAtomicUMin64),
        ROW(BufferAtomicIMax(u32x4, u32x3, u32, true, info), U32, BufferAtomicSMax32),
        ROW(BufferAtomicIMax(u32x4, u32x3, u32, false, info), U32, BufferAtomicUMax32),
        ROW(BufferAtomicIMax(u32x4, u32x3, u64, true, info), U64, BufferAtomicSMax64),
        ROW(BufferAtomicIMax(u32x4, u32x3, u64, false, info), U64, BufferAtomicUMax64),
        ROW(BufferAtomicISub32(u32x4, u32x3, u32, info), U32, BufferAtomicISub32),
        ROW(BufferAtomicFMin32(u32x4, u32x3, f32, info), F32, BufferAtomicFMin32),
        ROW(BufferAtomicFMax32(u32x4, u32x3, f32, info), F32, BufferAtomicFMax32),
        ROW(BufferAtomicInc32(u32x4, u32x3, u32, info), U32, BufferAtomicInc32),
        ROW(BufferAtomicDec32(u32x4, u32x3, u32, info), U32, BufferAtomicDec32),
        ROW(BufferAtomicAnd32(u32x4, u32x3, u32, info), U32, BufferAtomicAnd32),
        ROW(BufferAtomicOr32(u32x4, u32x3, u32, info), U32, BufferAtomicOr32),
        ROW(BufferAtomicXor32(u32x4, u32x3, u32, info), U32, BufferAtomicXor32),
        ROW(BufferAtomicSwap32(u32x4, u32x3, u32, info), U32, BufferAtomicSwap32),
        ROW(BufferAtomicCmpSwap32(u32x4, u32x3, u32, u32b, info), U32, BufferAtomicCmpSwap32),
        ROW(BufferAtomicFCmpSwap32(u32x4, u32x3, f32, f32, info), F32, BufferAtomicFCmpSwap32),
    });

    // The info word is the flags word, bit for bit; ReadConst has none.
    BufferInstInfo set{};
    set.offen = 1;
    set.offset = 0xabc;
    set.glc = 1;
    set.dfmt = 14;
    set.nfmt = 7;
    // The word adds up from the fields: offen is 0x2, offset is 0xabc << 2 = 0x2AF0, glc is
    // 0x8000, dfmt is 14 << 17 = 0x1C0000 and nfmt is 7 << 21 = 0xE00000. Together that is
    // 0xFCAAF2. Moving a field in the struct changes this sum and with it the flags of every
    // buffer instruction.
    EXPECT_EQ(set.Raw(), 0x00FCAAF2u);
    const Value load = ir.LoadBufferU32(2, u32x4, u32x3, set);
    EXPECT_EQ(load.InstPtr()->Flags(), 0x00FCAAF2u);
    // Reading the flags back through the struct type returns the separate fields.
    EXPECT_EQ(load.InstPtr()->Flags<BufferInstInfo>().offset, 0xabcu);
    EXPECT_EQ(ir.ReadConst(u32x2, u32).InstPtr()->Flags(), 0u);
    // Here the third argument is itself the flags word, not a packed struct. The value has only
    // bit 24 set, so a cut to 24 bits or fewer would turn it into zero.
    EXPECT_EQ(ir.ReadConstBuffer(u32x4, u32, 0x1000000).InstPtr()->Flags(), 0x1000000u);
    ir.StoreBufferU32(1, u32x4, u32x3, u32b, set);
    EXPECT_EQ(block->back().Flags(), 0x00FCAAF2u);
    // Stored data comes third, after the resource and the address.
    EXPECT_EQ(block->back().Arg(2), Value{u32b});
    // The wrap value is the third argument.
    EXPECT_EQ(ir.BufferAtomicInc32(u32x4, u32x3, u32b, set).InstPtr()->NumArgs(), 3u);
    // Compare and swap needs two data operands, so it has one argument more than the other
    // atomics: resource, address and the two values.
    EXPECT_EQ(ir.BufferAtomicCmpSwap32(u32x4, u32x3, u32, u32b, set).InstPtr()->NumArgs(), 4u);
}

TEST_F(IrEmitter, Composites) {
    using enum Opcode;
    // A named array, because a span only points at its elements. It has to live until Check has
    // run the rows.
    const Value list4[] = {f32, f32, f32, f32};
    // The type and the number of the parts choose the opcode. Two scalars make a pair, while two
    // pairs make a four-element vector through the x2x2 opcodes. The list and span forms must end
    // in the same opcodes as the plain calls. Shuffle indices count through both source vectors,
    // so they reach 3 for pairs, 5 for three elements and 7 for four.
    Check({
        ROW(CompositeConstruct(u32, u32b), U32x2, CompositeConstructU32x2),
        ROW(CompositeConstruct(f32, f32), F32x2, CompositeConstructF32x2),
        ROW(CompositeConstruct(u32x2, u32x2), U32x4, CompositeConstructU32x2x2),
        ROW(CompositeConstruct(f32x2, f32x2), F32x4, CompositeConstructF32x2x2),
        ROW(CompositeConstruct(u32, u32b, u32), U32x3, CompositeConstructU32x3),
        ROW(CompositeConstruct(f32, f32, f32), F32x3, CompositeConstructF32x3),
        ROW(CompositeConstruct(u32, u32b, u32, u32b), U32x4, CompositeConstructU32x4),
        ROW(CompositeConstruct(f32, f32, f32, f32), F32x4, CompositeConstructF32x4),
        ROW(CompositeConstruct(std::span<const Value>{list4}), F32x4, CompositeConstructF32x4),
        ROW(CompositeConstruct({u32, u32b, u32}), U32x3, CompositeConstructU32x3),
        ROW(CompositeConstruct({Value{u32}, Value{u32b}}), U32x2, CompositeConstructU32x2),
        ROW(CompositeExtract(u32x2, 1), U32, CompositeExtractU32x2),
        ROW(CompositeExtract(u32x3, 2), U32, CompositeExtractU32x3),
        ROW(CompositeExtract(u32x4, 3), U32, CompositeExtractU32x4),
        ROW(CompositeExtract(f32x2, 0), F32, CompositeExtractF32x2),
        ROW(CompositeExtract(f32x3, 2), F32, CompositeExtractF32x3),
        ROW(CompositeExtract(f32x4, 3), F32, CompositeExtractF32x4),
        ROW(CompositeInsert(u32x2, u32, 1), U32x2, CompositeInsertU32x2),
        ROW(CompositeInsert(u32x3, u32, 2), U32x3, CompositeInsertU32x3),
        ROW(CompositeInsert(u32x4, u32, 3), U32x4, CompositeInsertU32x4),
        ROW(CompositeInsert(f32x2, f32, 0), F32x2, CompositeInsertF32x2),
        ROW(CompositeInsert(f32x3, f32, 1), F32x3, CompositeInsertF32x3),
        ROW(CompositeInsert(f32x4, f32, 3), F32x4, CompositeInsertF32x4),
        ROW(CompositeShuffle(u32x2, u32x2, 0, 3), U32x2, CompositeShuffleU32x2),
        ROW(CompositeShuffle(f32x2, f32x2, 3, 0), F32x2, CompositeShuffleF32x2),
        ROW(CompositeShuffle(u32x3, u32x3, 0, 5, 1), U32x3, CompositeShuffleU32x3),
        ROW(CompositeShuffle(f32x3, f32x3, 5, 4, 3), F32x3, CompositeShuffleF32x3),
        ROW(CompositeShuffle(u32x4, u32x4, 7, 6, 1, 0), U32x4, CompositeShuffleU32x4),
        ROW(CompositeShuffle(f32x4, f32x4, 0, 5, 2, 7), F32x4, CompositeShuffleF32x4),
    });

    // Elements and indices become U32 immediates after the vectors.
    const Value extract = ir.CompositeExtract(u32x4, 3);
    EXPECT_EQ(extract.InstPtr()->Arg(1), Value{3u});
    const Value insert = ir.CompositeInsert(f32x3, ir.Imm32(0.5f), 2);
    // The inserted object comes before the index, and the index comes last.
    EXPECT_EQ(insert.InstPtr()->Arg(1), Value{0.5f});
    EXPECT_EQ(insert.InstPtr()->Arg(2), Value{2u});
    const Value shuffle = ir.CompositeShuffle(f32x4, f32x4, 0, 5, 2, 7);
    // Copied into a vector so that all six operands are compared in one step: the two vectors,
    // then the four indices in call order.
    const std::vector<Value> args(shuffle.InstPtr()->Args().begin(),
                                  shuffle.InstPtr()->Args().end());
    EXPECT_EQ(args, (std::vector<Value>{f32x4, f32x4, Value{0u}, Value{5u}, Value{2u}, Value{7u}}));
    // The object's type is not checked against the vector's elements.
    EXPECT_EQ(ir.CompositeInsert(u32x2, f32, 0).Type(), Type::U32x2);
}

TEST_F(IrEmitter, FloatArithmeticByWidth) {
    using enum Opcode;
    // Width follows the operand type, and opcodes without a width suffix have F32 rows only.
    // FPFrexpExp returns a U32 exponent even for an F64. FPOrdered has no opcode: it tests each
    // operand for NaN, inverts each answer and joins them with and, five instructions in all.
    // FPUnordered needs three, the two NaN tests and an or. The FPAbsNeg row with both flags false
    // has no opcodes because nothing may be inserted.
    Check({
        ROW(FPAdd(f32, f32), F32, FPAdd32),
        ROW(FPAdd(f64, f64), F64, FPAdd64),
        ROW(FPSub(f32, f32), F32, FPSub32),
        ROW(FPMul(f32, f32), F32, FPMul32),
        ROW(FPMul(f64, f64), F64, FPMul64),
        ROW(FPDiv(f32, f32), F32, FPDiv32),
        ROW(FPDiv(f64, f64), F64, FPDiv64),
        ROW(FPMax(f32, f32), F32, FPMax32),
        ROW(FPMax(f64, f64), F64, FPMax64),
        ROW(FPMin(f32, f32), F32, FPMin32),
        ROW(FPMin(f64, f64), F64, FPMin64),
        ROW(FPFma(f32, f32, f32), F32, FPFma32),
        ROW(FPFma(f64, f64, f64), F64, FPFma64),
        ROW(FPClamp(f32, f32, f32), F32, FPClamp32),
        ROW(FPClamp(f64, f64, f64), F64, FPClamp64),
        ROW(FPAbs(f32), F32, FPAbs32),
        ROW(FPAbs(f64), F64, FPAbs64),
        ROW(FPNeg(f32), F32, FPNeg32),
        ROW(FPNeg(f64), F64, FPNeg64),
        ROW(FPRecip(f32), F32, FPRecip32),
        ROW(FPRecip(f64), F64, FPRecip64),
        ROW(FPRecipSqrt(f32), F32, FPRecipSqrt32),
        ROW(FPRecipSqrt(f64), F64, FPRecipSqrt64),
        ROW(FPSaturate(f32), F32, FPSaturate32),
        ROW(FPSaturate(f64), F64, FPSaturate64),
        ROW(FPRoundEven(f32), F32, FPRoundEven32),
        ROW(FPRoundEven(f64), F64, FPRoundEven64),
        ROW(FPFloor(f32), F32, FPFloor32),
        ROW(FPFloor(f64), F64, FPFloor64),
        ROW(FPCeil(f32), F32, FPCeil32),
        ROW(FPCeil(f64), F64, FPCeil64),
        ROW(FPTrunc(f32), F32, FPTrunc32),
        ROW(FPTrunc(f64), F64, FPTrunc64),
        ROW(FPFract(f32), F32, FPFract32),
        ROW(FPFract(f64), F64, FPFract64),
        ROW(FPFrexpSig(f32), F32, FPFrexpSig32),
        ROW(FPFrexpSig(f64), F64, FPFrexpSig64),
        ROW(FPFrexpExp(f32), U32, FPFrexpExp32),
        ROW(FPFrexpExp(f64), U32, FPFrexpExp64),
        ROW(FPIsNan(f32), U1, FPIsNan32),
        ROW(FPIsNan(f64), U1, FPIsNan64),
        ROW(FPIsInf(f32), U1, FPIsInf32),
        ROW(FPIsInf(f64), U1, FPIsInf64),
        ROW(FPSqrt(f32), F32, FPSqrt),
        ROW(FPSin(f32), F32, FPSin),
        ROW(FPCos(f32), F32, FPCos),
        ROW(FPExp2(f32), F32, FPExp2),
        ROW(FPLog2(f32), F32, FPLog2),
        ROW(FPLdexp(f32, u32), F32, FPLdexp),
        ROW(FPPow(f32, f32), F32, FPPow),
        ROW(FPMinTri32(f32, f32, f32), F32, FPMinTri32),
        ROW(FPMaxTri32(f32, f32, f32), F32, FPMaxTri32),
        ROW(FPMedTri32(f32, f32, f32), F32, FPMedTri32),
        ROW(FPCmpClass32(f32, u32), U1, FPCmpClass32),
        ROW(FPAbsNeg(f32, false, false), F32),
        ROW(FPAbsNeg(f32, true, false), F32, FPAbs32),
        ROW(FPAbsNeg(f64, false, true), F64, FPNeg64),
        ROW(FPAbsNeg(f32, true, true), F32, FPAbs32, FPNeg32),
        ROW(FPOrdered(f64, f64), U1, FPIsNan64, LogicalNot, FPIsNan64, LogicalNot, LogicalAnd),
        ROW(FPOrdered(f32, f32), U1, FPIsNan32, LogicalNot, FPIsNan32, LogicalNot, LogicalAnd),
        ROW(FPUnordered(f32, f32), U1, FPIsNan32, FPIsNan32, LogicalOr),
        ROW(FPUnordered(f64, f64), U1, FPIsNan64, FPIsNan64, LogicalOr),
    });
    // With both modifiers clear the operand itself comes back.
    EXPECT_EQ(ir.FPAbsNeg(f32, false, false), Value{f32});
    // Negation applies to the absolute value.
    const F32F64 both = ir.FPAbsNeg(f32, true, true);
    // The outer instruction is the negation and its operand is the absolute value. For -3 this
    // gives -|-3| = -3; the other way round, |-(-3)| would give 3 and the negation would be lost.
    EXPECT_EQ(both.InstPtr()->Arg(0).InstPtr()->GetOpcode(), Opcode::FPAbs32);
}

TEST_F(IrEmitter, FloatComparisonsByOrderAndWidth) {
    using enum Opcode;
    // The last argument picks the family: true gives the Ord opcodes, false the Unord ones. They
    // differ only when an operand is NaN, where an ordered comparison is false and an unordered
    // one is true. Exchanging them would therefore go unnoticed with ordinary numbers.
    Check({
        ROW(FPEqual(f32, f32, true), U1, FPOrdEqual32),
        ROW(FPEqual(f64, f64, true), U1, FPOrdEqual64),
        ROW(FPEqual(f32, f32, false), U1, FPUnordEqual32),
        ROW(FPEqual(f64, f64, false), U1, FPUnordEqual64),
        ROW(FPNotEqual(f32, f32, true), U1, FPOrdNotEqual32),
        ROW(FPNotEqual(f64, f64, true), U1, FPOrdNotEqual64),
        ROW(FPNotEqual(f32, f32, false), U1, FPUnordNotEqual32),
        ROW(FPNotEqual(f64, f64, false), U1, FPUnordNotEqual64),
        ROW(FPLessThan(f32, f32, true), U1, FPOrdLessThan32),
        ROW(FPLessThan(f64, f64, true), U1, FPOrdLessThan64),
        ROW(FPLessThan(f32, f32, false), U1, FPUnordLessThan32),
        ROW(FPLessThan(f64, f64, false), U1, FPUnordLessThan64),
        ROW(FPGreaterThan(f32, f32, true), U1, FPOrdGreaterThan32),
        ROW(FPGreaterThan(f64, f64, true), U1, FPOrdGreaterThan64),
        ROW(FPGreaterThan(f32, f32, false), U1, FPUnordGreaterThan32),
        ROW(FPGreaterThan(f64, f64, false), U1, FPUnordGreaterThan64),
        ROW(FPLessThanEqual(f32, f32, true), U1, FPOrdLessThanEqual32),
        ROW(FPLessThanEqual(f64, f64, true), U1, FPOrdLessThanEqual64),
        ROW(FPLessThanEqual(f32, f32, false), U1, FPUnordLessThanEqual32),
        ROW(FPLessThanEqual(f64, f64, false), U1, FPUnordLessThanEqual64),
        ROW(FPGreaterThanEqual(f32, f32, true), U1, FPOrdGreaterThanEqual32),
        ROW(FPGreaterThanEqual(f64, f64, true), U1, FPOrdGreaterThanEqual64),
        ROW(FPGreaterThanEqual(f32, f32, false), U1, FPUnordGreaterThanEqual32),
        ROW(FPGreaterThanEqual(f64, f64, false), U1, FPUnordGreaterThanEqual64),
    });
    // Ordered unless told otherwise; operands stay (lhs, rhs).
    const F32 other = ir.FPAdd(f32, f32);
    // Uses a second F32 that differs from the first, since comparing f32 with itself could not
    // reveal swapped operands. The third argument is left out to test the default.
    const U1 less = ir.FPLessThan(f32, other);
    EXPECT_EQ(less.InstPtr()->GetOpcode(), Opcode::FPOrdLessThan32);
    EXPECT_EQ(less.InstPtr()->Arg(0), Value{f32});
    EXPECT_EQ(less.InstPtr()->Arg(1), Value{other});
}

TEST_F(IrEmitter, IntegerArithmeticByWidthAndSign) {
    using enum Opcode;
    // A sign flag picks the S or the U opcode where the two differ, as in IDiv, IMulHi and
    // IMinTri. The shift amount is a U32 even for a U64 base, and the bit counts and bit searches
    // return a U32 for both widths. The three shifts by an immediate zero list no opcodes because
    // they return the base. IAddCarry yields a U32x2 instead of a single U32.
    Check({
        ROW(IAdd(u32, u32b), U32, IAdd32),
        ROW(IAdd(u64, u64), U64, IAdd64),
        ROW(IAddCarry(u32, u32b), U32x2, IAddCarry32),
        ROW(ISub(u32, u32b), U32, ISub32),
        ROW(ISub(u64, u64), U64, ISub64),
        ROW(IMul(u32, u32b), U32, IMul32),
        ROW(IMul(u64, u64), U64, IMul64),
        ROW(BitwiseAnd(u32, u32b), U32, BitwiseAnd32),
        ROW(BitwiseAnd(u64, u64), U64, BitwiseAnd64),
        ROW(BitwiseOr(u32, u32b), U32, BitwiseOr32),
        ROW(BitwiseOr(u64, u64), U64, BitwiseOr64),
        ROW(BitwiseXor(u32, u32b), U32, BitwiseXor32),
        ROW(BitwiseXor(u64, u64), U64, BitwiseXor64),
        ROW(INeg(u32), U32, INeg32),
        ROW(INeg(u64), U64, INeg64),
        ROW(BitwiseNot(u32), U32, BitwiseNot32),
        ROW(BitwiseNot(u64), U64, BitwiseNot64),
        ROW(BitCount(u32), U32, BitCount32),
        ROW(BitCount(u64), U32, BitCount64),
        ROW(FindUMsb(u32), U32, FindUMsb32),
        ROW(FindUMsb(u64), U32, FindUMsb64),
        ROW(FindILsb(u32), U32, FindILsb32),
        ROW(FindILsb(u64), U32, FindILsb64),
        ROW(ShiftLeftLogical(u32, u32b), U32, ShiftLeftLogical32),
        ROW(ShiftLeftLogical(u64, u32b), U64, ShiftLeftLogical64),
        ROW(ShiftRightLogical(u32, u32b), U32, ShiftRightLogical32),
        ROW(ShiftRightLogical(u64, u32b), U64, ShiftRightLogical64),
        ROW(ShiftRightArithmetic(u32, u32b), U32, ShiftRightArithmetic32),
        ROW(ShiftRightArithmetic(u64, ir.Imm32(3u)), U64, ShiftRightArithmetic64),
        ROW(ShiftLeftLogical(u64, ir.Imm32(0u)), U64),
        ROW(ShiftRightLogical(u32, ir.Imm32(0u)), U32),
        ROW(ShiftRightArithmetic(u32, ir.Imm32(0u)), U32),
        ROW(BitFieldInsert(u32, u32b, u32, u32b), U32, BitFieldInsert32),
        ROW(BitFieldInsert(u64, u64, u32, u32b), U64, BitFieldInsert64),
        ROW(BitFieldExtract(u32, u32b, u32, true), U32, BitFieldSExtract),
        ROW(BitFieldExtract(u32, u32b, u32, false), U32, BitFieldUExtract),
        ROW(IAbs32(u32), U32, IAbs32),
        ROW(BitReverse32(u32), U32, BitReverse32),
        ROW(FindSMsb32(u32), U32, FindSMsb32),
        ROW(MaskedBitCount32(u32, u32b, true), U32, MaskedBitCount32),
        ROW(SMin32(u32, u32b), U32, SMin32),
        ROW(UMin32(u32, u32b), U32, UMin32),
        ROW(SMax32(u32, u32b), U32, SMax32),
        ROW(UMax32(u32, u32b), U32, UMax32),
        ROW(SMinTri32(u32, u32b, u32), U32, SMinTri32),
        ROW(UMinTri32(u32, u32b, u32), U32, UMinTri32),
        ROW(SMaxTri32(u32, u32b, u32), U32, SMaxTri32),
        ROW(UMaxTri32(u32, u32b, u32), U32, UMaxTri32),
        ROW(SMedTri32(u32, u32b, u32), U32, SMedTri32),
        ROW(UMedTri32(u32, u32b, u32), U32, UMedTri32),
        ROW(SClamp32(u32, u32b, u32), U32, SClamp32),
        ROW(UClamp32(u32, u32b, u32), U32, UClamp32),
        ROW(IMulHi(u32, u32b, true), U32, SMulHi),
        ROW(IMulHi(u32, u32b, false), U32, UMulHi),
        ROW(IDiv(u32, u32b, true), U32, SDiv32),
        ROW(IDiv(u32, u32b, false), U32, UDiv32),
        ROW(IMod(u32, u32b, true), U32, SMod32),
        ROW(IMod(u32, u32b, false), U32, UMod32),
        ROW(IMin(u32, u32b, true), U32, SMin32),
        ROW(IMin(u32, u32b, false), U32, UMin32),
        ROW(IMax(u32, u32b, true), U32, SMax32),
        ROW(IMax(u32, u32b, false), U32, UMax32),
        ROW(IMinTri(u32, u32b, u32, true), U32, SMinTri32),
        ROW(IMinTri(u32, u32b, u32, false), U32, UMinTri32),
        ROW(IMaxTri(u32, u32b, u32, true), U32, SMaxTri32),
        ROW(IMaxTri(u32, u32b, u32, false), U32, UMaxTri32),
        ROW(IMedTri(u32, u32b, u32, true), U32, SMedTri32),
        ROW(IMedTri(u32, u32b, u32, false), U32, UMedTri32),
        ROW(LogicalAnd(u1, u1), U1, LogicalAnd),
        ROW(LogicalOr(u1, u1), U1, LogicalOr),
        ROW(LogicalXor(u1, u1), U1, LogicalXor),
    });

    // A zero shift gives the base back; a shift by an instruction always
    // emits, whatever it computes at run time.
    EXPECT_EQ(ir.ShiftLeftLogical(u64, ir.Imm32(0u)), Value{u64});
    // This value is always zero when the program runs, but to the emitter it is an instruction and
    // not an immediate. Only the immediate form takes the shortcut.
    const U32 zero_at_run_time = ir.BitwiseAnd(u32, ir.Imm32(0u));
    EXPECT_EQ(ir.ShiftLeftLogical(u32, zero_at_run_time).InstPtr()->GetOpcode(),
              Opcode::ShiftLeftLogical32);
    const U32U64 sra = ir.ShiftRightArithmetic(u64, ir.Imm32(3u));
    // Base first, then the amount, which stays a U32 immediate.
    EXPECT_EQ(sra.InstPtr()->Arg(0), Value{u64});
    EXPECT_EQ(sra.InstPtr()->Arg(1), Value{3u});
    // The host flag becomes a U1 immediate third operand.
    EXPECT_EQ(ir.MaskedBitCount32(u32, u32b, true).InstPtr()->Arg(2), Value{true});
}

TEST_F(IrEmitter, IntegerComparisonsBySignAndWidth) {
    using enum Opcode;
    // Signedness matters for the order comparisons: 0xffffffff is less than 1 when read as -1, but
    // not when read as unsigned. Equality depends on the bits alone, so IEqual and INotEqual take
    // no flag. The result is a U1 for both widths.
    Check({
        ROW(ILessThan(u32, u32b, true), U1, SLessThan32),
        ROW(ILessThan(u64, u64, true), U1, SLessThan64),
        ROW(ILessThan(u32, u32b, false), U1, ULessThan32),
        ROW(ILessThan(u64, u64, false), U1, ULessThan64),
        ROW(ILessThanEqual(u32, u32b, true), U1, SLessThanEqual32),
        ROW(ILessThanEqual(u64, u64, true), U1, SLessThanEqual64),
        ROW(ILessThanEqual(u32, u32b, false), U1, ULessThanEqual32),
        ROW(ILessThanEqual(u64, u64, false), U1, ULessThanEqual64),
        ROW(IGreaterThan(u32, u32b, true), U1, SGreaterThan32),
        ROW(IGreaterThan(u64, u64, true), U1, SGreaterThan64),
        ROW(IGreaterThan(u32, u32b, false), U1, UGreaterThan32),
        ROW(IGreaterThan(u64, u64, false), U1, UGreaterThan64),
        ROW(IGreaterThanEqual(u32, u32b, true), U1, SGreaterThanEqual32),
        ROW(IGreaterThanEqual(u64, u64, true), U1, SGreaterThanEqual64),
        ROW(IGreaterThanEqual(u32, u32b, false), U1, UGreaterThanEqual32),
        ROW(IGreaterThanEqual(u64, u64, false), U1, UGreaterThanEqual64),
        ROW(IEqual(u32, u32b), U1, IEqual32),
        ROW(IEqual(u64, u64), U1, IEqual64),
        ROW(INotEqual(u32, u32b), U1, INotEqual32),
        ROW(INotEqual(u64, u64), U1, INotEqual64),
    });
}

TEST_F(IrEmitter, ImagesGeometryAndTime) {
    using enum Opcode;
    const ImageInstInfo info{};
    // An empty Value stands for an optional operand that is left out, such as the second one of
    // ImageHandle. ImageAtomicIMin and IMax lead to the same opcodes as the methods named for one
    // signedness. DebugPrint has four value slots and inserts a Void instruction for each unused
    // one before the print itself: four for no values, two for two and none for four.
    Check({
        ROW(ImageHandle(u32x4, u32x4), Opaque, ImageHandle),
        ROW(ImageHandle(u32x4, Value{}), Opaque, ImageHandle),
        ROW(ImageSampleRaw(handle, u32x4, f32x4, f32x4, f32x4, f32, info), F32x4, ImageSampleRaw),
        ROW(ImageSampleImplicitLod(handle, f32x4, f32, Value{}, info), F32x4,
            ImageSampleImplicitLod),
        ROW(ImageSampleExplicitLod(handle, f32x4, f32, Value{}, info), F32x4,
            ImageSampleExplicitLod),
        ROW(ImageSampleDrefImplicitLod(handle, f32x4, f32, f32, Value{}, info), F32x4,
            ImageSampleDrefImplicitLod),
        ROW(ImageSampleDrefExplicitLod(handle, f32x4, f32, f32, Value{}, info), F32x4,
            ImageSampleDrefExplicitLod),
        ROW(ImageGather(handle, f32x4, Value{}, info), F32x4, ImageGather),
        ROW(ImageGatherDref(handle, f32x4, Value{}, f32, info), F32x4, ImageGatherDref),
        ROW(ImageQueryDimensions(handle, u32, u1, info), U32x4, ImageQueryDimensions),
        ROW(ImageQueryLod(handle, f32x4, info), F32x4, ImageQueryLod),
        ROW(ImageGradient(handle, f32x4, f32x2, f32x2, Value{}, f32, info), F32x4, ImageGradient),
        ROW(ImageRead(handle, u32x3, u32, u32b, info), F32x4, ImageRead),
        VOID_ROW(ImageWrite(handle, u32x3, u32, u32b, f32x4, info), ImageWrite),
        ROW(ImageAtomicIAdd32(handle, u32x3, u32, info), U32, ImageAtomicIAdd32),
        ROW(ImageAtomicSMin32(handle, u32x3, u32, info), U32, ImageAtomicSMin32),
        ROW(ImageAtomicUMin32(handle, u32x3, u32, info), U32, ImageAtomicUMin32),
        ROW(ImageAtomicIMin(handle, u32x3, u32, true, info), U32, ImageAtomicSMin32),
        ROW(ImageAtomicIMin(handle, u32x3, u32, false, info), U32, ImageAtomicUMin32),
        ROW(ImageAtomicSMax32(handle, u32x3, u32, info), U32, ImageAtomicSMax32),
        ROW(ImageAtomicUMax32(handle, u32x3, u32, info), U32, ImageAtomicUMax32),
        ROW(ImageAtomicIMax(handle, u32x3, u32, true, info), U32, ImageAtomicSMax32),
        ROW(ImageAtomicIMax(handle, u32x3, u32, false, info), U32, ImageAtomicUMax32),
        ROW(ImageAtomicFMax32(handle, u32x3, f32, info), F32, ImageAtomicFMax32),
        ROW(ImageAtomicFMin32(handle, u32x3, f32, info), F32, ImageAtomicFMin32),
        ROW(ImageAtomicInc32(handle, u32x3, u32, info), U32, ImageAtomicInc32),
        ROW(ImageAtomicDec32(handle, u32x3, u32, info), U32, ImageAtomicDec32),
        ROW(ImageAtomicAnd32(handle, u32x3, u32, info), U32, ImageAtomicAnd32),
        ROW(ImageAtomicOr32(handle, u32x3, u32, info), U32, ImageAtomicOr32),
        ROW(ImageAtomicXor32(handle, u32x3, u32, info), U32, ImageAtomicXor32),
        ROW(ImageAtomicExchange32(handle, u32x3, u32, info), U32, ImageAtomicExchange32),
        ROW(ImageAtomicCmpSwap32(handle, u32x3, u32, u32b, info), U32, ImageAtomicCmpSwap32),
        ROW(CubeFaceIndex(f32x3), F32, CubeFaceIndex),
        VOID_ROW(EmitVertex(), EmitVertex),
        VOID_ROW(EmitPrimitive(), EmitPrimitive),
        ROW(Memtime(), U64, Memtime),
        VOID_ROW(DebugPrint("none"), Void, Void, Void, Void, DebugPrint),
        VOID_ROW(DebugPrint("two {} {}", {u32, f32}), Void, Void, DebugPrint),
        VOID_ROW(DebugPrint("four", {u32, f32, u1, u64}), DebugPrint),
    });

    // The info word is the flags word unchanged; ImageHandle has none.
    ImageInstInfo set{};
    set.array = 1;
    set.gather_component = 3;
    set.pc_low = 0x1234;
    // gather_component 3 fills two neighbouring bits, 0xC0, array is 0x200, and pc_low takes the
    // upper half as 0x1234 << 16. The sum is 0x123402C0.
    EXPECT_EQ(set.Raw(), 0x123402C0u);
    const Value min = ir.ImageAtomicIMin(handle, u32x3, u32, false, set);
    // The false flag must select the unsigned opcode and still pass the info word on, as the next
    // check shows.
    EXPECT_EQ(min.InstPtr()->GetOpcode(), Opcode::ImageAtomicUMin32);
    EXPECT_EQ(min.InstPtr()->Flags(), 0x123402C0u);
    EXPECT_EQ(ir.ImageHandle(u32x4, u32x4).InstPtr()->Flags(), 0u);
    EXPECT_EQ(ir.ImageSampleRaw(handle, u32x4, f32x4, f32x4, f32x4, f32, set).InstPtr()->Flags(),
              0x123402C0u);
    // ImageWrite returns nothing, so its flags are read from the last instruction of the block.
    ir.ImageWrite(handle, u32x3, u32, u32b, f32x4, set);
    EXPECT_EQ(block->back().Flags(), 0x123402C0u);
}

TEST_F(IrEmitter, DebugPrintFillsSlotsWithVoid) {
    // A named array gives the test one known address to compare with. Two equal string literals
    // need not share an address, so writing the text twice would prove nothing.
    static const char format[] = "x = {}, y = {}";
    ir.DebugPrint(format, {u32, f32});
    const Inst& print = block->back();
    ASSERT_EQ(print.GetOpcode(), Opcode::DebugPrint);
    // The flags word holds the number of values passed, here two. That tells real values from the
    // filler in the remaining slots.
    EXPECT_EQ(print.Flags(), 2u);
    // The text is kept by address, not copied.
    EXPECT_EQ(print.Arg(0).StringLiteral(), format);
    EXPECT_EQ(print.Arg(1), Value{u32});
    EXPECT_EQ(print.Arg(2), Value{f32});
    // The fillers were inserted ahead of the print, so they are the first two instructions, and
    // slots 3 and 4 must refer to them in that order.
    const Inst& void1 = block->front();
    const Inst& void2 = *std::next(block->begin());
    EXPECT_EQ(print.Arg(3).InstPtr(), &void1);
    EXPECT_EQ(print.Arg(4).InstPtr(), &void2);
    EXPECT_EQ(void1.NumArgs(), 0u);
    EXPECT_EQ(void1.Flags(), 0u);

    // With all four slots used there is nothing to fill. The block had three instructions, two
    // Voids and a print, and this call adds only one.
    ir.DebugPrint("four", {u32, u32, u32, u32});
    EXPECT_EQ(block->back().Flags(), 4u);
    EXPECT_EQ(block->NumInstructions(), 4u);
}

} // namespace
} // namespace Shader::IR

// File-local table macros: the test program builds in batches.
#undef ROW
#undef VOID_ROW
