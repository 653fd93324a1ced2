#pragma once
// Seam for the shader track's walker registration, which is being built: it will accept only
// the walker's own instruction forms from a stored record and return the registered code. Until
// then every stored walker is refused, and the stage that needs it is compiled again.
#include <cstdint>
#include <span>

#include "shader_recompiler/info.h"

namespace Vulkan::PendingSrtWalkerStore {

// The registered walker for the stored code bytes, or null when they are refused.
Shader::SrtWalker AppendStoredSrtWalker(std::span<const uint8_t> code);

} // namespace Vulkan::PendingSrtWalkerStore
