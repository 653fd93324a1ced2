// Module emission: the entry function's structured body, the entry point with its execution
// modes, capabilities and float controls, and the patching of phi operands.
#include "shader_recompiler/backend/spirv/emit_spirv.h"

#include <atomic>
#include <bit>

#include <boost/container/small_vector.hpp>

#include "common/assert.h"
#include "common/gpu_log.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/basic_block.h"

namespace Shader::Backend::SPIRV {

namespace {

using IR::Attribute;
using NodeType = IR::AbstractSyntaxNode::Type;

// Only whether the counter is zero matters here and in Stores, not how high it is.
bool Loads(const Info& info, Attribute attribute) {
    return info.loads[static_cast<size_t>(attribute)] != 0;
}
bool Stores(const Info& info, Attribute attribute) {
    return info.stores[static_cast<size_t>(attribute)] != 0;
}

// Usable once EmitSPIRV has reserved an id for every block, so a branch or merge can name a block
// that is written later.
Id Label(const IR::Block* block) {
    return Id{block->Definition()};
}

// A warning printed at most once per process.
void WarnOnce(std::atomic<bool>& printed, const char* text) {
    // exchange returns the earlier value, so when several threads arrive together just one sees
    // false and prints. Relaxed order is enough because the flag guards no other data.
    if (!printed.exchange(true, std::memory_order_relaxed)) {
        LOG_WARNING("Render.Vulkan", "{}", text);
    }
}

// Turns the flat syntax list into SPIR-V blocks. previous_block is set while the last block
// written still lacks its closing branch, and null once a node has closed it. The cases rely on
// this because a SPIR-V block must end in exactly one terminator.
void Traverse(EmitContext& ctx, const IR::Program& program) {
    const IR::Block* previous_block = nullptr;
    for (const IR::AbstractSyntaxNode& node : program.syntax_list) {
        if (node.type == NodeType::Block) {
            IR::Block* const block = node.data.block;
            if (previous_block != nullptr) {
                ctx.OpBranch(Label(block)); // fall-through from the block before
            }
            ctx.current_block_label = ctx.AddLabel(Label(block));
            for (IR::Inst& inst : block->Instructions()) {
                EmitInst(ctx, &inst);
            }
            // The label current after the last instruction can differ from the one the block began
            // with, if an instruction opened blocks of its own. PatchPhiNodes needs the later one,
            // so it is kept under the block's first label.
            ctx.block_end_labels[block->Definition()] = ctx.current_block_label.value;
            previous_block = block;
            continue;
        }
        switch (node.type) {
        case NodeType::If:
            // The merge declaration must stand directly before the branch. There is no else part:
            // a false condition goes straight to the merge block.
            ctx.OpSelectionMerge(Label(node.data.if_node.merge), spv::SelectionControlMaskNone);
            ctx.OpBranchConditional(ctx.Def(node.data.if_node.cond), Label(node.data.if_node.body),
                                    Label(node.data.if_node.merge));
            break;
        case NodeType::EndIf:
            // A body that ended in a return or a break has closed its block already, and a second
            // terminator would be invalid. For Block, If, Block, Return, EndIf the pointer is null
            // here and nothing is written.
            if (previous_block != nullptr) {
                ctx.OpBranch(Label(node.data.end_if.merge));
            }
            break;
        case NodeType::Loop:
            // Ends the loop header: it declares the merge and continue blocks, then enters the
            // body without a condition. Conditional exits come from the Break and Repeat nodes.
            ctx.OpLoopMerge(Label(node.data.loop.merge), Label(node.data.loop.continue_block),
                            spv::LoopControlMaskNone);
            ctx.OpBranch(Label(node.data.loop.body));
            break;
        case NodeType::Repeat:
            // The back edge of the loop: true returns to the header, false leaves for the merge
            // block.
            ctx.OpBranchConditional(ctx.Def(node.data.repeat.cond),
                                    Label(node.data.repeat.loop_header),
                                    Label(node.data.repeat.merge));
            break;
        case NodeType::Break:
            // The sense is opposite to Repeat: true leaves the loop, false goes on at the skip
            // block.
            ctx.OpBranchConditional(ctx.Def(node.data.break_node.cond),
                                    Label(node.data.break_node.merge),
                                    Label(node.data.break_node.skip));
            break;
        case NodeType::Return:
            ctx.OpReturn();
            break;
        case NodeType::Unreachable:
            ctx.OpUnreachable();
            break;
        default:
            UNREACHABLE_MSG("Syntax node {}", static_cast<uint32_t>(node.type));
        }
        // Whatever the node was, no block is open now, so the next Block node must not add a
        // fall-through branch.
        previous_block = nullptr;
    }
}

// The phi operands, filled in now that every value has its id. Phis sit at the head of their
// blocks and are met in block order, as they were emitted.
void PatchPhiNodes(EmitContext& ctx, const IR::Program& program) {
    if (program.blocks.empty()) {
        return;
    }
    size_t block_index = 0;
    IR::Block::const_iterator cursor = program.blocks[0]->begin();
    bool on_phi = false;
    const auto block_end = [&] { return program.blocks[block_index]->end(); };
    // Called for each operand of each deferred phi, with the parent label EmitPhi gave it. Operand
    // 0 marks the start of the next phi, so the cursor moves on only then. The pairing depends on
    // the blocks holding phis coming in the same order in program.blocks as in the syntax list.
    ctx.PatchDeferredPhis([&](uint64_t operand, Id parent) -> std::pair<Id, Id> {
        if (operand == 0) {
            if (on_phi) {
                // Step past the phi just finished; before the first one there is nothing to leave.
                ++cursor;
            }
            // The first instruction that is not a phi ends a block's phis, so the search goes on
            // in the next block. If block 0 has none and block 1 has two, the first call lands on
            // block 1, the second phi is found by the step above, and a third is looked for from
            // block 2 on.
            while (cursor == block_end() || cursor->GetOpcode() != IR::Opcode::Phi) {
                ++block_index;
                ASSERT_MSG(block_index < program.blocks.size(), "Deferred phi without an IR phi");
                cursor = program.blocks[block_index]->begin();
            }
            on_phi = true;
        }
        ASSERT(on_phi && cursor != block_end());
        const auto operands = cursor->PhiOperands();
        ASSERT(operand < operands.size());
        const Id value = ctx.Def(operands[operand].value);
        // The parent is the label the IR block began with. SPIR-V wants the block that really
        // branches here, so it is exchanged for the label that was current when that IR block
        // ended.
        return {value, Id{ctx.block_end_labels[parent.value]}};
    });
}

// Several codes share a mode because the mode states only what one primitive looks like to the
// shader: 2 and 3 both arrive as lines, and 4, 6 and 17 as triangles. An unlisted code stops the
// process.
uint32_t InputPrimitiveMode(uint32_t primitive) {
    switch (primitive) {
    case 1:
        return spv::ExecutionModeInputPoints;
    case 2:
    case 3:
        return spv::ExecutionModeInputLines;
    case 4:
    case 6:
    case 17:
        return spv::ExecutionModeTriangles;
    case 10:
        return spv::ExecutionModeInputLinesAdjacency;
    case 12:
        return spv::ExecutionModeInputTrianglesAdjacency;
    default:
        UNREACHABLE_MSG("Unknown input primitive type {}", primitive);
    }
}

// Numbered apart from the input types: 1 is a line strip here but points in InputPrimitiveMode.
uint32_t OutputPrimitiveMode(uint32_t primitive) {
    switch (primitive) {
    case 0:
        return spv::ExecutionModeOutputPoints;
    case 1:
        return spv::ExecutionModeOutputLineStrip;
    case 2:
        return spv::ExecutionModeOutputTriangleStrip;
    default:
        UNREACHABLE_MSG("Unknown output primitive type {}", primitive);
    }
}

// The declared output vertices, lowered when the host's limit on output components per
// primitive would reject them and the shader's emitted vertex count is known.
uint32_t GeometryOutputVertices(const EmitContext& ctx, const IR::Program* program) {
    const uint32_t declared = ctx.runtime_info.gs_info.max_output_vertices;
    const uint32_t limit = ctx.profile.max_geometry_total_output_components;
    // A limit of 0 switches the check off, and without a program there are no instructions to
    // count.
    if (limit == 0 || program == nullptr) {
        return declared;
    }
    const Info& info = ctx.info;
    // Components per vertex: four for each attribute plus 23, less those of the built-ins the
    // shader does not store. The subtractions come to 19 at most, so 4 always remain. Five
    // attributes and none of these built-ins give 20 + 23 - 19 = 24.
    uint32_t components = 4 * info.copy_shader.attribute_count + 23;
    components -= Stores(info, Attribute::PointSize) ? 0 : 1;
    components -= Stores(info, Attribute::ClipDistance) ? 0 : 8;
    components -= Stores(info, Attribute::CullDistance) ? 0 : 8;
    components -= Stores(info, Attribute::RenderTargetIndex) ? 0 : 1;
    components -= Stores(info, Attribute::ViewportIndex) ? 0 : 1;
    // Widened to 64 bits so that a large product cannot wrap and pass as small. With 24
    // components, 64 vertices need 1536 and fail a limit of 1024.
    if (uint64_t{declared} * components <= limit) {
        return declared;
    }
    for (const IR::AbstractSyntaxNode& node : program->syntax_list) {
        // In a loop one EmitVertex instruction may run many times, so counting instructions would
        // no longer bound the vertices; the declared number is kept.
        if (node.type == NodeType::Loop || node.type == NodeType::Repeat) {
            LOG_WARNING("Render.Vulkan",
                        "GS {:#x}: {} vertices of {} components exceed the limit of {}, and its "
                        "loops leave the vertex count unknown",
                        info.pgm_hash, declared, components, limit);
            return declared;
        }
    }
    // Without loops each instruction runs at most once, so the number of EmitVertex instructions
    // is an upper bound, even when they sit in different branches.
    uint32_t emitted = 0;
    for (const IR::Block* block : program->blocks) {
        for (const IR::Inst& inst : block->Instructions()) {
            emitted += inst.GetOpcode() == IR::Opcode::EmitVertex ? 1 : 0;
        }
    }
    // Four EmitVertex instructions turn a declared 64 into 4. The count never rises above the
    // declared one, and a shader that emits nothing still declares 1.
    const uint32_t count = emitted == 0 ? 1 : std::min(emitted, declared);
    LOG_WARNING("Render.Vulkan", "GS {:#x}: {} output vertices instead of {} ({} components each)",
                info.pgm_hash, count, declared, components);
    return count;
}

// Adds the execution modes that belong to the stage and returns its execution model for
// AddEntryPoint. Only the geometry case reads `program`, and GeometryOutputVertices accepts null
// for it.
uint32_t DefineEntryPoint(EmitContext& ctx, Id main, const IR::Program* program) {
    const RuntimeInfo& runtime = ctx.runtime_info;
    switch (ctx.l_stage) {
    case SwStage::Fragment:
        if (ctx.extras.lower_left_origin_mode) {
            ctx.AddExecutionMode(main, spv::ExecutionModeOriginLowerLeft);
        } else {
            ctx.AddExecutionMode(main, spv::ExecutionModeOriginUpperLeft);
        }
        if (ctx.info.has_discard) {
            ctx.AddCapability(spv::CapabilityDemoteToHelperInvocation);
        }
        // SPIR-V requires this mode of a fragment shader that writes its own depth.
        if (Stores(ctx.info, Attribute::Depth)) {
            ctx.AddExecutionMode(main, spv::ExecutionModeDepthReplacing);
        }
        return spv::ExecutionModelFragment;
    case SwStage::TessellationControl:
        ctx.AddExecutionMode(main, spv::ExecutionModeOutputVertices, {HullOutputVertices(runtime)});
        return spv::ExecutionModelTessellationControl;
    case SwStage::TessellationEval: {
        switch (runtime.tes_info.tess_type) {
        case TessType::Isolines:
            ctx.AddExecutionMode(main, spv::ExecutionModeIsolines);
            break;
        case TessType::Triangles:
            ctx.AddExecutionMode(main, spv::ExecutionModeTriangles);
            break;
        case TessType::Quads:
            ctx.AddExecutionMode(main, spv::ExecutionModeQuads);
            break;
        default:
            UNREACHABLE_MSG("Tessellation primitive {}",
                            static_cast<uint32_t>(runtime.tes_info.tess_type));
        }
        switch (runtime.tes_info.tess_partitioning) {
        case TessPartitioning::Integer:
            ctx.AddExecutionMode(main, spv::ExecutionModeSpacingEqual);
            break;
        case TessPartitioning::Pow2:
            LOG_WARNING("Render.Vulkan", "Tessellation partitioning Pow2 has no Vulkan "
                                         "equivalent, falling back to SpacingEqual");
            ctx.AddExecutionMode(main, spv::ExecutionModeSpacingEqual);
            break;
        case TessPartitioning::FractionalOdd:
            ctx.AddExecutionMode(main, spv::ExecutionModeSpacingFractionalOdd);
            break;
        case TessPartitioning::FractionalEven:
            ctx.AddExecutionMode(main, spv::ExecutionModeSpacingFractionalEven);
            break;
        default:
            UNREACHABLE_MSG("Tessellation spacing {}",
                            static_cast<uint32_t>(runtime.tes_info.tess_partitioning));
        }
        // Every topology other than TriangleCcw takes the clockwise order, including those that
        // are not triangles.
        ctx.AddExecutionMode(main, runtime.tes_info.tess_topology == TessTopology::TriangleCcw
                                       ? spv::ExecutionModeVertexOrderCcw
                                       : spv::ExecutionModeVertexOrderCw);
        return spv::ExecutionModelTessellationEvaluation;
    }
    case SwStage::Vertex:
        return spv::ExecutionModelVertex;
    case SwStage::Geometry:
        ctx.AddExecutionMode(main, InputPrimitiveMode(runtime.gs_info.input_primitive));
        // Only the first output primitive entry decides the mode of the whole module.
        ctx.AddExecutionMode(main, OutputPrimitiveMode(runtime.gs_info.output_primitives[0]));
        ctx.AddExecutionMode(main, spv::ExecutionModeOutputVertices,
                             {GeometryOutputVertices(ctx, program)});
        ctx.AddExecutionMode(main, spv::ExecutionModeInvocations, {runtime.gs_info.num_instances});
        return spv::ExecutionModelGeometry;
    case SwStage::Compute:
        ctx.AddExecutionMode(main, spv::ExecutionModeLocalSize,
                             {runtime.cs_info.workgroup_size[0], runtime.cs_info.workgroup_size[1],
                              runtime.cs_info.workgroup_size[2]});
        return spv::ExecutionModelGLCompute;
    default:
        UNREACHABLE_MSG("Stage {}", static_cast<uint32_t>(ctx.l_stage));
    }
}

// Declares what the module needs from three sources: the flags in Info for what the shader does,
// the stage, and the images and distances the context holds. The profile decides between optional
// extensions. A feature the host lacks is left out, warned about or asserted on, depending on
// whether the shader can go on without it.
void SetupCapabilities(EmitContext& ctx) {
    const Info& info = ctx.info;
    const Profile& profile = ctx.profile;
    for (const auto capability :
         {spv::CapabilityImage1D, spv::CapabilitySampled1D, spv::CapabilityImageQuery,
          spv::CapabilityInt8, spv::CapabilityInt16, spv::CapabilityInt64,
          spv::CapabilityStorageBuffer8BitAccess, spv::CapabilityStorageBuffer16BitAccess}) {
        ctx.AddCapability(capability);
    }
    if (info.uses_fp16) {
        ctx.AddCapability(spv::CapabilityFloat16);
    }
    if (info.uses_fp64) {
        ctx.AddCapability(spv::CapabilityFloat64);
    }
    if (info.uses_image_write) {
        ctx.AddCapability(spv::CapabilityStorageImageExtendedFormats);
        ctx.AddCapability(spv::CapabilityStorageImageReadWithoutFormat);
        ctx.AddCapability(spv::CapabilityStorageImageWriteWithoutFormat);
        if (profile.supports_image_load_store_lod) {
            ctx.AddExtension("SPV_AMD_shader_image_load_store_lod");
            ctx.AddCapability(spv::CapabilityImageReadWriteLodAMD);
        }
    }
    if (info.uses_image_gather) {
        ctx.AddCapability(spv::CapabilityImageGatherExtended);
    }
    if (info.uses_image_query) {
        ctx.AddCapability(spv::CapabilityImageQuery);
    }
    // Use and host support are paired for each kind of memory: support for images does not help a
    // shader that uses these atomics on buffers. One satisfied pair is enough, as the capability
    // is common to both.
    if ((info.uses_image_float_minmax && profile.supports_image_fp32_atomic_min_max) ||
        (info.uses_buffer_float_minmax && profile.supports_buffer_fp32_atomic_min_max)) {
        ctx.AddExtension("SPV_EXT_shader_atomic_float_min_max");
        ctx.AddCapability(spv::CapabilityAtomicFloat32MinMaxEXT);
    }
    if (info.uses_lane_id) {
        ctx.AddCapability(spv::CapabilityGroupNonUniform);
    }
    if (info.uses_quad_broadcast) {
        ctx.AddCapability(spv::CapabilityGroupNonUniformQuad);
    }
    if (info.uses_shuffle) {
        ctx.AddCapability(spv::CapabilityGroupNonUniformShuffle);
    }
    if (info.uses_group_ops || Loads(info, Attribute::SubgroupLtMask)) {
        ctx.AddCapability(spv::CapabilityGroupNonUniformBallot);
    }
    // A missing clock only warns, so the module is still built.
    if (info.uses_memtime) {
        if (profile.supports_subgroup_clock) {
            ctx.AddExtension("SPV_KHR_shader_clock");
            ctx.AddCapability(spv::CapabilityShaderClockKHR);
        } else {
            LOG_WARNING("Render.Recompiler",
                        "Shader requires support for ShaderClockKHR capability that your Vulkan "
                        "instance does not advertise. Results may vary");
        }
    }
    // The AMD extension wins when both are offered, so a module never declares the two ways of
    // reading barycentrics together.
    const bool amd = profile.supports_explicit_vertex_parameter;
    const bool khr = !amd && profile.supports_fragment_barycentric;
    const SwStage stage = ctx.l_stage;
    if (stage == SwStage::Geometry) {
        ctx.AddCapability(spv::CapabilityGeometry);
    }
    if (stage == SwStage::Vertex) {
        ctx.AddExtension("SPV_KHR_shader_draw_parameters");
        ctx.AddCapability(spv::CapabilityDrawParameters);
    }
    if (stage == SwStage::Fragment) {
        if (amd) {
            ctx.AddExtension("SPV_AMD_shader_explicit_vertex_parameter");
        } else if (khr) {
            ctx.AddExtension("SPV_KHR_fragment_shader_barycentric");
            ctx.AddCapability(spv::CapabilityFragmentBarycentricKHR);
            ctx.AddCapability(spv::CapabilityInterpolationFunction);
        }
        const uint32_t enables = ctx.runtime_info.fs_info.input_enable;
        // 0x11 tests bits 0 and 4 of input_enable, and either one is enough: 0x10 asks for
        // sample-rate shading, 0x02 does not. The third condition applies only on the KHR path.
        if (Loads(info, Attribute::SampleIndex) || (enables & 0x11) != 0 ||
            (khr && Loads(info, Attribute::BaryCoordSmoothSample))) {
            ctx.AddCapability(spv::CapabilitySampleRateShading);
        }
        // Reading the layer in a fragment shader needs a capability too, and Geometry is one that
        // grants it.
        if (Loads(info, Attribute::RenderTargetIndex)) {
            ctx.AddCapability(spv::CapabilityGeometry);
        }
        if (Stores(info, Attribute::StencilRef) && profile.supports_stencil_export) {
            ctx.AddExtension("SPV_EXT_shader_stencil_export");
            ctx.AddCapability(spv::CapabilityStencilExportEXT);
        }
    }
    if (stage == SwStage::TessellationControl || stage == SwStage::TessellationEval) {
        ctx.AddCapability(spv::CapabilityTessellation);
    }
    // Stages ahead of a geometry shader need these capabilities to write the layer or viewport
    // themselves. A geometry stage has the layer through Geometry and asks for MultiViewport
    // below.
    if (stage == SwStage::TessellationControl || stage == SwStage::TessellationEval ||
        stage == SwStage::Vertex) {
        if (Stores(info, Attribute::RenderTargetIndex)) {
            ctx.AddCapability(spv::CapabilityShaderLayer);
        }
        if (Stores(info, Attribute::ViewportIndex)) {
            ctx.AddCapability(spv::CapabilityShaderViewportIndex);
        }
    }
    if (stage == SwStage::Geometry && Stores(info, Attribute::ViewportIndex)) {
        ctx.AddCapability(spv::CapabilityMultiViewport);
    }
    if (info.uses_dma) {
        ctx.AddExtension("SPV_KHR_physical_storage_buffer");
        ctx.AddCapability(spv::CapabilityPhysicalStorageBufferAddresses);
    }
    const uint32_t shared = static_cast<uint32_t>(info.shared_types);
    // shared_types is a bit mask, and more than one bit means that workgroup memory is accessed as
    // several types, which takes an explicit layout to overlap. A mask of 0b0100 adds nothing;
    // 0b0110 adds the extension if the host has it.
    if (std::popcount(shared) > 1 && profile.supports_workgroup_explicit_memory_layout) {
        ctx.AddExtension("SPV_KHR_workgroup_memory_explicit_layout");
        ctx.AddCapability(spv::CapabilityWorkgroupMemoryExplicitLayoutKHR);
        ctx.AddCapability(spv::CapabilityWorkgroupMemoryExplicitLayout16BitAccessKHR);
    }
    // Unlike the clock above, these atomics have no fallback, so a host without them stops the
    // process. Buffer and shared atomics share one capability.
    if (info.uses_buffer_int64_atomics || info.uses_shared_int64_atomics) {
        if (info.uses_buffer_int64_atomics) {
            ASSERT_MSG(profile.supports_buffer_int64_atomics,
                       "Shader requires support for atomic Int64 buffer operations that your "
                       "Vulkan instance does not advertise");
        }
        if (info.uses_shared_int64_atomics) {
            ASSERT_MSG(profile.supports_shared_int64_atomics,
                       "Shader requires support for atomic Int64 shared memory operations that "
                       "your Vulkan instance does not advertise");
        }
        ctx.AddCapability(spv::CapabilityInt64Atomics);
    }
    // Added for every module, because the denormal, rounding and signed-zero setup that follows
    // may use its modes.
    ctx.AddExtension("SPV_KHR_float_controls");
    // The validator requires these with the built-ins and image types the context declares.
    if (ctx.clip_distances || stage == SwStage::Geometry) {
        ctx.AddCapability(spv::CapabilityClipDistance);
    }
    if (ctx.cull_distances) {
        ctx.AddCapability(spv::CapabilityCullDistance);
    }
    for (const ImageDefinition& image : ctx.images) {
        const bool msaa_array = image.view_type == AmdGpu::TextureType::Color2DMsaaArray;
        // Only storage images matter here. A multisampled array needs both capabilities, a plain
        // multisampled image just the first.
        if (image.is_storage &&
            (image.view_type == AmdGpu::TextureType::Color2DMsaa || msaa_array)) {
            ctx.AddCapability(spv::CapabilityStorageImageMultisample);
        }
        if (image.is_storage && msaa_array) {
            ctx.AddCapability(spv::CapabilityImageMSArray);
        }
        // Storage images written only by atomics are still read without a format.
        if (image.is_storage) {
            ctx.AddCapability(spv::CapabilityStorageImageReadWithoutFormat);
        }
    }
}

// Indexed by the rounding mode, which must lie in 0-3. Entries 0 and 3 match the values
// SetupRoundingModes handles itself, so its message prints only the middle two.
constexpr const char* kRoundModeNames[] = {"NearestEven", "PlusInf", "MinInf", "ToZero"};

// Mode 0 asks for flushing and mode 3 for preserving. For 32-bit floats only flushing is declared,
// and any other mode is logged and left to the host's default. Each flag below silences its own
// warning for the rest of the process.
void SetupDenormModes(EmitContext& ctx, Id main) {
    static std::atomic<bool> no_flush32, modes_differ, no_preserve16, no_preserve64, no_flush16,
        no_flush64;
    const Profile& profile = ctx.profile;
    const ProgramResources resources = ctx.runtime_info.program_resources;
    const uint32_t mode32 = resources.fp_denorm_mode32();
    if (mode32 == 0) {
        if (profile.support_fp32_denorm_flush) {
            ctx.AddCapability(spv::CapabilityDenormFlushToZero);
            ctx.AddExecutionMode(main, spv::ExecutionModeDenormFlushToZero, {32u});
        } else {
            WarnOnce(no_flush32, "Float32 denorm flushing is not supported by the GPU");
        }
    } else {
        LOG_WARNING("Render.Vulkan", "Unknown FP denorm mode {}", mode32);
    }
    if (!ctx.info.uses_fp16 && !ctx.info.uses_fp64) {
        return;
    }
    const uint32_t mode16_64 = resources.fp_denorm_mode16_64();
    // Without independent control the widths cannot be set apart, so the 32-bit choice stands and
    // the others stay undeclared. With mode 0 for 32 bits and 3 for 16/64, a host that has it
    // flushes the first and preserves the others.
    if (mode16_64 != mode32 && !profile.independent_denorm) {
        WarnOnce(modes_differ,
                 "Float32 and Float16/64 denorm modes are different but the GPU does not support "
                 "that");
        return;
    }
    // The two widths share one mode but not one host feature, so each is checked and warned about
    // by itself.
    if (mode16_64 == 3) {
        if (profile.support_fp16_denorm_preserve) {
            ctx.AddCapability(spv::CapabilityDenormPreserve);
            ctx.AddExecutionMode(main, spv::ExecutionModeDenormPreserve, {16u});
        } else {
            WarnOnce(no_preserve16, "Float16 denorm preserving is not supported by the GPU");
        }
        if (profile.support_fp64_denorm_preserve) {
            ctx.AddCapability(spv::CapabilityDenormPreserve);
            ctx.AddExecutionMode(main, spv::ExecutionModeDenormPreserve, {64u});
        } else {
            WarnOnce(no_preserve64, "Float64 denorm preserving is not supported by the GPU");
        }
    } else if (mode16_64 == 0) {
        if (profile.support_fp16_denorm_flush) {
            ctx.AddCapability(spv::CapabilityDenormFlushToZero);
            ctx.AddExecutionMode(main, spv::ExecutionModeDenormFlushToZero, {16u});
        } else {
            WarnOnce(no_flush16, "Float16 denorm flushing is not supported by the GPU");
        }
        if (profile.support_fp64_denorm_flush) {
            ctx.AddCapability(spv::CapabilityDenormFlushToZero);
            ctx.AddExecutionMode(main, spv::ExecutionModeDenormFlushToZero, {64u});
        } else {
            WarnOnce(no_flush64, "Float64 denorm flushing is not supported by the GPU");
        }
    } else {
        LOG_WARNING("Render.Vulkan", "Unknown Float16/64 denorm mode {}", mode16_64);
    }
}

// Works like SetupDenormModes, with mode 3 for rounding toward zero. Mode 0 adds nothing, and the
// remaining modes are only logged, so the shader then runs with the host's default rounding.
void SetupRoundingModes(EmitContext& ctx, Id main) {
    static std::atomic<bool> no_rtz32, modes_differ, no_rtz16, no_rtz64;
    const Profile& profile = ctx.profile;
    const ProgramResources resources = ctx.runtime_info.program_resources;
    const uint32_t mode32 = resources.fp_round_mode32();
    if (mode32 == 3) {
        if (profile.support_fp32_round_to_zero) {
            ctx.AddCapability(spv::CapabilityRoundingModeRTZ);
            ctx.AddExecutionMode(main, spv::ExecutionModeRoundingModeRTZ, {32u});
        } else {
            WarnOnce(no_rtz32, "Float32 rounding to zero is not supported by the GPU");
        }
    } else if (mode32 != 0) {
        LOG_WARNING("Render.Vulkan", "Unimplemented FP rounding mode {}", kRoundModeNames[mode32]);
    }
    const bool fp16 = ctx.info.uses_fp16;
    const bool fp64 = ctx.info.uses_fp64;
    if (!fp16 && !fp64) {
        return;
    }
    const uint32_t mode16_64 = resources.fp_round_mode16_64();
    // The widths may differ only where the host allows it; otherwise the 16/64-bit mode is dropped
    // and the 32-bit one kept.
    if (mode16_64 != mode32 && !profile.independent_rounding) {
        WarnOnce(modes_differ, "Float32 and Float16/64 rounding modes are different but the GPU "
                               "does not support that");
        return;
    }
    if (mode16_64 == 3) {
        // Each width is declared only if the shader uses it, so a shader without 64-bit floats
        // causes no warning about them.
        if (fp16) {
            if (profile.support_fp16_round_to_zero) {
                ctx.AddCapability(spv::CapabilityRoundingModeRTZ);
                ctx.AddExecutionMode(main, spv::ExecutionModeRoundingModeRTZ, {16u});
            } else {
                WarnOnce(no_rtz16, "Float16 rounding to zero is not supported by the GPU");
            }
        }
        if (fp64) {
            if (profile.support_fp64_round_to_zero) {
                ctx.AddCapability(spv::CapabilityRoundingModeRTZ);
                ctx.AddExecutionMode(main, spv::ExecutionModeRoundingModeRTZ, {64u});
            } else {
                WarnOnce(no_rtz64, "Float64 rounding to zero is not supported by the GPU");
            }
        }
    } else if (mode16_64 != 0) {
        LOG_WARNING("Render.Vulkan", "Unknown Float16/64 rounding mode {}", mode16_64);
    }
}

// Asks for signed zeros, infinities and NaNs to be kept wherever the host can. No register mode is
// consulted here, only the profile and the widths the shader uses.
void SetupSignedZeroInfNanPreserve(EmitContext& ctx, Id main) {
    static std::atomic<bool> no32, no16, no64;
    const Profile& profile = ctx.profile;
    // One capability serves all three widths, so support for any of them adds it; the modes below
    // then name the widths one by one.
    if (profile.support_fp16_signed_zero_inf_nan_preserve ||
        profile.support_fp32_signed_zero_inf_nan_preserve ||
        profile.support_fp64_signed_zero_inf_nan_preserve) {
        ctx.AddCapability(spv::CapabilitySignedZeroInfNanPreserve);
    }
    // 32-bit floats have no usage flag, so this width is handled for every shader.
    if (profile.support_fp32_signed_zero_inf_nan_preserve) {
        ctx.AddExecutionMode(main, spv::ExecutionModeSignedZeroInfNanPreserve, {32u});
    } else {
        WarnOnce(no32, "Float32 signed zero/inf/nan preserve mode is not supported by the GPU");
    }
    if (ctx.info.uses_fp16) {
        if (profile.support_fp16_signed_zero_inf_nan_preserve) {
            ctx.AddExecutionMode(main, spv::ExecutionModeSignedZeroInfNanPreserve, {16u});
        } else {
            WarnOnce(no16,
                     "Float16 signed zero/inf/nan preserve mode is not supported by the GPU");
        }
    }
    if (ctx.info.uses_fp64) {
        if (profile.support_fp64_signed_zero_inf_nan_preserve) {
            ctx.AddExecutionMode(main, spv::ExecutionModeSignedZeroInfNanPreserve, {64u});
        } else {
            WarnOnce(no64,
                     "Float64 signed zero/inf/nan preserve mode is not supported by the GPU");
        }
    }
}

// The array index is the number of components, so U32[3] is a vector of three. A type not listed,
// such as a float vector, cannot pass through a phi and stops the process.
Id TypeId(const EmitContext& ctx, IR::Type type) {
    switch (type) {
    case IR::Type::U1:
        return ctx.U1[1];
    case IR::Type::U32:
        return ctx.U32[1];
    case IR::Type::U64:
        return ctx.U64;
    case IR::Type::F32:
        return ctx.F32[1];
    case IR::Type::U32x2:
        return ctx.U32[2];
    case IR::Type::U32x3:
        return ctx.U32[3];
    case IR::Type::U32x4:
        return ctx.U32[4];
    default:
        UNREACHABLE_MSG("Phi node type {}", type);
    }
}

} // namespace

// The model must be known before the entry point is added, and ctx.interfaces is taken as it
// stands, so the stage's variables have to be registered by now. `program` may be null; a geometry
// stage then keeps its declared vertex count.
void FinishEntryPoint(EmitContext& ctx, Id main, const IR::Program* program) {
    const uint32_t model = DefineEntryPoint(ctx, main, program);
    ctx.AddEntryPoint(model, main, "main", ctx.interfaces);
    SetupCapabilities(ctx);
    SetupDenormModes(ctx, main);
    SetupRoundingModes(ctx, main);
    SetupSignedZeroInfNanPreserve(ctx, main);
}

namespace {

// The tessellation strides the pre-pass read into the program, over the caller's record.
RuntimeInfo WithTessLayout(const RuntimeInfo& runtime_info, const IR::Program& program) {
    RuntimeInfo merged = runtime_info;
    const IR::TessLayout& layout = program.tess_layout;
    // Without a layout read by the pre-pass the caller's strides stand. The merge works on a copy,
    // so the caller's record never changes.
    if (!layout.read) {
        return merged;
    }
    // The control stage takes both strides and the output base, while the evaluation stage reads
    // only what control points left behind and takes the output stride alone.
    if (runtime_info.sw_stage == SwStage::TessellationControl) {
        merged.tcs_info.input_cp_stride = layout.input_cp_stride;
        merged.tcs_info.output_cp_stride = layout.output_cp_stride;
        merged.tcs_info.output_base = layout.output_base;
    } else if (runtime_info.sw_stage == SwStage::TessellationEval) {
        merged.tes_info.output_cp_stride = layout.output_cp_stride;
    }
    return merged;
}

} // namespace

// Emits one stage. Labels are reserved first, the body is written next, then the entry point with
// its modes, and the phi operands last, when all values and final block labels exist. `binding` is
// carried from stage to stage, so the order in which a pipeline's stages are emitted affects their
// numbers.
std::vector<uint32_t> EmitSPIRV(const Profile& profile, const RuntimeInfo& runtime_info,
                                const IR::Program& program, Bindings& binding,
                                const StageExtras& extras) {
    ASSERT_MSG(program.info != nullptr, "Program without its information record");
    const RuntimeInfo stage_runtime = WithTessLayout(runtime_info, program);
    EmitContext ctx{profile, stage_runtime, *program.info, binding, extras};
    const Id function_type = ctx.OpTypeFunction(ctx.void_id);
    const Id main = ctx.OpFunction(ctx.void_id, spv::FunctionControlMaskNone, function_type);
    ctx.OpName(main, "main");
    // All ids are handed out before any block is written, because branches, loop merges and phis
    // name blocks that come later.
    for (IR::Block* block : program.blocks) {
        block->SetDefinition(ctx.ReserveId().value);
    }
    Traverse(ctx, program);
    ctx.OpFunctionEnd();
    // Checked after Traverse, so that a request made while instructions are emitted is seen as
    // well.
    if (ctx.uses_derivative_group) {
        // The NV name: the KHR extension shares its numbers but the tools here predate it.
        ctx.AddExtension("SPV_NV_compute_shader_derivatives");
        ctx.AddCapability(spv::CapabilityComputeDerivativeGroupLinearNV);
        ctx.AddExecutionMode(main, spv::ExecutionModeDerivativeGroupLinearNV);
    }
    FinishEntryPoint(ctx, main, &program);
    PatchPhiNodes(ctx, program);
    // Adds one register for each bit set in the mask: a ud_mask of 0b1011 moves the next stage's
    // first register up by 3.
    binding.user_data += static_cast<uint32_t>(std::popcount(program.info->ud_mask));
    return ctx.Assemble();
}

// Writes the phi with its type and parents only. An operand may come from a later block, as with a
// value carried round a loop, so its id might not exist yet; PatchPhiNodes supplies the values and
// replaces the parent labels.
Id EmitPhi(EmitContext& ctx, IR::Inst* inst) {
    const size_t count = inst->PhiOperands().size();
    boost::container::small_vector<Id, 32> parents;
    parents.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        parents.push_back(Label(inst->PhiBlock(i)));
    }
    return ctx.OpPhiDeferred(TypeId(ctx, inst->Type()), std::span<const Id>{parents.data(), parents.size()});
}

// Void adds no instruction to the module.
void EmitVoid(EmitContext&) {}

// Adds no instruction: the reference takes the id of the value it points to. That value must have
// been emitted already, since an id of zero could not be patched later as a phi operand is.
Id EmitConditionRef(EmitContext& ctx, const IR::Value& value) {
    const Id id = ctx.Def(value);
    ASSERT_MSG(id, "Forward identity declaration");
    return id;
}

// Passes on the id of its argument under the same rule as EmitConditionRef: the value has to be
// defined before it is used here.
Id EmitGetPcLo(EmitContext& ctx, const IR::Value& value) {
    const Id id = ctx.Def(value);
    ASSERT_MSG(id, "Forward identity declaration");
    return id;
}

} // namespace Shader::Backend::SPIRV
