#pragma once
// Text form of decoded GCN instructions: the opcode name in lower case and the operands in
// the order and spelling of the usual GCN assembly syntax, so that a listing reads like the
// assembly it came from. Register ranges are widened from the operand types where the
// decoded record knows them.
#include <string>
#include "shader_recompiler/frontend/instruction.h"

namespace Shader::Disassembler {

std::string FormatOperand(const GcnOperand& op, unsigned dwords = 1);
// "name operands modifiers", without the length.
std::string FormatInstruction(const GcnInstruction& inst);

} // namespace Shader::Disassembler
