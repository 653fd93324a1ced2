#pragma once
#include <cstdint>
#include <string>

namespace Shader::IR {

// Tessellation patch slots; slot 6 + n is generic component n.
enum class Patch : uint64_t {
    TessellationLodLeft = 0,
    TessellationLodTop = 1,
    TessellationLodRight = 2,
    TessellationLodBottom = 3,
    TessellationLodInteriorU = 4,
    TessellationLodInteriorV = 5,
};

constexpr uint64_t kFirstGenericPatchSlot = 6;

constexpr Patch PatchComponent(uint64_t index) {
    return static_cast<Patch>(kFirstGenericPatchSlot + index);
}

std::string NameOf(Patch patch);

} // namespace Shader::IR
