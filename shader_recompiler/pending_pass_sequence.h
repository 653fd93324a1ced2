#pragma once
// Seam for the pass sequence that runs at the end of every translation (SSA form, folding,
// resource passes, structured control flow, information collection), which is not built yet.
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader {

// Says once that the passes are missing and leaves the program as translated: register
// instructions, no syntax list, no resource lists in its information record.
void RunPendingPassSequence(IR::Program& program, const RuntimeInfo& runtime_info,
                            const Profile& profile);

} // namespace Shader
