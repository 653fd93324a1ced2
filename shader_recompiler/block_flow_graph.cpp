/*
 * Mirrors a hand-linked list of IR blocks as flow blocks, so that structuring needs no GCN code.
 * The graph is built from an empty instruction span, which leaves it without blocks. One loop then
 * creates a flow block per IR block, and a second turns the successor lists into edges and
 * predecessor counts.
 */
#include "shader_recompiler/block_flow_graph.h"

#include <unordered_map>
#include "common/assert.h"
#include "shader_recompiler/ir/basic_block.h"

namespace Shader {

namespace {

// Searches backwards, so the last ConditionRef wins over earlier ones. An empty result means
// neither source exists, which the two-successor case asserts on.
IR::Value BranchCondition(IR::Block& block) {
    if (!block.Cond().IsEmpty()) {
        return block.Cond();
    }
    for (auto it = block.Instructions().rbegin(); it != block.Instructions().rend(); ++it) {
        if (it->GetOpcode() == IR::Opcode::ConditionRef) {
            return IR::Value{&*it};
        }
    }
    return {};
}

} // namespace

std::unique_ptr<ControlFlowGraph> BuildBlockFlowGraph(FlowBlockPool& pool,
                                                      const IR::Program& program) {
    auto cfg = std::make_unique<ControlFlowGraph>(pool, std::span<const GcnInstruction>{});
    std::unordered_map<const IR::Block*, FlowBlock*> flow_of;
    uint32_t address = 0;
    for (IR::Block* const block : program.blocks) {
        FlowBlock* const flow = pool.Create();
        // Made-up addresses, 4 apart, keep the blocks in list order: the third block spans 8 to
        // 12.
        flow->begin = address;
        flow->end = address + 4;
        address += 4;
        flow->ir = block;
        block->SetCfgBlock(flow);
        flow_of.emplace(block, flow);
        cfg->blocks.insert(cfg->blocks.end(), *flow);
    }
    // Needs a loop of its own because a block may branch to one later in the list, whose flow
    // block must exist by then.
    for (IR::Block* const block : program.blocks) {
        FlowBlock& flow = *flow_of.at(block);
        const auto successors = block->ImmSuccessors();
        const auto target = [&](IR::Block* successor) {
            const auto it = flow_of.find(successor);
            ASSERT_MSG(it != flow_of.end(), "Branch to a block outside the program's list");
            ASSERT_MSG(it->second != flow_of.at(program.blocks.front()),
                       "Branch to the entry block of a program built without a graph");
            // Counts edges, not distinct blocks: two successors naming the same block add 2.
            ++it->second->num_predecessors;
            return it->second;
        };
        switch (successors.size()) {
        case 0:
            flow.end_class = EndClass::Exit;
            break;
        case 1:
            flow.cond = IR::Condition::True;
            flow.branch_true = target(successors[0]);
            break;
        case 2: {
            const IR::Value cond = BranchCondition(*block);
            ASSERT_MSG(!cond.IsEmpty(), "Block with two successors and no branch condition");
            block->SetCond(cond);
            // Any condition other than True and False: the structurer reads the block's.
            flow.cond = IR::Condition::Scc1;
            flow.branch_true = target(successors[0]);
            flow.branch_false = target(successors[1]);
            break;
        }
        default:
            UNREACHABLE_MSG("Block with {} successors", successors.size());
        }
    }
    return cfg;
}

} // namespace Shader
