#pragma once
// The stages before tessellation and geometry shading hand their outputs on through memory (LDS,
// the ES-to-GS and GS-to-VS rings); the host passes them as attributes instead.
#include <cstdint>
#include <span>
#include <vector>
#include "shader_recompiler/frontend/copy_shader.h"
#include "shader_recompiler/ir/attribute.h"
#include "shader_recompiler/ir/program.h"

namespace Shader {
struct RuntimeInfo;
}

namespace Shader::Optimization {

struct AttributeSlot {
    IR::Attribute attribute;
    uint32_t component;
};

// A local (LS) output at LDS byte address `address`: parameters only, four dwords each.
AttributeSlot LocalOutputSlot(uint32_t address);
// An export (ES) output at ring byte offset `offset`: the position first, then parameters.
AttributeSlot ExportOutputSlot(uint32_t offset);

// LS: every LDS write at an immediate address becomes attribute writes; the tessellation
// stages call it on their own.
void RewriteLocalStageWrites(IR::Program& program);

// GS with its copy shader already parsed: the layout goes into the information record, ring
// stores become output writes through its map and ring loads input-vertex reads.
void RewriteGeometryRingAccesses(IR::Program& program, const RuntimeInfo& runtime_info,
                                 CopyShaderLayout layout);

// By the hardware stage of the program's information record: LS writes, ES ring stores, GS
// ring loads and stores become attribute accesses; a GS also gets its parsed copy shader in
// the information record. Other stages are left alone.
void RingAccessElimination(IR::Program& program, const RuntimeInfo& runtime_info);

// The copy shader's code words that the geometry record points at, read from guest memory.
// Stops, naming the shader, when they are not all mapped.
std::vector<uint32_t> ReadCopyShaderCode(const RuntimeInfo& runtime_info, uint64_t pgm_hash);

} // namespace Shader::Optimization
