#pragma once
#include <cstddef>
#include <string>
#include "shader_recompiler/ir/basic_block.h"

namespace Shader::IR {

// The dump's number for an instruction, given on first meeting.
size_t InstNumber(const Inst* inst, InstNumbering& inst_numbers, size_t& inst_index);
// The dump's text for one argument.
std::string ArgText(const Value& arg, InstNumbering& inst_numbers, size_t& inst_index);

} // namespace Shader::IR
