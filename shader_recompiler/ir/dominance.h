#pragma once
#include "shader_recompiler/ir/basic_block.h"

namespace Shader::IR {

// Immediate dominators of the blocks of a post-order list (the entry, last,
// dominates itself). Predecessors outside the list cannot be reached from the
// entry and are ignored.
void ComputeImmediateDominators(const BlockList& post_order);

// Dominance frontiers of the blocks of a post-order list, after the
// dominators. Each frontier is rebuilt from scratch and holds no duplicates.
void ComputeDominanceFrontiers(const BlockList& post_order);

} // namespace Shader::IR
