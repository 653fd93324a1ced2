#pragma once
// Helpers of the export translation that the ring access elimination shares.
#include <cstdint>
#include <optional>
#include "shader_recompiler/ir/attribute.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader {

// Writes what component `component` of `target` (Position0-Position3) stands for by the
// position-output map; with tessellation-based primitive emulation on, point size, layer and
// viewport are not written.
void ExportPosition(IR::IREmitter& ir, const VertexOutputMap& map, bool tess_emulated,
                    IR::Attribute target, uint32_t component, const IR::F32& value);

// The components an uncompressed export writes for an export format (1, 2, 3 or 9); none for
// any other, with a line.
uint32_t MaskFromExportFormat(uint32_t enable, uint32_t export_format);
// The number format that unpacks a compressed export format (4-8); none for any other.
std::optional<AmdGpu::NumberFormat> NumberFormatCompressed(uint32_t export_format);

} // namespace Shader
