#pragma once
// The fragment stage generated for a pipeline without a pixel shader under clip-distance
// emulation: it demotes the fragments that a negative clip distance would have clipped.
#include <cstdint>
#include <vector>

#include "shader_recompiler/runtime_info.h"

namespace Shader::Backend::SPIRV {

// The distances tested are those the vertex stage's output map names (ClipDist k, wherever
// the map places it) or, when it names none, the enabled user clip planes, which the vertex
// stage then computes as distances 0-5. With emulation the vertex stage writes distance k as
// component k of the output at location 0, so that component is what is tested. A distance
// beyond 3 has no place there: the process stops, naming the vertex shader.
std::vector<uint32_t> EmitDiscardShaderSPIRV(const VertexOutputMap& outputs,
                                             uint32_t clip_plane_enables, uint64_t vertex_hash);

} // namespace Shader::Backend::SPIRV
