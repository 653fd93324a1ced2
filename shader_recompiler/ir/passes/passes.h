#pragma once
// The IR passes that turn a translated program into the one the backend emits.
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/program.h"

namespace Shader::Optimization {

// Replaces register, flag, goto-variable and virtual-register accesses by SSA values, with
// phis where control flow merges; trivial phis are removed at the end.
void SsaRewritePass(IR::Program& program);

// Folds immediates, collapses inverse pairs and puts commutative operations into canonical
// form (immediate on the right). Takes the post-order block list.
void ConstantPropagationPass(IR::BlockList& post_order);

// Removes every instruction that cannot influence an effect, unused phi cycles included.
void RemoveUnusedCodePass(IR::Program& program);

} // namespace Shader::Optimization
