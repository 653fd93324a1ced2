#pragma once
// The IR passes that turn a translated program into the one the backend emits.
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/program.h"

namespace Shader::IR {
class IREmitter;
}

namespace Shader::Optimization {

// Replaces register, flag, goto-variable and virtual-register accesses by SSA values, with
// phis where control flow merges; trivial phis are removed at the end.
void SsaRewritePass(IR::Program& program);

// Folds immediates, collapses inverse pairs and puts commutative operations into canonical
// form (immediate on the right). Takes the post-order block list.
void ConstantPropagationPass(IR::BlockList& post_order);

// Removes every instruction that cannot influence an effect, unused phi cycles included.
void RemoveUnusedCodePass(IR::Program& program);

// Inverse ballots of lane masks built from per-lane flags (ballots, 64-bit logic, selects and
// phis of them) become that per-lane logic; ballot/inverse-ballot pairs cancel. Identical bit
// casts, unpacks and ballots of a block are merged first, and unpack/pack round trips folded.
void InverseBallotEliminationPass(IR::Program& program);

// Masked bit counts, float class tests and bit fields of the packed ancillary fragment input
// become plain IR. An ancillary field outside the sample and render-target indices stops.
void LowerHardwareIntrinsics(IR::Program& program);

// Replaces every phi by a register read: tagged phis read their GCN register or flag again,
// untagged ones get a fresh virtual register written at the end of each predecessor. Run on
// a program whose edges were cleared, before the structured list is built.
void LowerPhisToRegs(IR::Program& program);

// The read of the register or flag a tag names, emitted at the emitter's insertion point.
// Goto-variable and unknown tags stop the process.
IR::Value LoadForRegType(IR::IREmitter& ir, const IR::RegTag& tag);

// Routes every value whose definition no longer dominates a use through a virtual register:
// a store right after the definition, a load right before each such use.
void DominanceRepairPass(IR::Program& program);

// Fragment shaders on devices that ask for it: a float-to-integer truncation (floor, trunc or
// conversion) of an interpolated parameter gets the value times 1 + 2^-16 instead, so that
// interpolation error cannot drop it below the integer it stands for. The first 32 fixed
// shaders of the process are reported on standard output. Returns the changed instructions.
uint32_t InterpolatedIntegerFixPass(IR::Program& program);

// Records in the program's information record what the backend declares: attribute
// components, patch slots, user-data registers, shared-memory views, feature flags, and the
// buffers that constant reads need (the flat buffer; with direct memory access on, the page
// table and fault buffer).
void CollectShaderInfoPass(IR::Program& program);

// Formatted buffer loads and stores become raw loads and stores of the element's bytes with
// the unpacking, packing, number conversion and swizzle of the typed or the V#'s format.
void LowerBufferFormatToRaw(IR::Program& program);

} // namespace Shader::Optimization
