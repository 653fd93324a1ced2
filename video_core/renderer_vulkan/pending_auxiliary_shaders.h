#pragma once
// Seam for the auxiliary shader generators, which are not built yet: the tessellation stages
// that draw rectangle and quad lists, and the fragment stage that discards what user clip
// distances cut away. Until they land every call throws AuxiliaryShaderMissing, so a pipeline
// that needs one is refused (its key fails) instead of being built without the stage.
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "shader_recompiler/runtime_info.h"

namespace Vulkan::PendingAuxiliaryShaders {

class AuxiliaryShaderMissing : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Kind 0 rectangle-list control, 1 quad-list control, 2 evaluation.
std::vector<uint32_t> EmitAuxiliaryTessellationSPIRV(uint32_t kind,
                                                     const Shader::PixelRuntimeInfo& fragment);
std::vector<uint32_t> EmitDiscardShaderSPIRV(const Shader::VertexOutputMap& outputs);

} // namespace Vulkan::PendingAuxiliaryShaders
