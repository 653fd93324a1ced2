/*
 * Carries a translated program through a fixed chain of IR passes: into SSA form, through stage
 * and resource lowering, out of SSA while control flow is rebuilt as a structured list, then back
 * into SSA for the last lowering and cleanup. Passes hand over their results by changing the
 * program and its information record in place, so their order matters. Both public entry points
 * run the same chain and differ in where the flow graph comes from.
 */
#include "shader_recompiler/pass_sequence.h"

#include <string_view>
#include "common/gpu_log.h"
#include "shader_recompiler/block_flow_graph.h"
#include "shader_recompiler/frontend/structured_control_flow.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/passes/clip_distance_passes.h"
#include "shader_recompiler/ir/passes/flatten_extended_userdata_pass.h"
#include "shader_recompiler/ir/passes/hull_shader_transform.h"
#include "shader_recompiler/ir/passes/ir_cleanup_passes.h"
#include "shader_recompiler/ir/passes/passes.h"
#include "shader_recompiler/ir/passes/resource_patching_pass.h"
#include "shader_recompiler/ir/passes/ring_access_elimination.h"
#include "shader_recompiler/ir/passes/shared_memory_passes.h"
#include "shader_recompiler/ir/passes/wave_passes.h"
#include "shader_recompiler/ir/post_order.h"

namespace Shader {
namespace {

// Dumps are keyed by the hardware stage and program hash, whereas the branches in RunSteps test
// the software stage.
void Dump(const IR::Program& program, std::string_view prefix) {
    const Info& info = *program.info;
    IR::DumpProgram(program, {static_cast<uint32_t>(info.hw_stage), info.pgm_hash}, prefix);
}

} // namespace

void StructureControlFlow(IR::Program& program, IR::Pools& pools, ControlFlowGraph& cfg) {
    for (IR::Block* const block : program.blocks) {
        // Edges of the unstructured graph and register values of the earlier SSA rewrite must not
        // mix with those of the structured form.
        block->ClearEdges();
        block->ClearRegDefinitions();
    }
    // Values that met in phis now travel through registers, because the predecessors those phis
    // name are about to change. The program stays out of SSA form until SsaRewritePass runs again.
    Optimization::LowerPhisToRegs(program);
    program.syntax_list = BuildAbstractSyntaxList(pools, cfg);
    program.blocks = IR::CollectBlocks(program.syntax_list);
    // The walk starts at the first list entry, so the list must be non-empty and begin with a
    // block.
    program.post_order_blocks = IR::PostOrder(program.syntax_list.front().data.block);
    Optimization::DominanceRepairPass(program);
}

namespace {

void RunSteps(IR::Program& program, IR::Pools& pools, ControlFlowGraph& cfg,
              const RuntimeInfo& runtime_info, const Profile& profile) {
    const Info& info = *program.info;
    Optimization::InjectClipDistanceAttributes(program, runtime_info);
    if (!profile.supports_float64) {
        Optimization::LowerFloat64Pass(program);
    }
    Optimization::SsaRewritePass(program);
    Optimization::ConstantPropagationPass(program.post_order_blocks);
    if (info.sw_stage == SwStage::TessellationEval) {
        // The strides the pre-pass records stay out of the caller's record (its key); the
        // program carries them to the backend.
        RuntimeInfo tess_runtime = runtime_info;
        // Fills in the strides, so the transform and the tess_layout assignment must come after
        // it.
        Optimization::TessellationPreprocess(program, tess_runtime);
        Optimization::DomainShaderTransform(program, tess_runtime);
        program.tess_layout = {.read = true,
                               .output_cp_stride = tess_runtime.tes_info.output_cp_stride};
    } else if (info.sw_stage == SwStage::TessellationControl) {
        // A copy for the same reason as above; here the input stride and output base are carried
        // over too. Other stages leave tess_layout as it was.
        RuntimeInfo tess_runtime = runtime_info;
        Optimization::TessellationPreprocess(program, tess_runtime);
        Optimization::HullShaderTransform(program, tess_runtime);
        const TessControlRuntimeInfo& tcs = tess_runtime.tcs_info;
        program.tess_layout = {.read = true,
                               .input_cp_stride = tcs.input_cp_stride,
                               .output_cp_stride = tcs.output_cp_stride,
                               .output_base = tcs.output_base};
    }
    Optimization::RingAccessElimination(program, runtime_info);
    Optimization::ReadLaneEliminationPass(program);
    Dump(program, "pre-res-discover.");
    // ResourcePatchingPass consumes these uses further down, so a pass placed in between must
    // leave them valid.
    const Optimization::DiscoveredUseList uses = Optimization::ResourceDiscoverPass(program);
    Optimization::FlattenExtendedUserdataPass(program);
    Dump(program, "pre-res-patch.");
    Optimization::ResourcePatchingPass(*program.info, uses, profile);
    Optimization::LowerBufferFormatToRaw(program);
    Optimization::LowerSharedMemoryWidths(program, profile);
    Optimization::SharedMemoryToStoragePass(program, runtime_info, profile);
    Optimization::LowerUserClipPlanes(program, runtime_info);
    Optimization::PhiSimplificationPass(program);
    Optimization::InverseBallotEliminationPass(program);
    Optimization::LowerHardwareIntrinsics(program);
    Dump(program, "pre-lower-phi.");
    StructureControlFlow(program, pools, cfg);
    // Structuring left values in registers; this second rewrite restores SSA form for the passes
    // below, which work on the rebuilt block lists.
    Optimization::SsaRewritePass(program);
    Optimization::SharedMemoryBarrierPass(program, runtime_info, profile);
    Optimization::RemoveUnusedCodePass(program);
    Optimization::LowerWave64BallotPass(program, runtime_info, profile);
    Optimization::ConstantPropagationPass(program.post_order_blocks);
    // Repeated because the ballot lowering and folding can leave more instructions without users.
    Optimization::RemoveUnusedCodePass(program);
    if (info.sw_stage == SwStage::Fragment && profile.interp_int_fix) {
        Optimization::InterpolatedIntegerFixPass(program);
    }
    // Comes after the last removal of unused code, so that dead instructions are not counted.
    Optimization::CollectShaderInfoPass(program);
    Dump(program, "");
}

} // namespace

void RunPassSequence(IR::Program& program, IR::Pools& pools, ControlFlowGraph& cfg,
                     const RuntimeInfo& runtime_info, const Profile& profile) {
    RunSteps(program, pools, cfg, runtime_info, profile);
}

void RunPassSequence(IR::Program& program, IR::Pools& pools, const RuntimeInfo& runtime_info,
                     const Profile& profile) {
    // Declared before the graph so that it is destroyed after it.
    FlowBlockPool flow_pool{64};
    const std::unique_ptr<ControlFlowGraph> cfg = BuildBlockFlowGraph(flow_pool, program);
    RunSteps(program, pools, *cfg, runtime_info, profile);
    // The flow blocks end with this call.
    for (IR::Block* const block : program.blocks) {
        // Otherwise the blocks, which outlive this call, would keep pointers into flow_pool.
        block->SetCfgBlock(nullptr);
    }
}

} // namespace Shader
