#pragma once
// User clip planes and clip distances: vertex shaders compute the plane distances, and fragment
// shaders drop what the host does not clip when the distances are emulated.
#include "shader_recompiler/ir/program.h"

namespace Shader {
struct RuntimeInfo;
}

namespace Shader::Optimization {

// Fragment shaders with clip-distance emulation: right after the prologue's first following
// instruction, the four distances are read from the parameter after the shader's own inputs
// and any one below zero discards (a NaN distance keeps the fragment). The runtime record is
// not changed: the backend places that parameter after the record's input count.
void InjectClipDistanceAttributes(IR::Program& program, const RuntimeInfo& runtime_info);

// Vertex hardware stages: adds the plane buffer binding (six planes of four floats), and for
// every enabled plane a clip distance, the final position dotted with the plane. A shader that
// writes its own clip distances, or not all four position components, gets none.
void LowerUserClipPlanes(IR::Program& program, const RuntimeInfo& runtime_info);

} // namespace Shader::Optimization
