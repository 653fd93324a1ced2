#pragma once
// The one entry into shader recompilation, and the raw shader dumps of the pipeline cache.
#include <cstdint>
#include <span>
#include <string_view>
#include "shader_recompiler/frontend/control_flow_graph.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader {

// Decodes the code words, builds their control-flow graph and translates it into a program in
// `pools` (whose earlier contents are released). Stops on empty code and, after logging every
// instruction it could not translate, on a failed translation.
IR::Program TranslateProgram(std::span<const uint32_t> code, IR::Pools& pools, Info& info,
                             const RuntimeInfo& runtime_info, const Profile& profile);

// Translates every block of the graph into the program's block list, emits the stage prologue
// and links the blocks.
void EmitControlFlowGraph(IR::Program& program, IR::Pools& pools, ControlFlowGraph& cfg,
                          const RuntimeInfo& runtime_info, const Profile& profile);

// When shader dumps are on, writes the words raw to "<stage>_<hash>_<permutation>.<extension>"
// in the dumps folder of the user shader folder. A file that cannot be opened is skipped.
void DumpShader(std::span<const uint32_t> words, uint64_t hash, HwStage stage,
                uint32_t permutation, std::string_view extension);

} // namespace Shader
