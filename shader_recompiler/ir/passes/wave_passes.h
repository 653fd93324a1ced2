#pragma once
// Compute shaders written for 64-lane waves that run in lockstep, on hosts whose subgroups are
// smaller or whose workgroups are split: barriers between shared-memory phases, and the few
// operations whose result spans the whole wave rebuilt through shared memory.
#include <vector>
#include "shader_recompiler/ir/abstract_syntax_list.h"
#include "shader_recompiler/ir/program.h"

namespace Shader {
struct Profile;
struct RuntimeInfo;
} // namespace Shader

namespace Shader::Optimization {

// Compute shaders with shared memory: workgroup barriers where every invocation reaches them
// (64-invocation workgroups on devices that ask for them), subgroup barriers between the read
// and write phases of every block otherwise. Needs the structured syntax list.
void SharedMemoryBarrierPass(IR::Program& program, const RuntimeInfo& runtime_info,
                             const Profile& profile);

// The blocks of the structured list that every invocation reaches together: outside loops
// and outside ifs on a lane or invocation id. Empty when the list does not nest properly.
std::vector<IR::Block*> FindUniformBlocks(const IR::AbstractSyntaxList& syntax_list);

// Compute workgroups larger than one host subgroup of fewer than 64 lanes: 64-bit ballots
// split into halves and constant-lane reads (in uniform blocks) and the lower-lanes mask are
// rebuilt for the 64-lane wave through a scratch area behind the shader's shared memory.
void LowerWave64BallotPass(IR::Program& program, const RuntimeInfo& runtime_info,
                           const Profile& profile);

} // namespace Shader::Optimization
