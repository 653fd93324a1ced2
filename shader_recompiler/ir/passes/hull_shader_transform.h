#pragma once
// The tessellation stages' LDS traffic turned into attribute accesses. The console's hull and
// domain shaders exchange control points and patch constants through LDS at addresses built
// from the tessellation constants (a V# the game binds); the host passes them as per-vertex and
// per-patch attributes instead.
#include <cstdint>

#include "shader_recompiler/ir/value.h"

namespace Shader {
struct Info;
struct RuntimeInfo;
namespace IR {
class IREmitter;
struct Program;
} // namespace IR
} // namespace Shader

namespace Shader::Optimization {

// The region an LDS access addresses; kept in the access's flags word.
enum class AttributeRegion : uint32_t { InputCP = 0, OutputCP = 1, PatchConst = 2 };

// Finds and reads the tessellation constants, records their location in the program's info and
// the strides in `runtime_info`, replaces the constant reads and tags the LDS accesses whose
// addresses use a region base. Zero strides stop, naming the shader.
void TessellationPreprocess(IR::Program& program, RuntimeInfo& runtime_info);
// Control stage: LDS reads become input control point or own output reads, LDS writes output
// and patch writes, tessellation-factor stores tessellation-level writes; a pass-through
// hull shader gets the copy of its input attributes.
void HullShaderTransform(IR::Program& program, const RuntimeInfo& runtime_info);
// Evaluation stage: LDS reads become control-point attribute and patch reads.
void DomainShaderTransform(IR::Program& program, const RuntimeInfo& runtime_info);

AttributeRegion GetAttributeRegionKind(const IR::Inst& inst, const Info& info,
                                       const RuntimeInfo& runtime_info);
// The address without its terms that are plain multiples of the stride.
IR::U32 StripStrideMultiples(IR::IREmitter& ir, const IR::U32& address, uint32_t stride);
// The F32 at an LDS byte address as control point / attribute / component; dword 1 is the
// second dword of a 64-bit access.
IR::F32 LdsAddressToAttribute(IR::IREmitter& ir, const IR::U32& address, uint32_t stride,
                              uint32_t dword, bool own_outputs);
// Control stage with output base 0, equal strides and one output control point.
bool IsPassThroughLayout(const RuntimeInfo& runtime_info);

} // namespace Shader::Optimization
