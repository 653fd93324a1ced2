#pragma once
// The tessellation stages generated for rectangle-list and quad-list draws, which the host
// draws as patch lists of 3 or 4 control points: a control stage that makes each patch a quad
// of four control points with every level 1.0, and an evaluation stage on the quad domain that
// gives each corner the position and attributes of its control point.
#include <cstdint>
#include <vector>

#include "shader_recompiler/runtime_info.h"

namespace Shader::Backend::SPIRV {

enum class AuxiliaryTessellationKind : uint32_t {
    RectListControl = 0, // computes the fourth corner of the rectangle
    QuadListControl = 1, // only reorders the four vertices
    QuadEvaluation = 2,
};

// The attributes passed on are the fragment stage's non-default inputs at their parameter
// index; under clip-distance emulation they move up one location and the distances follow at
// location 0, as the vertex and fragment stages place them. Any other kind stops the process,
// naming it.
std::vector<uint32_t> EmitAuxiliaryTessellationSPIRV(uint32_t kind,
                                                     const PixelRuntimeInfo& fragment);

} // namespace Shader::Backend::SPIRV
