#pragma once
// Seam for the auxiliary tessellation shader generators, which are not built yet: the stages
// that draw rectangle and quad lists. Until they land every call throws AuxiliaryShaderMissing,
// so a pipeline that needs one is refused (its key fails) instead of being built without them.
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

} // namespace Vulkan::PendingAuxiliaryShaders
