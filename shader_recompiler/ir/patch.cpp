/*
 * Turns a tessellation patch slot into readable text, with fixed names for the tessellation levels
 * and a number for generic components.
 */
#include "shader_recompiler/ir/patch.h"
#include <fmt/format.h>

namespace Shader::IR {

std::string NameOf(Patch patch) {
    switch (patch) {
    case Patch::TessellationLodLeft:
        return "TessellationLodLeft";
    case Patch::TessellationLodTop:
        return "TessellationLodTop";
    case Patch::TessellationLodRight:
        return "TessellationLodRight";
    case Patch::TessellationLodBottom:
        return "TessellationLodBottom";
    case Patch::TessellationLodInteriorU:
        return "TessellationLodInteriorU";
    case Patch::TessellationLodInteriorV:
        return "TessellationLodInteriorV";
    }
    // Slots 0 to 5 have returned above, so the unsigned subtraction cannot wrap: slot 9 gives
    // Component3.
    return fmt::format("Component{}", static_cast<uint64_t>(patch) - kFirstGenericPatchSlot);
}

} // namespace Shader::IR
