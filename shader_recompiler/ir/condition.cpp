/*
 * Maps each branch condition to the spelling of its enumerator, for example 5 to "Vccnz"; the
 * returned views point at string literals, so they stay valid for the whole run.
 */
#include "shader_recompiler/ir/condition.h"
#include "common/assert.h"

namespace Shader::IR {

std::string_view NameOf(Condition condition) {
    switch (condition) {
    case Condition::False:
        return "False";
    case Condition::True:
        return "True";
    case Condition::Scc0:
        return "Scc0";
    case Condition::Scc1:
        return "Scc1";
    case Condition::Vccz:
        return "Vccz";
    case Condition::Vccnz:
        return "Vccnz";
    case Condition::Execz:
        return "Execz";
    case Condition::Execnz:
        return "Execnz";
    }
    // Reached only by a value cast from outside the enumeration.
    UNREACHABLE();
}

} // namespace Shader::IR
