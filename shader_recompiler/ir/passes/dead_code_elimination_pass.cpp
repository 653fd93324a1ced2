// Removal of instructions whose results cannot reach an effect. Use counts alone miss cycles
// (loop phis that only feed their own increment), so roots are marked and the rest swept.
#include <deque>
#include <iterator>
#include <utility>
#include <vector>
#include <unordered_set>
#include "shader_recompiler/ir/passes/passes.h"

namespace Shader::Optimization {
void RemoveUnusedCodePass(IR::Program& program) {
    std::unordered_set<IR::Inst*> live;
    std::deque<IR::Inst*> queue;
    for (IR::Block* const block : program.post_order_blocks) {
        auto& list = block->Instructions();
        // Walked backwards so that a chain of unused instructions goes in one sweep.
        for (auto it = list.end(); it != list.begin();) {
            const auto current = std::prev(it);
            IR::Inst& inst = *current;
            if (inst.MayHaveSideEffects()) {
                if (live.insert(&inst).second) {
                    queue.push_back(&inst);
                }
                it = current;
            } else if (!inst.HasUses()) {
                inst.Invalidate();
                it = list.erase(current);
                block->SetNumInstructions(block->NumInstructions() - 1);
            } else {
                it = current;
            }
        }
    }
    const auto mark = [&](const IR::Value& value) {
        if (!value.IsImmediate() && live.insert(value.InstPtr()).second) {
            queue.push_back(value.InstPtr());
        }
    };
    while (!queue.empty()) {
        IR::Inst* const inst = queue.front();
        queue.pop_front();
        if (inst->GetOpcode() == IR::Opcode::Phi) {
            for (const IR::PhiOperand& operand : inst->PhiOperands()) {
                mark(operand.value);
            }
        } else {
            for (const IR::Value& arg : inst->Args()) {
                mark(arg);
            }
        }
    }
    // Invalidate everything dead first: a dead instruction may still be used by another dead
    // one in a later block, and clearing arguments before unlinking keeps use lists exact.
    std::vector<std::pair<IR::Block*, IR::Inst*>> dead;
    for (IR::Block* const block : program.post_order_blocks) {
        for (IR::Inst& inst : block->Instructions()) {
            if (!live.contains(&inst)) {
                dead.emplace_back(block, &inst);
            }
        }
    }
    for (const auto& [block, inst] : dead) {
        inst->Invalidate();
    }
    for (const auto& [block, inst] : dead) {
        block->Instructions().erase(block->Instructions().iterator_to(*inst));
        block->SetNumInstructions(block->NumInstructions() - 1);
    }
}

} // namespace Shader::Optimization
