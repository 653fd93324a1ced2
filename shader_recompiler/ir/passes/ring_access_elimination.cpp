/*
 * Replaces memory traffic between shader stages by attribute reads and writes, choosing the
 * rewrite from the program's hardware stage. Shared-memory writes of the local stage and ring
 * stores of the export stage become SetAttribute; in the geometry stage, ring stores become
 * position exports or attribute writes and ring loads become GetAttribute. Constant byte offsets
 * are translated into an attribute and a component. For geometry output that translation comes
 * from the copy shader, which is read from guest memory and parsed first, then kept in the
 * program's Info.
 */
#include "shader_recompiler/ir/passes/ring_access_elimination.h"

#include <utility>

#include "common/assert.h"
#include "common/gpu_log.h"
#include "shader_recompiler/frontend/copy_shader.h"
#include "shader_recompiler/frontend/guest_memory.h"
#include "shader_recompiler/frontend/translate/export.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/inst_info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Optimization {

namespace {

using IR::Opcode;

// Both flags have to be set; the ring rewrites leave a buffer access with either one clear as it
// is.
bool IsRingBufferAccess(const IR::Inst& inst) {
    const auto info = inst.Flags<IR::BufferInstInfo>();
    return info.slc && info.glc;
}

IR::Value RingAddressComponent(const IR::Inst& inst, uint32_t component) {
    const IR::Value address = inst.Arg(1);
    ASSERT(!address.IsImmediate() &&
           address.InstPtr()->GetOpcode() == Opcode::CompositeConstructU32x3);
    return address.InstPtr()->Arg(component);
}

uint32_t RingImmediateComponent(const IR::Inst& inst, uint32_t component, uint64_t pgm_hash) {
    const IR::Value value = RingAddressComponent(inst, component);
    ASSERT_MSG(value.IsImmediate(),
               "Geometry shader {:#x}: a ring load's address component {} is not a constant",
               pgm_hash, component);
    return value.U32();
}

// Picks the slot from the store's constant offset alone and stops if that reaches the item size,
// which is counted in dwords: a ring_item_size of 8 allows offsets 0 to 31.
void RewriteExportStores(IR::Program& program, const RuntimeInfo& runtime_info) {
    const uint64_t limit = 4ull * runtime_info.es_info.ring_item_size;
    for (IR::Block* const block : program.blocks) {
        for (IR::Inst& inst : block->Instructions()) {
            if (inst.GetOpcode() != Opcode::StoreBufferU32 || !IsRingBufferAccess(inst)) {
                continue;
            }
            const uint32_t offset = inst.Flags<IR::BufferInstInfo>().offset;
            ASSERT(offset < limit);
            const AttributeSlot slot = ExportOutputSlot(offset);
            IR::IREmitter ir{inst};
            // The cast takes the stored value from argument 2, so it must come before ClearArgs
            // drops it. The flags are reset too, since the old ones describe a buffer access.
            const IR::F32 value = ir.BitCastF32U32(IR::U32{inst.Arg(2)});
            inst.ClearArgs();
            inst.ReplaceOpcode(Opcode::SetAttribute);
            inst.SetFlags(0);
            inst.SetArg(0, IR::Value{slot.attribute});
            inst.SetArg(1, value);
            inst.SetArg(2, IR::Value{slot.component});
        }
    }
}

// The ring dword a store at byte offset `offset` stands for, as the copy shader's key. The
// divisors come from the copy shader and the runtime record: zero ones stop, naming the shader.
uint32_t OutputRingKey(uint32_t offset, uint32_t spacing, uint32_t vertices, uint32_t vertex_size,
                       uint64_t pgm_hash) {
    ASSERT_MSG(spacing != 0,
               "Geometry shader {:#x}: its copy shader's ring offsets give no spacing (fewer than "
               "two mapped offsets, or the first two less than 64 apart)",
               pgm_hash);
    ASSERT_MSG(vertices != 0 && vertex_size != 0,
               "Geometry shader {:#x}: the runtime record gives {} output vertices of {} dwords",
               pgm_hash, vertices, vertex_size);
    // Rounds the offset down to a whole step, wraps it at the size of the output area and scales
    // it by 16. With spacing 4 and 4 vertices of 8 dwords, stride is 16 and area 128: offset 36
    // gives 32 and key 512, while offset 132 gives 128, which wraps to key 0. The 4ull factors
    // keep the products in 64 bits.
    const uint64_t stride = 4ull * spacing;
    const uint64_t area = 4ull * vertices * vertex_size;
    uint64_t within = offset - offset % stride;
    if (within >= area) {
        within %= area;
    }
    return static_cast<uint32_t>(16 * within);
}

} // namespace

void RewriteGeometryRingAccesses(IR::Program& program, const RuntimeInfo& runtime_info,
                                 CopyShaderLayout parsed) {
    Info& info = *program.info;
    const GeometryRuntimeInfo& gs = runtime_info.gs_info;
    info.copy_shader = std::move(parsed);
    const CopyShaderLayout& layout = info.copy_shader;
    uint32_t vertex_size = gs.ring_item_size_out;
    // The larger size wins because it sets the area at which OutputRingKey wraps: too small a size
    // would fold offsets of later outputs onto earlier ones.
    if (layout.dwords_per_vertex != 0 && vertex_size < layout.dwords_per_vertex) {
        LOG_WARNING("Render.Vulkan",
                    "VERT_ITEMSIZE {} is different than actual number of dwords per vertex {}",
                    vertex_size, layout.dwords_per_vertex);
        vertex_size = layout.dwords_per_vertex;
    }
    for (IR::Block* const block : program.blocks) {
        for (IR::Inst& inst : block->Instructions()) {
            const Opcode op = inst.GetOpcode();
            if ((op != Opcode::StoreBufferU32 && op != Opcode::LoadBufferU32) ||
                !IsRingBufferAccess(inst)) {
                continue;
            }
            IR::IREmitter ir{inst};
            const auto flags = inst.Flags<IR::BufferInstInfo>();
            if (op == Opcode::StoreBufferU32) {
                const uint32_t key =
                    OutputRingKey(flags.offset, layout.attribute_spacing, gs.max_output_vertices,
                                  vertex_size, info.pgm_hash);
                const auto found = layout.attribute_map.find(key);
                ASSERT_MSG(found != layout.attribute_map.end(),
                           "Geometry shader {:#x}: its copy shader maps no output at ring offset "
                           "{:#x} (store offset {})",
                           info.pgm_hash, key, flags.offset);
                const auto [attribute, component] = found->second;
                const IR::F32 value = ir.BitCastF32U32(IR::U32{inst.Arg(2)});
                inst.Invalidate();
                if (attribute >= IR::Attribute::Position0 &&
                    attribute <= IR::Attribute::Position3) {
                    ExportPosition(ir, gs.outputs, false, attribute, component, value);
                } else {
                    ir.SetAttribute(attribute, value, component);
                }
                continue;
            }
            // The vertex comes from the index component or, without idxen, from the offset
            // component, in steps of 4: a value of 8 reads vertex 2.
            const uint32_t vertex_offset =
                RingImmediateComponent(inst, flags.idxen ? 0 : 1, info.pgm_hash);
            const uint32_t ring_offset = RingImmediateComponent(inst, 2, info.pgm_hash);
            // A component takes 256 bytes and an attribute 1024, the first being Position0: ring
            // offset 1536 gives Param0, component 2. That is 64 times offset 24, which
            // ExportOutputSlot maps to the same slot, so the two formulas have to change together.
            const IR::Attribute attribute =
                ring_offset < 1024
                    ? IR::Attribute::Position0
                    : IR::Attribute::Param0 + static_cast<int>(ring_offset / 1024 - 1);
            const IR::F32 value =
                ir.GetAttribute(attribute, (ring_offset / 256) % 4, vertex_offset / 4);
            inst.ClearArgs();
            // The load itself is turned into the cast, so instructions that use its result keep
            // pointing at it and need no replacement.
            inst.ReplaceOpcode(Opcode::BitCastU32F32);
            inst.SetFlags(0);
            inst.SetArg(0, value);
        }
    }
}

// Local outputs have no position slot; parameters start at address 0 with 16 bytes each, so
// address 24 is Param1, component 2.
AttributeSlot LocalOutputSlot(uint32_t address) {
    return {IR::Attribute::Param0 + static_cast<int>(address / 16), (address / 4) % 4};
}

// The first 16 bytes are Position0 and the parameters follow, hence the - 1: offset 4 is
// Position0, component 1, and offset 24 is Param0, component 2.
AttributeSlot ExportOutputSlot(uint32_t offset) {
    const IR::Attribute attribute = offset < 16 ? IR::Attribute::Position0
                                                : IR::Attribute::Param0 +
                                                      static_cast<int>(offset / 16 - 1);
    return {attribute, (offset / 4) % 4};
}

void RewriteLocalStageWrites(IR::Program& program) {
    for (IR::Block* const block : program.blocks) {
        for (IR::Inst& inst : block->Instructions()) {
            const Opcode op = inst.GetOpcode();
            if (op != Opcode::WriteSharedU32 && op != Opcode::WriteSharedU64) {
                continue;
            }
            const IR::Value address = inst.Arg(0);
            ASSERT(address.IsImmediate());
            const uint32_t a = address.U32();
            IR::IREmitter ir{inst};
            const auto write = [&](uint32_t at, const IR::U32& data) {
                const AttributeSlot slot = LocalOutputSlot(at);
                ir.SetAttribute(slot.attribute, ir.BitCastF32U32(data), slot.component);
            };
            if (op == Opcode::WriteSharedU32) {
                write(a, IR::U32{inst.Arg(1)});
            } else {
                // The slot is worked out for each word on its own, so a 64-bit write may cross
                // attributes: at address 12 the low word goes to Param0, component 3, and the high
                // word, at 16, to Param1, component 0.
                const IR::Value halves = ir.UnpackUint2x32(IR::U64{inst.Arg(1)});
                write(a, IR::U32{ir.CompositeExtract(halves, 0)});
                write(a + 4, IR::U32{ir.CompositeExtract(halves, 1)});
            }
            inst.Invalidate();
        }
    }
}

std::vector<uint32_t> ReadCopyShaderCode(const RuntimeInfo& runtime_info, uint64_t pgm_hash) {
    const GeometryRuntimeInfo& gs = runtime_info.gs_info;
    const uint64_t bytes = gs.copy_shader_words * 4;
    // Both tests come before the vector is allocated and filled: the word limit keeps the size
    // below 1 GiB, and the mapped byte count has to cover the whole range.
    ASSERT_MSG(gs.copy_shader_words < (uint64_t{1} << 28) &&
                   GuestMappedBytes(gs.copy_shader_address, bytes) == bytes,
               "Geometry shader {:#x}: its copy shader at {:#x} ({} words) is not in mapped guest "
               "memory",
               pgm_hash, gs.copy_shader_address, gs.copy_shader_words);
    std::vector<uint32_t> code(gs.copy_shader_words);
    ReadGuestBytes(gs.copy_shader_address, code.data(), bytes);
    return code;
}

void RingAccessElimination(IR::Program& program, const RuntimeInfo& runtime_info) {
    switch (program.info->hw_stage) {
    case HwStage::Local:
        return RewriteLocalStageWrites(program);
    case HwStage::Export:
        return RewriteExportStores(program, runtime_info);
    case HwStage::Geometry:
        return RewriteGeometryRingAccesses(
            program, runtime_info,
            ParseCopyShader(ReadCopyShaderCode(runtime_info, program.info->pgm_hash)));
    default:
        return;
    }
}

} // namespace Shader::Optimization
