#pragma once
// The fixed list of IR passes that turns a translated program into the one the backend emits.
#include "shader_recompiler/frontend/control_flow_graph.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader {

// Runs every pass in order over the program (its information record included), structuring
// its control flow from the graph it was translated from; placeholder blocks come from the
// graph's pool.
void RunPassSequence(IR::Program& program, IR::Pools& pools, ControlFlowGraph& cfg,
                     const RuntimeInfo& runtime_info, const Profile& profile);

// Steps of the sequence that need the graph, exposed for measurement: clears every block's
// edges and register values, lowers phis, builds the structured list (the program's block
// and post-order lists follow it) and repairs dominance.
void StructureControlFlow(IR::Program& program, IR::Pools& pools, ControlFlowGraph& cfg);

// The same for a program whose blocks were linked by hand: its flow graph is made from the
// block list and edges (BuildBlockFlowGraph), new blocks and instructions come from the pools.
void RunPassSequence(IR::Program& program, IR::Pools& pools, const RuntimeInfo& runtime_info,
                     const Profile& profile);

} // namespace Shader
