#pragma once
#include <cstdint>
#include <string_view>

namespace Shader::IR {

// The condition of a GCN branch; False and True need no condition value.
enum class Condition : uint32_t {
    False = 0,
    True = 1,
    Scc0 = 2,
    Scc1 = 3,
    Vccz = 4,
    Vccnz = 5,
    Execz = 6,
    Execnz = 7,
};

// Stops the process on a value above 7.
std::string_view NameOf(Condition condition);

} // namespace Shader::IR
