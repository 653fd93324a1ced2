#pragma once
// Where one stage's program and user data live in guest memory.
#include <cstdint>
#include <span>

namespace Shader {

struct ShaderParams {
    const uint32_t* user_data = nullptr; // the stage's 16 user-data registers
    std::span<const uint32_t> code;      // word count from the program's binary-information trailer
    uint64_t hash = 0;                   // from the same trailer
};

} // namespace Shader
