#pragma once
// IR clean-up passes: read-lane elimination, phi simplification and the lowering of 64-bit
// float code for devices without 64-bit floats.
#include "shader_recompiler/ir/program.h"

namespace Shader::Optimization {

// Every 64-bit float operation becomes its 32-bit twin; packing two words into a double and
// unpacking one become binary64 <-> binary32 conversions built from integer operations
// (out-of-range doubles narrow to infinity or zero, sign kept). Any instruction that would
// still carry a 64-bit float afterwards stops the process naming its opcode.
void LowerFloat64Pass(IR::Program& program);

// A lane read at an immediate lane of a vector built by lane writes (through phis too) becomes
// the value written there; new 32-bit phis carry it through the phis, and phis made trivial
// are removed. Webs with a computed-lane write or another lane read are left alone.
void ReadLaneEliminationPass(IR::Program& program);

// Over the strongly connected components of the phi graph: an operation shared by every
// incoming value is moved out of the phis, and components that compute the same thing are
// merged (the duplicates are left without uses).
void PhiSimplificationPass(IR::Program& program);

} // namespace Shader::Optimization
