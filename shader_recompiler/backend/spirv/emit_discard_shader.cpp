/*
 * Builds a fragment module that writes no colour and demotes fragments whose clip distance is
 * negative. The constructor settles which distances count and records each through Add; Emit then
 * writes one test per recorded distance. Both share the list `tested` and its count, and an empty
 * list also leaves out the input variable.
 */
#include "shader_recompiler/backend/spirv/emit_discard_shader.h"

#include <fmt/format.h>

#include "common/assert.h"
#include "spirv_builder/module.h"

namespace Shader::Backend::SPIRV {

namespace {

using SpirvBuilder::Id;

constexpr uint32_t kDiscardShaderVersion = 0x00010500;
constexpr uint32_t kEmulatedDistances = 4; // one four-component output
constexpr uint32_t kUserClipPlanes = 6;

class DiscardShaderContext : public SpirvBuilder::Module {
public:
    DiscardShaderContext(const VertexOutputMap& outputs, uint32_t clip_plane_enables,
                         uint64_t vertex_hash)
        : Module(kDiscardShaderVersion) {
        void_type = OpTypeVoid();
        bool_type = OpTypeBool();
        f32 = OpTypeFloat(32);
        f32x4 = OpTypeVector(f32, 4);
        f32_zero = OpConstant(f32, 0.0f);
        // Distances in the map's order, each once.
        for (uint32_t g = 0; g < outputs.size(); ++g) {
            for (uint32_t c = 0; c < 4; ++c) {
                const auto kind = static_cast<uint32_t>(outputs[g][c]);
                const uint32_t first = static_cast<uint32_t>(VertexOutputKind::ClipDist0);
                // Relies on the eight clip-distance kinds having consecutive values: ClipDist0 + 2
                // gives distance 2, wherever the map holds it.
                if (kind >= first && kind < first + 8) {
                    Add(kind - first, vertex_hash,
                        fmt::format("output map entry {} (vector {}, component {})", 4 * g + c,
                                    g, c));
                }
            }
        }
        // The planes count only when the map named no distance. Enables of 0b000101 record
        // distances 0 and 2, while an enabled plane 4 or 5 fails the assertion in Add.
        if (distance_count == 0) {
            for (uint32_t plane = 0; plane < kUserClipPlanes; ++plane) {
                if ((clip_plane_enables >> plane) & 1) {
                    Add(plane, vertex_hash, fmt::format("user clip plane {}", plane));
                }
            }
        }
    }

    // With no distance recorded, main is left empty and the entry point lists no input, so every
    // fragment is kept.
    void Emit() {
        AddCapability(spv::CapabilityShader);
        AddExtension("SPV_EXT_demote_to_helper_invocation");
        AddCapability(spv::CapabilityDemoteToHelperInvocation);
        SetMemoryModel(spv::AddressingModelLogical, spv::MemoryModelGLSL450);
        const Id main = OpFunction(void_type, spv::FunctionControlMaskNone,
                                   OpTypeFunction(void_type));
        OpName(main, "main");
        Id input{};
        if (distance_count != 0) {
            input = AddGlobalVariable(OpTypePointer(spv::StorageClassInput, f32x4),
                                      spv::StorageClassInput);
            OpDecorate(input, spv::DecorationLocation, {0u});
            OpName(input, "ccdist0_in");
            AddEntryPoint(spv::ExecutionModelFragment, main, "main", {input});
        } else {
            AddEntryPoint(spv::ExecutionModelFragment, main, "main");
        }
        AddExecutionMode(main, spv::ExecutionModeOriginUpperLeft);
        AddLabel(ReserveId());
        if (distance_count != 0) {
            const Id distances = OpLoad(f32x4, input);
            OpName(distances, "ccdist0");
            for (uint32_t i = 0; i < distance_count; ++i) {
                const uint32_t k = tested[i];
                const Id distance = OpCompositeExtract(f32, distances, {k});
                OpName(distance, fmt::format("clipdist{}", k));
                // An ordered comparison is false for NaN, and a distance of exactly 0 is not below
                // 0, so both keep the fragment.
                const Id clipped = OpFOrdLessThan(bool_type, distance, f32_zero);
                const Id demote_label = ReserveId();
                const Id merge_label = ReserveId();
                OpSelectionMerge(merge_label, spv::SelectionControlMaskNone);
                OpBranchConditional(clipped, demote_label, merge_label);
                AddLabel(demote_label);
                // Demotion ends neither the invocation nor the block. The branch to the merge
                // label must therefore follow, and the remaining distances are still tested.
                OpDemoteToHelperInvocation();
                OpBranch(merge_label);
                AddLabel(merge_label);
            }
        }
        OpReturn();
        OpFunctionEnd();
    }

private:
    // The range check comes before the search, so the list holds distinct values from 0 to 3 and
    // its four slots cannot overflow. `source` serves only the message.
    void Add(uint32_t distance, uint64_t vertex_hash, const std::string& source) {
        ASSERT_MSG(distance < kEmulatedDistances,
                   "Vertex shader {:#x}: clip distance {} ({}) cannot pass through the "
                   "emulated clip-distance output, which holds distances 0-3",
                   vertex_hash, distance, source);
        for (uint32_t i = 0; i < distance_count; ++i) {
            if (tested[i] == distance) {
                return;
            }
        }
        tested[distance_count++] = distance;
    }

    Id void_type{};
    Id bool_type{};
    Id f32{};
    Id f32x4{};
    Id f32_zero{};
    uint32_t tested[kEmulatedDistances]{};
    uint32_t distance_count = 0;
};

} // namespace

std::vector<uint32_t> EmitDiscardShaderSPIRV(const VertexOutputMap& outputs,
                                             uint32_t clip_plane_enables, uint64_t vertex_hash) {
    DiscardShaderContext ctx{outputs, clip_plane_enables, vertex_hash};
    ctx.Emit();
    return ctx.Assemble();
}

} // namespace Shader::Backend::SPIRV
