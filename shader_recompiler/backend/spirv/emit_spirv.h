#pragma once
// Module emission: one translated shader stage in, the words of its SPIR-V module out.
#include <cstdint>
#include <vector>

#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/ir/opcodes.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"
#include "shader_recompiler/stage_extras.h"
#include "spirv_builder/operand_types.h"

namespace Shader::IR {
class Inst;
}

namespace Shader::Backend::SPIRV {

class EmitContext;

// Writes the definition word of every block and instruction of the program. Advances
// binding.unified and binding.buffer (resources) and binding.user_data (user-data registers
// read). Failures stop the process.
std::vector<uint32_t> EmitSPIRV(const Profile& profile, const RuntimeInfo& runtime_info,
                                const IR::Program& program, Bindings& binding,
                                const StageExtras& extras = {});

// Hands one instruction to its opcode's emitter and records the result as its definition.
void EmitInst(EmitContext& ctx, IR::Inst* inst);

// Whether the opcode has an emitter; EmitInst stops on the others, naming the opcode.
bool HasEmitter(IR::Opcode op);

// The steps after the entry function's body: execution model and modes, entry point,
// capabilities, extensions and float controls. `program` (may be null) gives the syntax list
// and blocks the geometry output-vertex limit looks at; without it the limit is not applied.
void FinishEntryPoint(EmitContext& ctx, SpirvBuilder::Id main, const IR::Program* program);

} // namespace Shader::Backend::SPIRV
