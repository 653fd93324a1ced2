/*
 * Recomputes dominators and frontiers, then finds values used in blocks that their defining block
 * does not dominate. Each such value is stored to a fresh virtual register right after its
 * definition, and the offending operands are redirected to reads of that register. The dominance
 * test is per block, so the order of instructions inside one block is not examined.
 */
#include <utility>
#include <vector>
#include <boost/container/small_vector.hpp>
#include "shader_recompiler/ir/dominance.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/passes.h"

namespace Shader::Optimization {
namespace {

// Entry and exit times of a walk of the dominator tree: a block dominates another when its
// interval holds the other's, so each use is checked in constant time.
class DominatorIntervals {
public:
    explicit DominatorIntervals(const IR::BlockList& post_order) : list{post_order} {
        const size_t count = post_order.size();
        enter.assign(count, 0);
        leave.assign(count, 0);
        first_child.assign(count + 1, 0);
        // The entry is last in post order and has no parent to be counted under, so both loops
        // over parents stop one short of it.
        for (size_t i = 0; i + 1 < count; ++i) {
            ++first_child[Index(post_order[i]->ImmDominator())];
        }
        // Turns child counts into start offsets. With three blocks and both others under the
        // entry, counts 0,0,2,0 become 0,0,0,2, so the children of node n occupy first_child[n] up
        // to first_child[n + 1].
        for (size_t i = 0, sum = 0; i <= count; ++i) {
            const size_t n = first_child[i];
            first_child[i] = sum;
            sum += n;
        }
        children.resize(count);
        std::vector<size_t> fill(first_child.begin(), first_child.end() - 1);
        for (size_t i = 0; i + 1 < count; ++i) {
            children[fill[Index(post_order[i]->ImmDominator())]++] = i;
        }
        if (count == 0) {
            return;
        }
        uint32_t clock = 0;
        std::vector<std::pair<size_t, size_t>> stack{{count - 1, first_child[count - 1]}};
        enter[count - 1] = clock++;
        while (!stack.empty()) {
            auto& [node, next] = stack.back();
            if (next == first_child[node + 1]) {
                leave[node] = clock++;
                stack.pop_back();
                continue;
            }
            // The cursor is advanced before the push because emplace_back may reallocate the stack
            // and leave node and next dangling.
            const size_t child = children[next++];
            enter[child] = clock++;
            stack.emplace_back(child, first_child[child]);
        }
    }

    bool Dominates(const IR::Block* dominator, const IR::Block* block) const {
        if (!Contains(dominator) || !Contains(block)) {
            return false;
        }
        const size_t a = Index(dominator);
        const size_t b = Index(block);
        return enter[a] <= enter[b] && leave[b] <= leave[a];
    }

private:
    // A block outside the list may carry a number that belongs to another block, so the entry at
    // that index must be this very block.
    bool Contains(const IR::Block* block) const {
        const size_t index = block->PostOrderNumber();
        return index < list.size() && list[index] == block;
    }
    static size_t Index(const IR::Block* block) {
        return block->PostOrderNumber();
    }

    const IR::BlockList& list;
    std::vector<uint32_t> enter;
    std::vector<uint32_t> leave;
    std::vector<size_t> first_child;
    std::vector<size_t> children;
};

} // namespace

void DominanceRepairPass(IR::Program& program) {
    // Blocks the entry cannot reach keep no dominator from an earlier computation.
    for (IR::Block* const block : program.blocks) {
        block->SetImmDominator(nullptr);
    }
    IR::ComputeImmediateDominators(program.post_order_blocks);
    IR::ComputeDominanceFrontiers(program.post_order_blocks);
    // Reads the immediate dominators just computed and keeps a reference to the block list, so the
    // list must not change while this is in use.
    const DominatorIntervals dominance{program.post_order_blocks};
    boost::container::small_vector<IR::Use, 2> offending;
    for (IR::Block* const block : program.post_order_blocks) {
        for (IR::Inst& inst : block->Instructions()) {
            if (!inst.HasUses()) {
                continue;
            }
            // Uses are copied before anything is rewritten: the store adds a use of the value and
            // each SetArg takes one away.
            offending.clear();
            for (const IR::Use& use : inst.Uses()) {
                if (!dominance.Dominates(block, use.user->GetParent())) {
                    offending.push_back(use);
                }
            }
            if (offending.empty()) {
                continue;
            }
            const IR::VirtualReg reg{program.next_virtual_reg++, inst.Type()};
            const auto after = std::next(IR::Block::InstructionList::s_iterator_to(inst));
            IR::IREmitter{*block, after}.SetVirtualRegister(reg, IR::Value{&inst});
            for (const IR::Use& use : offending) {
                IR::IREmitter ir{*use.user};
                use.user->SetArg(use.operand, ir.GetVirtualRegister(reg));
            }
        }
    }
}

} // namespace Shader::Optimization
