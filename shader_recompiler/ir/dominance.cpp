#include "shader_recompiler/ir/dominance.h"

namespace Shader::IR {

namespace {

// Blocks that the entry cannot reach are not in the list and may carry stale
// numbers or dominators from an earlier walk.
bool InList(const BlockList& post_order, const Block* block) {
    const uint32_t number = block->PostOrderNumber();
    return number < post_order.size() && post_order[number] == block;
}

Block* Intersect(Block* a, Block* b) {
    while (a != b) {
        while (b->PostOrderNumber() < a->PostOrderNumber()) {
            b = b->ImmDominator();
        }
        while (a->PostOrderNumber() < b->PostOrderNumber()) {
            a = a->ImmDominator();
        }
    }
    return a;
}

} // namespace

void ComputeImmediateDominators(const BlockList& post_order) {
    if (post_order.empty()) {
        return;
    }
    for (Block* block : post_order) {
        block->SetImmDominator(nullptr);
    }
    Block* const entry = post_order.back();
    entry->SetImmDominator(entry);

    bool changed = true;
    while (changed) {
        changed = false;
        for (size_t index = post_order.size() - 1; index-- > 0;) {
            Block* const block = post_order[index];
            Block* new_idom = nullptr;
            for (Block* pred : block->ImmPredecessors()) {
                if (!InList(post_order, pred) || pred->ImmDominator() == nullptr) {
                    continue;
                }
                new_idom = new_idom == nullptr ? pred : Intersect(pred, new_idom);
            }
            if (new_idom != block->ImmDominator()) {
                block->SetImmDominator(new_idom);
                changed = true;
            }
        }
    }
}

void ComputeDominanceFrontiers(const BlockList& post_order) {
    if (post_order.empty()) {
        return;
    }
    Block* const entry = post_order.back();
    for (Block* block : post_order) {
        block->DomFrontier().clear();
    }
    for (Block* join : post_order) {
        const auto preds = join->ImmPredecessors();
        // A single predecessor is the join's immediate dominator, except at
        // the entry, which nothing dominates strictly.
        if (preds.size() < 2 && join != entry) {
            continue;
        }
        // Nothing strictly dominates the entry, so a walk towards a join at
        // the entry climbs through the entry itself.
        Block* const stop = join == entry ? nullptr : join->ImmDominator();
        for (Block* runner : preds) {
            // An unreachable predecessor has no dominator chain to walk.
            if (!InList(post_order, runner)) {
                continue;
            }
            while (runner != stop) {
                BlockList& frontier = runner->DomFrontier();
                // Chains of two predecessors can share blocks; the join is the
                // last entry added to any of them.
                if (frontier.empty() || frontier.back() != join) {
                    frontier.push_back(join);
                }
                if (runner == entry) {
                    break;
                }
                runner = runner->ImmDominator();
            }
        }
    }
}

} // namespace Shader::IR
