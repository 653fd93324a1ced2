#pragma once
// A flow graph for a program whose blocks were linked by hand instead of translated from GCN
// code, so that the pass sequence structures it like a translated one.
#include <memory>
#include "shader_recompiler/frontend/control_flow_graph.h"
#include "shader_recompiler/ir/program.h"

namespace Shader {

// One flow block per IR block, in block-list order; the first is the entry and nothing may
// branch to it. A block with two successors branches to the first when its condition holds:
// the block's recorded condition, else the last ConditionRef in it. A block without either,
// or with more than two successors, stops.
std::unique_ptr<ControlFlowGraph> BuildBlockFlowGraph(FlowBlockPool& pool,
                                                      const IR::Program& program);

} // namespace Shader
