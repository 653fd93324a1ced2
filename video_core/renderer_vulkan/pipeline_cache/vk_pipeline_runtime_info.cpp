/*
 * Decodes guest registers into the Shader::RuntimeInfo record of one shader stage.
 * BuildRuntimeInfo drives the work: it resets the record, packs the common program resources,
 * fills the part that depends on the hardware stage and then the part that depends on the software
 * stage, while compute returns early with its own fields. The graphics path reads the context's
 * register file, and the pixel stage also needs the key's colour targets filled in beforehand.
 * Compute values come from a ComputeQueueState, either passed in or read on the spot.
 */
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_runtime_info.h"

#include <algorithm>
#include <span>

#include "common/assert.h"
#include "shader_recompiler/recompiler.h"
#include "video_core/renderer_vulkan/formats/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_binary_info.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_regs.h"

namespace Vulkan {

using namespace PipelineRegs;
using Shader::HwStage;
using Shader::SwStage;

// When the per-stream flag is clear, one type in the low six bits serves every stream and the
// stream number is not checked.
uint32_t GetPrimitiveType(uint32_t value, uint32_t stream) {
    if (((value >> 27) & 1) == 0) {
        return Bits(value, 0, 6);
    }
    if (stream > 3) {
        UNREACHABLE();
    }
    return Bits(value, 6 * stream, 6);
}

// Takes the value of VGT_SHADER_STAGES_EN. Pixel and vertex report enabled whatever the value;
// export and local have two-bit fields, where any non-zero setting counts as enabled. Compute is
// not a valid argument and ends in UNREACHABLE.
bool IsStageEnabled(uint32_t value, HwStage stage) {
    switch (stage) {
    case HwStage::Pixel:
    case HwStage::Vertex:
        return true;
    case HwStage::Geometry:
        return (value >> 5) & 1;
    case HwStage::Export:
        return Bits(value, 3, 2) != 0;
    case HwStage::Hull:
        return (value >> 2) & 1;
    case HwStage::Local:
        return Bits(value, 0, 2) != 0;
    default:
        UNREACHABLE();
    }
}

// Lists what each component of the extra position exports carries, from PA_CL_VS_OUT_CNTL, and
// returns how many vectors are used. Enabled vectors are packed without gaps, so a distance vector
// moves to slot 0 when the miscellaneous one is off. For example, 0x400003 enables only the first
// distance vector with clip distances 0 and 1, giving outputs[0] = {15, 16, 0, 0} and a return of
// 1.
uint32_t ExportSlotMap(uint32_t v, Shader::VertexOutputMap& outputs) {
    using Kind = Shader::VertexOutputKind;
    const auto bit = [v](uint32_t n) { return ((v >> n) & 1) != 0; };
    const auto kind = [](uint32_t code) { return static_cast<Kind>(code); };
    outputs = {};
    uint32_t groups = 0;
    if (bit(21)) {
        // Two components are shared, and the first test wins: the edge flag (2) hides the cut flag
        // (4), and the kill flag (3) hides the render target index (5).
        outputs[groups++] = {kind(bit(16) ? 1 : 0), kind(bit(17) ? 2 : (bit(25) ? 4 : 0)),
                             kind(bit(20) ? 3 : (bit(18) ? 5 : 0)), kind(bit(19) ? 6 : 0)};
    }
    for (uint32_t group = 0; group < 2; ++group) {
        if (!bit(22 + group)) {
            continue;
        }
        for (uint32_t i = 0; i < 4; ++i) {
            const uint32_t k = 4 * group + i;
            // Bits 0 to 7 enable clip distances (kinds 15 to 22) and bits 8 to 15 cull distances
            // (kinds 7 to 14). Clip wins if both are set for the same component.
            outputs[groups][i] = kind(bit(k) ? 15 + k : (bit(8 + k) ? 7 + k : 0));
        }
        // Counted even if all four components came out as 0, because the enable bit alone decides
        // that the vector takes a slot.
        ++groups;
    }
    return groups;
}

namespace {

// Packs fields of RSRC1 and RSRC2 into the raw resource word. The bit positions must match the
// layout behind program_resources, since the result is assigned to its raw member.
uint32_t PackCommon(uint32_t rsrc1, uint32_t rsrc2, bool compute) {
    uint32_t vgprs = Bits(rsrc1, 0, 6);
    // Graphics stages store the VGPR field plus one, compute stores it as read: a field of 3 is
    // packed as 4 or as 3.
    if (!compute) {
        vgprs = (vgprs + 1) & 0x3F;
    }
    return Bits(rsrc1, 16, 2) | Bits(rsrc1, 18, 2) << 2 | Bits(rsrc1, 12, 2) << 4 |
           Bits(rsrc1, 14, 2) << 6 | vgprs << 10 | Bits(rsrc2, 1, 5) << 16 |
           (compute ? 0 : Bits(rsrc1, 24, 2) << 21) | Bits(rsrc1, 21, 1) << 23;
}

// The result can be true only on NVIDIA. With distances alone a local stage turns it off, with
// planes alone a geometry stage does, and with both it takes geometry and local together to turn
// it off.
bool ClipDistanceWorkaround(const AmdGpu::Liverpool::Regs& regs, bool nvidia) {
    const bool planes = Bits(regs[PA_CL_CLIP_CNTL], 0, 6) != 0;
    const bool distances = Bits(regs[PA_CL_VS_OUT_CNTL], 0, 8) != 0;
    const uint32_t stages = regs[VGT_SHADER_STAGES_EN];
    const bool geometry = (stages >> 5) & 1;
    const bool local = Bits(stages, 0, 2) != 0;
    if (!planes && !distances) {
        return false;
    }
    if (!planes) {
        return !local && nvidia;
    }
    if (!distances) {
        return !geometry && nvidia;
    }
    return !(geometry && local) && nvidia;
}

// Only the first target's blend register is passed in. With blending disabled the factors are
// ignored, even if they name a second source.
bool DualSourceBlend(uint32_t blend) {
    if (((blend >> 30) & 1) == 0) {
        return false;
    }
    if (LiverpoolToVK::IsDualSourceBlendFactor(Bits(blend, 0, 5)) || LiverpoolToVK::IsDualSourceBlendFactor(Bits(blend, 8, 5))) {
        return true;
    }
    // The alpha factors count only when separate alpha blending is on; otherwise stale values in
    // those fields must not affect the answer.
    return ((blend >> 29) & 1) && (LiverpoolToVK::IsDualSourceBlendFactor(Bits(blend, 16, 5)) ||
                                   LiverpoolToVK::IsDualSourceBlendFactor(Bits(blend, 24, 5)));
}

void FillFragment(const PipelineDeviceFacts& device, const GraphicsKeyContext& context,
                  Shader::PixelRuntimeInfo& fs) {
    const AmdGpu::Liverpool::Regs& regs = *context.regs;
    fs.input_enable = regs[SPI_PS_INPUT_ENA];
    fs.input_addr = regs[SPI_PS_INPUT_ADDR];
    // The sample count is recorded only if the shader's coverage input is set in both registers.
    // Otherwise it stays 1, so the record does not vary with the guest's MSAA setting. A field of
    // 3 means 1 << 3 = 8 samples.
    const bool coverage = ((fs.input_enable >> 14) & 1) && ((fs.input_addr >> 14) & 1);
    fs.num_samples = coverage && !device.guest_msaa_off
                         ? static_cast<uint8_t>(1u << Bits(regs[PA_SC_AA_CONFIG], 0, 3))
                         : 1;
    const uint32_t db = regs[DB_SHADER_CONTROL];
    // Either stencil export bit sets the single flag in bit 1. For example, 0x105 has bits 0, 2
    // and 8 set and becomes 1 | 2 | 4 = 7.
    fs.export_control = static_cast<uint8_t>(Bits(db, 0, 1) | (Bits(db, 1, 2) != 0) << 1 |
                                             Bits(db, 8, 1) << 2 | Bits(db, 7, 1) << 3);
    fs.integer_front_face = Bits(regs[SPI_BARYC_CNTL], 24, 1);
    fs.dual_source_blend = DualSourceBlend(regs[CB_BLEND0_CONTROL]);
    fs.depth_export_format = regs[SPI_SHADER_Z_FORMAT];
    // The register field reaches 63; the record has room for the 32 the hardware can use.
    fs.num_inputs = std::min<uint32_t>(Bits(regs[SPI_PS_IN_CONTROL], 0, 6), fs.inputs.size());
    for (uint32_t i = 0; i < fs.num_inputs; ++i) {
        const uint32_t cntl = regs[SPI_PS_INPUT_CNTL_0 + i];
        // In order: parameter offset, use-default flag, flat shading flag, default value selector.
        // A control word of 0x420 gives {0, 1, 1, 0}.
        fs.inputs[i] = {static_cast<uint8_t>(Bits(cntl, 0, 5)),
                        static_cast<uint8_t>(Bits(cntl, 5, 1)),
                        static_cast<uint8_t>(Bits(cntl, 10, 1)),
                        static_cast<uint8_t>(Bits(cntl, 8, 2))};
    }
    // Every render target has its colour record.
    for (uint32_t i = 0; i < fs.color_buffers.size(); ++i) {
        // Copied from the key rather than the registers, so the key's colour targets must be
        // complete before the pixel stage is built.
        fs.color_buffers[i].record_lo = context.key.color_targets[i].format;
        fs.color_buffers[i].record_hi = context.key.color_targets[i].swizzle;
    }
    fs.emulate_clip_distances = ClipDistanceWorkaround(regs, device.nvidia);
}

void FillGeometry(const GraphicsKeyContext& context, const AmdGpu::Liverpool::Regs& regs,
                  Shader::GeometryRuntimeInfo& gs) {
    gs.num_extra_positions = ExportSlotMap(regs[PA_CL_VS_OUT_CNTL], gs.outputs);
    gs.max_output_vertices = Bits(regs[VGT_GS_MAX_VERT_OUT], 0, 11);
    const uint32_t instances = regs[VGT_GS_INSTANCE_CNT];
    // Instancing needs both the enable field and a non-zero count; anything else means one
    // instance. 0x11 is enabled with a count of 4.
    gs.num_instances =
        Bits(instances, 0, 2) != 0 && Bits(instances, 2, 6) != 0 ? Bits(instances, 2, 6) : 1;
    // 0xAD has the local, hull, export and geometry fields all set, so the geometry stage is fed
    // by the tessellator. Its input primitive then follows the tessellation topology, not the
    // draw's primitive type; topologies 2 and 3 both map to 4.
    if (regs[VGT_SHADER_STAGES_EN] == 0xAD) {
        static constexpr uint32_t kFromTopology[4] = {1, 2, 4, 4};
        const uint32_t topology = Bits(regs[VGT_TF_PARAM], 5, 3);
        if (topology >= 4) {
            UNREACHABLE();
        }
        gs.input_primitive = kFromTopology[topology];
    } else {
        gs.input_primitive = regs[VGT_PRIMITIVE_TYPE];
    }
    for (uint32_t stream = 0; stream < 4; ++stream) {
        gs.output_primitives[stream] = GetPrimitiveType(regs[VGT_GS_OUT_PRIM_TYPE], stream);
    }
    gs.ring_item_size_in = regs[VGT_ESGS_RING_ITEMSIZE];
    gs.ring_item_size_out = regs[VGT_GS_VERT_ITEMSIZE];
    gs.mode = Bits(regs[VGT_GS_MODE], 0, 3);
    // With a geometry shader active, the hardware vertex stage runs the copy shader, so its
    // program address is read from the vertex registers.
    const uint32_t vs_lo = RegsOf(HwStage::Vertex).pgm_lo;
    const uint64_t raw = regs[vs_lo] | (uint64_t{regs[vs_lo + 1]} << 32);
    gs.copy_shader_address = (raw << 8) & ((uint64_t{1} << 48) - 1);
    const std::optional<BinaryInfo> binary =
        context.programs ? context.programs->FindBinaryInfo(gs.copy_shader_address)
                         : SearchBinaryInfo(gs.copy_shader_address);
    // If no binary is found, the length and hash keep their values from the reset record and
    // nothing is dumped.
    if (binary) {
        gs.copy_shader_words = binary->length_words;
        gs.copy_shader_hash = binary->hash;
        // Guest memory is mapped at its own addresses in this process.
        const auto* code = reinterpret_cast<const uint32_t*>(gs.copy_shader_address);
        Shader::DumpShader(std::span(code, binary->length_words), binary->hash, HwStage::Vertex, 0,
                           "copy.bin");
    }
}

} // namespace

ComputeQueueState ReadComputeQueueState(const uint32_t* compute_regs) {
    auto reg = [&](uint32_t index) {
        // The pointer addresses the start of the compute block, while the constants are indices
        // into the full register file, so the block's first index is subtracted.
        return compute_regs[index - AmdGpu::Liverpool::ComputeRegsFirst];
    };
    ComputeQueueState state;
    state.pgm_rsrc1 = reg(COMPUTE_PGM_RSRC1);
    state.pgm_rsrc2 = reg(COMPUTE_PGM_RSRC2);
    for (uint32_t i = 0; i < 3; ++i) {
        state.num_threads[i] = reg(COMPUTE_NUM_THREAD_X + i);
    }
    return state;
}

// Both results point at the first compute register, so ReadComputeQueueState can index either
// alike. The pointer is borrowed and copies nothing.
const uint32_t* ContextComputeRegs(const GraphicsKeyContext& context) {
    return context.compute_regs != nullptr
               ? context.compute_regs
               : &context.regs->reg_array[AmdGpu::Liverpool::ComputeRegsFirst];
}

// Returns a reference into context.runtime_infos, so the next call for the same software stage
// overwrites it. context.regs must be set even for compute, because it is dereferenced first. A
// null compute pointer means the state is read from the context.
Shader::RuntimeInfo& BuildRuntimeInfo(const PipelineDeviceFacts& device,
                                      GraphicsKeyContext& context, HwStage hw, SwStage sw,
                                      const ComputeQueueState* compute) {
    const AmdGpu::Liverpool::Regs& regs = *context.regs;
    Shader::RuntimeInfo& info = context.runtime_infos[static_cast<uint32_t>(sw)];
    // Starts from a fresh record so that no field from an earlier build survives in the paths
    // below that leave it unset.
    info = Shader::RuntimeInfo(sw, hw);
    if (hw == HwStage::Compute) {
        const ComputeQueueState state =
            compute ? *compute : ReadComputeQueueState(ContextComputeRegs(context));
        info.program_resources.raw = PackCommon(state.pgm_rsrc1, state.pgm_rsrc2, true);
        Shader::ComputeRuntimeInfo& cs = info.cs_info;
        for (uint32_t i = 0; i < 3; ++i) {
            cs.workgroup_size[i] = Bits(state.num_threads[i], 0, 16);
            cs.tgid_enable[i] = static_cast<uint8_t>(Bits(state.pgm_rsrc2, 7 + i, 1));
        }
        // The size field counts blocks of 512 bytes: 3 gives 1536.
        cs.shared_memory_size = Bits(state.pgm_rsrc2, 15, 9) * 512;
        return info;
    }
    const uint32_t rsrc1_reg = RegsOf(hw).rsrc1;
    info.program_resources.raw = PackCommon(regs[rsrc1_reg], regs[rsrc1_reg + 1], false);
    switch (hw) {
    case HwStage::Pixel:
        FillFragment(device, context, info.fs_info);
        break;
    case HwStage::Vertex: {
        Shader::VertexHwRuntimeInfo& vs = info.hw_vs_info;
        const uint32_t clip = regs[PA_CL_CLIP_CNTL];
        vs.num_extra_positions = ExportSlotMap(regs[PA_CL_VS_OUT_CNTL], vs.outputs);
        vs.clip_plane_enables = Bits(clip, 0, 6);
        // Set only when the guest uses the -w to w depth range and the device has no depth clip
        // control to handle it.
        vs.depth_minus_w_to_w = device.depth_clip_control ? 0 : Bits(clip, 19, 1) == 0;
        vs.disable_clipping = Bits(clip, 16, 1) != 0 || regs[VGT_PRIMITIVE_TYPE] == 0x11;
        // Points take their size from the register unless the shader exports one.
        if (sw == SwStage::Vertex && regs[VGT_PRIMITIVE_TYPE] == 1) {
            // Clamped to at least 1, so a zero register never yields a zero size. Other primitive
            // types leave the field at its reset value, whatever the register holds.
            vs.point_half_size =
                static_cast<uint16_t>(std::max(Bits(regs[PA_SU_POINT_SIZE], 16, 16), 1u));
        }
        break;
    }
    case HwStage::Geometry:
        FillGeometry(context, regs, info.gs_info);
        break;
    case HwStage::Export:
        info.es_info.ring_item_size = regs[VGT_ESGS_RING_ITEMSIZE];
        break;
    case HwStage::Hull:
        break;
    case HwStage::Local: {
        // The bytes per vertex handed to the hull stage: its tessellation constants' first word.
        const Shader::Info* control =
            context.infos[static_cast<uint32_t>(SwStage::TessellationControl)];
        // The control stage's info must already be in the context for this to take effect; without
        // it, or without a constants location, the word keeps its reset value.
        if (control && control->tess_constants_location != Shader::kNoTessConstants) {
            info.hs_info.tess_constants_word0 = Shader::ReadTessConstantBuffer(*control)[0];
        }
        break;
    }
    default:
        UNREACHABLE();
    }
    // A second switch is needed because one software stage can run on different hardware stages: a
    // vertex shader may run as local, export or vertex.
    switch (sw) {
    case SwStage::TessellationControl: {
        const uint32_t config = regs[VGT_LS_HS_CONFIG];
        // A config of 0xC300 gives 3 input and 3 output control points.
        info.tcs_info.num_input_cp = Bits(config, 8, 6);
        info.tcs_info.num_output_cp = Bits(config, 14, 6);
        info.tcs_info.tess_type = static_cast<Shader::TessType>(Bits(regs[VGT_TF_PARAM], 0, 2));
        info.tcs_info.offchip_lds =
            static_cast<uint8_t>(Bits(regs[RegsOf(HwStage::Hull).rsrc1 + 1], 7, 1));
        break;
    }
    case SwStage::TessellationEval: {
        const uint32_t tf = regs[VGT_TF_PARAM];
        info.tes_info.tess_type = static_cast<Shader::TessType>(Bits(tf, 0, 2));
        info.tes_info.tess_topology = static_cast<Shader::TessTopology>(Bits(tf, 5, 3));
        info.tes_info.tess_partitioning = static_cast<Shader::TessPartitioning>(Bits(tf, 2, 3));
        break;
    }
    case SwStage::Vertex:
        info.vs_info.step_rate_0 = regs[VGT_INSTANCE_STEP_RATE_0];
        info.vs_info.step_rate_1 = regs[VGT_INSTANCE_STEP_RATE_1];
        info.vs_info.base_vertex_reg_offset =
            static_cast<uint16_t>(context.indirect_params.base_vertex_reg);
        info.vs_info.base_instance_reg_offset =
            static_cast<uint16_t>(context.indirect_params.base_instance_reg);
        // Clearing bit 1 lets one comparison match both 0x11 and 0x13.
        info.vs_info.tess_emulated_primitive = (regs[VGT_PRIMITIVE_TYPE] & ~2u) == 0x11;
        break;
    default:
        break;
    }
    return info;
}

} // namespace Vulkan
