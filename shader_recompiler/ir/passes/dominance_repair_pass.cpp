#include <boost/container/small_vector.hpp>
#include "shader_recompiler/ir/dominance.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/passes.h"

namespace Shader::Optimization {
namespace {

bool Dominates(const IR::Block* dominator, const IR::Block* block) {
    while (block) {
        if (block == dominator) {
            return true;
        }
        const IR::Block* const up = block->ImmDominator();
        if (up == block) {
            return false;
        }
        block = up;
    }
    return false;
}

} // namespace

void DominanceRepairPass(IR::Program& program) {
    // Blocks the entry cannot reach keep no dominator from an earlier computation.
    for (IR::Block* const block : program.blocks) {
        block->SetImmDominator(nullptr);
    }
    IR::ComputeImmediateDominators(program.post_order_blocks);
    IR::ComputeDominanceFrontiers(program.post_order_blocks);
    boost::container::small_vector<IR::Use, 2> offending;
    for (IR::Block* const block : program.post_order_blocks) {
        for (IR::Inst& inst : block->Instructions()) {
            if (!inst.HasUses()) {
                continue;
            }
            offending.clear();
            for (const IR::Use& use : inst.Uses()) {
                if (!Dominates(block, use.user->GetParent())) {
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
