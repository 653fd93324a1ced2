// The GPU's user clip planes as clip distances of the vertex stage; the plane equations are
// read at run time from a buffer of their own.
#include <algorithm>
#include <array>
#include <iterator>

#include "common/gpu_log.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/clip_distance_passes.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Optimization {

namespace {

constexpr uint32_t kNumUserClipPlanes = 6;

// Relies on the eight clip distance kinds having consecutive values from ClipDist0 on; the upper
// bound is exclusive.
bool IsClipDistanceKind(VertexOutputKind kind) {
    const auto value = static_cast<uint8_t>(kind);
    return value >= static_cast<uint8_t>(VertexOutputKind::ClipDist0) &&
           value < static_cast<uint8_t>(VertexOutputKind::ClipDist0) + 8;
}

} // namespace

// Finds the values last written to the four components of Position0, then emits one dot product
// with the plane's coefficients for each enabled plane.
void LowerUserClipPlanes(IR::Program& program, const RuntimeInfo& runtime_info) {
    Info& info = *program.info;
    if (info.hw_stage != HwStage::Vertex) {
        return;
    }
    BufferBinding binding{};
    binding.used_types = IR::Type::F32;
    binding.buffer_kind = BufferKind::UserClipPlanes;
    // Taken before the push, the size is the index the new binding will have.
    const uint32_t handle = static_cast<uint32_t>(info.buffers.size());
    info.buffers.push_back(binding);

    const VertexHwRuntimeInfo& vs = runtime_info.hw_vs_info;
    // Bits above the six planes are dropped: enables of 0x45 give a mask of 0x05, planes 0 and 2.
    const uint32_t mask = vs.clip_plane_enables & ((1u << kNumUserClipPlanes) - 1);
    if (mask == 0) {
        return;
    }
    // The count is capped at the array's size so that the loop cannot index past vs.outputs.
    const uint32_t extra = std::min<uint32_t>(vs.num_extra_positions, vs.outputs.size());
    for (uint32_t g = 0; g < extra; ++g) {
        if (std::ranges::any_of(vs.outputs[g], IsClipDistanceKind)) {
            LOG_WARNING("Render.Vulkan",
                        "Skipping user clip plane lowering: shader {:#x} exports its own clip "
                        "distances",
                        info.pgm_hash);
            return;
        }
    }

    std::array<IR::F32, 4> position{};
    std::array<bool, 4> written{};
    IR::Block* last_block = nullptr;
    IR::Block::iterator last_write{};
    for (IR::Block* const block : program.blocks) {
        for (auto it = block->begin(); it != block->end(); ++it) {
            if (it->GetOpcode() != IR::Opcode::SetAttribute ||
                it->Arg(0).Attribute() != IR::Attribute::Position0) {
                continue;
            }
            const uint32_t component = it->Arg(2).U32();
            if (component >= 4) {
                continue;
            }
            // A later write to the same component replaces the earlier one, in the order of
            // program.blocks.
            position[component] = IR::F32{it->Arg(1)};
            written[component] = true;
            last_block = block;
            last_write = it;
        }
    }
    // Each distance needs x, y, z and w, so a shader that leaves one unwritten is not changed.
    if (!std::ranges::all_of(written, [](bool w) { return w; })) {
        return;
    }
    IR::IREmitter ir{*last_block, std::next(last_write)};
    const IR::Value h{handle};
    for (uint32_t plane = 0; plane < kNumUserClipPlanes; ++plane) {
        if (((mask >> plane) & 1) == 0) {
            continue;
        }
        // A plane is four consecutive floats, so its index is 4 * plane: 0 for plane 0, 20 for
        // plane 5.
        const IR::Value p = ir.LoadBufferF32(4, h, ir.Imm32(4 * plane), IR::BufferInstInfo{});
        const auto coefficient = [&](uint32_t index) {
            return IR::F32{ir.CompositeExtract(p, index)};
        };
        // The sum is built up term by term: position (1, 2, 3, 1) with plane (0, 1, 0, -1) goes 0,
        // 2, 2, 1.
        IR::F32 distance{ir.FPMul(position[0], coefficient(0))};
        for (uint32_t c = 1; c < 4; ++c) {
            distance = IR::F32{ir.FPFma(position[c], coefficient(c), distance)};
        }
        // The plane's own number picks the component, with no packing: a mask of 0x05 writes
        // distances 0 and 2, not 0 and 1.
        ir.SetAttribute(IR::Attribute::ClipDistance, distance, plane);
    }
}

} // namespace Shader::Optimization
