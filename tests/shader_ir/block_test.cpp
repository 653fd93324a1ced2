/*
 * Tests how blocks store instructions and edges, how the object pool stores and releases them, and
 * how blocks are collected from a syntax list. The instruction and edge tests build small blocks
 * through NewBlock and compare the resulting order, parents and use counts. Misuse is checked with
 * EXPECT_EXIT, which runs the offending call in a child process, so the blocks of the test itself
 * stay as they were. The pool tests count chunks, capacity and live objects around
 * ReleaseContents. Blocks link instructions that live in a separate pool, so blocks have to be
 * released before their instructions.
 */
#include <gtest/gtest.h>
#include "shader_recompiler/ir/abstract_syntax_list.h"
#include "shader_recompiler/ir/basic_block.h"
#include "test_util.h"

namespace Shader::IR {
namespace {

using Test::kStopExitCode;
using IrBlock = Test::IrFixture;

// Flattens a block into its opcodes, so that one comparison covers both order and length.
std::vector<Opcode> Opcodes(const Block& block) {
    std::vector<Opcode> ops;
    for (const Inst& inst : block) {
        ops.push_back(inst.GetOpcode());
    }
    return ops;
}

TEST_F(IrBlock, InsertionOrderParentAndCount) {
    Block* block = NewBlock();
    const auto get = block->AppendNewInst(Opcode::GetScc);
    const auto end_inst = block->AppendNewInst(Opcode::Epilogue);
    // Before a given instruction, and at the very front.
    block->PrependNewInst(end_inst, Opcode::SetScc, {Value{&*get}});
    // Both calls insert before the current first instruction, so the later one ends up in front:
    // Phi, then Prologue, then GetScc.
    block->PrependNewInst(block->begin(), Opcode::Prologue);
    block->PrependNewInst(block->begin(), Opcode::Phi, {}, static_cast<uint32_t>(Type::U1));

    EXPECT_EQ(Opcodes(*block), (std::vector<Opcode>{Opcode::Phi, Opcode::Prologue, Opcode::GetScc,
                                                    Opcode::SetScc, Opcode::Epilogue}));
    EXPECT_EQ(block->NumInstructions(), 5u);
    for (const Inst& inst : *block) {
        EXPECT_EQ(inst.GetParent(), block);
    }
    // The single use is the argument of SetScc; being linked into the block does not count as a
    // use.
    EXPECT_EQ(get->UseCount(), 1u);
}

TEST_F(IrBlock, ArgumentCountMustMatch) {
    Block* block = NewBlock();
    EXPECT_EXIT(block->AppendNewInst(Opcode::IAdd32, {Value{1u}}),
                ::testing::ExitedWithCode(kStopExitCode),
                "Unreachable code!\nInvalid number of arguments 1 in IAdd32");
    // A Phi has to be created without arguments. Its operands come later through AddPhiOperand, so
    // even one argument here stops the process.
    EXPECT_EXIT(block->PrependNewInst(block->end(), Opcode::Phi, {Value{1u}}),
                ::testing::ExitedWithCode(kStopExitCode), "Invalid number of arguments 1 in Phi");
    EXPECT_EXIT(block->AppendNewInst(Opcode::GetScc, {Value{true}}),
                ::testing::ExitedWithCode(kStopExitCode), "Invalid number of arguments 1 in GetScc");
}

TEST_F(IrBlock, BranchesKeepEdgeOrderAndRefuseRepeats) {
    Block* a = NewBlock();
    Block* b = NewBlock();
    Block* c = NewBlock();
    // c is linked before b on purpose: the expected order {c, b} is that of the AddBranch calls,
    // not that of block creation.
    a->AddBranch(c);
    a->AddBranch(b);
    b->AddBranch(c);
    EXPECT_EQ(std::vector<Block*>(a->ImmSuccessors().begin(), a->ImmSuccessors().end()),
              (std::vector<Block*>{c, b}));
    EXPECT_EQ(std::vector<Block*>(c->ImmPredecessors().begin(), c->ImmPredecessors().end()),
              (std::vector<Block*>{a, b}));
    EXPECT_EXIT(a->AddBranch(b), ::testing::ExitedWithCode(kStopExitCode),
                "Unreachable code!\nSuccessor already inserted");

    // An edge still recorded on the target's side only.
    Block* d = NewBlock();
    b->AddBranch(d);
    // Clearing b empties its successor list but leaves b among the predecessors of d. The repeated
    // AddBranch therefore gets past the successor check and stops at the predecessor check, which
    // the case above cannot reach.
    b->ClearEdges();
    EXPECT_TRUE(b->ImmSuccessors().empty());
    EXPECT_EXIT(b->AddBranch(d), ::testing::ExitedWithCode(kStopExitCode),
                "Unreachable code!\nPredecessor already inserted");
}

TEST_F(IrBlock, NewBlockIsEmpty) {
    Block* block = NewBlock();
    EXPECT_TRUE(block->empty());
    EXPECT_EQ(block->ImmDominator(), nullptr);
    EXPECT_TRUE(block->Cond().IsEmpty());
    EXPECT_EQ(block->CfgBlock(), nullptr);
    for (uint32_t slot = 0; slot < kNumRegSlots; ++slot) {
        ASSERT_TRUE(block->RegDefinition(slot).IsEmpty()) << slot;
    }
    block->SetRegDefinition(kM0Slot, Value{5u});
    EXPECT_EQ(block->RegDefinition(kM0Slot), Value{5u});
    block->ClearRegDefinitions();
    EXPECT_TRUE(block->RegDefinition(kM0Slot).IsEmpty());
}

TEST(IrObjectPool, ReleaseMergesGrownPool) {
    struct Case {
        size_t chunk_size;
        size_t objects;
        size_t chunks_before;
        size_t capacity_after;
    };
    // The merged capacity is the number of chunks times the chunk size. Nine objects in chunks of
    // four fill 4 + 4 + 1, so three chunks become one of 3 * 4 = 12.
    const Case cases[] = {
        // A full first chunk plus a partly used one: the second counts at full size.
        {8192, 8192 + 100, 2, 16384},
        {4, 9, 3, 12},
        // Exactly full, nothing beyond: unchanged.
        {4, 4, 1, 4},
        // Not full: the first chunk is kept as it is.
        {4, 3, 1, 4},
        {4, 0, 1, 4},
        // A chunk size of zero still gives every object a slot of its own.
        {0, 3, 3, 3},
    };
    for (const Case& c : cases) {
        ObjectPool<Inst> pool{c.chunk_size};
        for (size_t index = 0; index < c.objects; ++index) {
            pool.Create(Opcode::Void);
        }
        // Has to be read before the release, which folds the chunks into one.
        EXPECT_EQ(pool.NumChunks(), c.chunks_before) << c.objects;
        pool.ReleaseContents();
        ASSERT_EQ(pool.NumChunks(), 1u) << c.objects;
        EXPECT_EQ(pool.ChunkCapacity(0), c.capacity_after) << c.objects;
        EXPECT_EQ(pool.ChunkUsed(0), 0u);
    }
}

TEST(IrObjectPool, ObjectsStayPutAndAreDestroyed) {
    // Static because the member functions of a local struct cannot use an automatic variable of
    // the enclosing function.
    static int live = 0;
    struct Counted {
        Counted() {
            ++live;
        }
        ~Counted() {
            --live;
        }
        int payload[3]{};
    };
    ObjectPool<Counted> pool{2};
    std::vector<Counted*> made;
    // Seven objects do not fit one chunk of two, so the pool grows while earlier pointers are
    // held. The payloads read back below show that growth moved nothing.
    for (int index = 0; index < 7; ++index) {
        made.push_back(pool.Create());
        made.back()->payload[0] = index;
    }
    EXPECT_EQ(live, 7);
    for (int index = 0; index < 7; ++index) {
        EXPECT_EQ(made[index]->payload[0], index);
    }
    pool.ReleaseContents();
    EXPECT_EQ(live, 0);
    // Reuse after a release, and destruction of the pool itself.
    pool.Create();
    // The count is 1 for the object just created in the outer pool. The scoped pool raises it to 2
    // and its destructor brings it back to 1.
    EXPECT_EQ(live, 1);
    {
        ObjectPool<Counted> scoped{2};
        scoped.Create();
        EXPECT_EQ(live, 2);
    }
    EXPECT_EQ(live, 1);
}

TEST_F(IrBlock, PoolsReleaseBlocksWithLinkedInstructions) {
    Pools pools;
    // The second round shows that both pools can be filled again after a release.
    for (int round = 0; round < 2; ++round) {
        Block* block = pools.block_pool.Create(pools.inst_pool);
        Inst* value = &*block->AppendNewInst(Opcode::UndefU32);
        // The sum refers to the first instruction, so the release meets a use between instructions
        // as well as their links in the block.
        block->AppendNewInst(Opcode::IAdd32, {Value{value}, Value{1u}});
        pools.ReleaseContents();
        EXPECT_EQ(pools.block_pool.ChunkUsed(0), 0u);
        EXPECT_EQ(pools.inst_pool.ChunkUsed(0), 0u);
    }

    // A destroyed block leaves its instructions unlinked while the
    // instruction pool still holds them (the sanitizer build also checks the
    // hooks, so releasing the instructions first would stop there).
    Block* block = pools.block_pool.Create(pools.inst_pool);
    Inst* value = &*block->AppendNewInst(Opcode::UndefU32);
    ASSERT_TRUE(value->is_linked());
    pools.block_pool.ReleaseContents();
    // Reading value is valid here because only the block pool was released; its instruction still
    // exists.
    EXPECT_FALSE(value->is_linked());
    pools.inst_pool.ReleaseContents();
}

TEST_F(IrBlock, CollectBlocksTakesBlockNodesInOrder) {
    Block* first = NewBlock();
    Block* second = NewBlock();
    AbstractSyntaxList list(5);
    list[0].type = AbstractSyntaxNode::Type::Block;
    list[0].data.block = first;
    list[1].type = AbstractSyntaxNode::Type::If;
    // second is named by the If node and again by a Block node. The expected list holds it once,
    // so blocks referred to by other node kinds are not collected.
    list[1].data.if_node.body = second;
    list[2].type = AbstractSyntaxNode::Type::Block;
    list[2].data.block = second;
    list[3].type = AbstractSyntaxNode::Type::EndIf;
    list[4].type = AbstractSyntaxNode::Type::Return;
    EXPECT_EQ(CollectBlocks(list), (BlockList{first, second}));

    // A node appended before its kind is known is a Block node without a block.
    const AbstractSyntaxNode blank{};
    EXPECT_EQ(blank.type, AbstractSyntaxNode::Type::Block);
    EXPECT_EQ(blank.data.block, nullptr);
}

} // namespace
} // namespace Shader::IR
