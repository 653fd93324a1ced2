#pragma once
#include "shader_recompiler/ir/basic_block.h"

namespace Shader::IR {

// The blocks reachable from entry, each after all of its successors (entry
// last); stores each block's index in the list as its post-order number.
BlockList PostOrder(Block* entry);

} // namespace Shader::IR
