#pragma once
// Turns the translated control-flow graph into the structured syntax list the backend needs:
// every branch becomes part of an if, a loop or a break (goto elimination with boolean goto
// variables carrying branch decisions across the moves).
#include "shader_recompiler/frontend/control_flow_graph.h"
#include "shader_recompiler/ir/abstract_syntax_list.h"
#include "shader_recompiler/ir/basic_block.h"

namespace Shader {

// Every block of the graph must carry its IR block, conditional blocks their condition
// reference, and the IR blocks no edges yet. Adds the edges the list implies, new IR blocks
// and instructions from the pools, and placeholder flow blocks from the graph's pool.
IR::AbstractSyntaxList BuildAbstractSyntaxList(IR::Pools& pools, ControlFlowGraph& cfg);

} // namespace Shader
