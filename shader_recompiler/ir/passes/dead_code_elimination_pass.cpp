// Removal of instructions whose results cannot reach an effect. Use counts alone miss cycles
// (loop phis that only feed their own increment), so roots are marked and the rest swept.
#include <iterator>
#include <vector>
#include "shader_recompiler/ir/passes/passes.h"

namespace Shader::Optimization {
namespace {

// The live mark lives in the instruction's definition id, which is free for passes until the
// backend numbers the results: a flag per instruction instead of a hash set keeps the pass
// linear without an allocation per live instruction.
constexpr uint32_t kDead = 0;
constexpr uint32_t kLive = 1;

} // namespace

void RemoveUnusedCodePass(IR::Program& program) {
    std::vector<IR::Inst*> work;
    for (IR::Block* const block : program.post_order_blocks) {
        auto& list = block->Instructions();
        // Walked backwards so that a chain of unused instructions goes in one sweep.
        for (auto it = list.end(); it != list.begin();) {
            const auto current = std::prev(it);
            IR::Inst& inst = *current;
            if (inst.MayHaveSideEffects()) {
                inst.SetDefinition(kLive);
                work.push_back(&inst);
                it = current;
            } else if (!inst.HasUses()) {
                inst.Invalidate();
                it = list.erase(current);
                block->SetNumInstructions(block->NumInstructions() - 1);
            } else {
                inst.SetDefinition(kDead);
                it = current;
            }
        }
    }
    const auto mark = [&](const IR::Value& value) {
        if (!value.IsImmediate()) {
            IR::Inst* const inst = value.InstPtr();
            if (inst->Definition() != kLive) {
                inst->SetDefinition(kLive);
                work.push_back(inst);
            }
        }
    };
    while (!work.empty()) {
        IR::Inst* const inst = work.back();
        work.pop_back();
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
    // Every user of a dead instruction is dead too, so each can go as it is met: its use
    // records are dropped when its own dead users are invalidated, wherever they stand.
    for (IR::Block* const block : program.post_order_blocks) {
        auto& list = block->Instructions();
        for (auto it = list.begin(); it != list.end();) {
            if (it->Definition() == kLive) {
                ++it;
                continue;
            }
            it->Invalidate();
            it = list.erase(it);
            block->SetNumInstructions(block->NumInstructions() - 1);
        }
    }
}

} // namespace Shader::Optimization
