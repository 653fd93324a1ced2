#include "shader_recompiler/pass_sequence.h"

#include <atomic>
#include <string_view>
#include "common/gpu_log.h"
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
#include "shader_recompiler/ir/post_order.h"

namespace Shader {
namespace {

// Passes the sequence names but that are not built yet; each is reported once per process.
enum class PendingStep : uint32_t {
    StructuredControlFlow,
    SharedMemoryBarrier,
    LowerWave64Ballot,
    Count,
};

constexpr std::string_view kPendingNames[] = {
    // Only a program without a control-flow graph (built by hand) skips this unit: edge
    // clearing, phi lowering, structured list and dominance repair need the graph together.
    "edge reset + LowerPhisToRegs + BuildAbstractSyntaxList + DominanceRepairPass",
    "SharedMemoryBarrierPass",
    "LowerWave64BallotPass",
};
static_assert(std::size(kPendingNames) == static_cast<size_t>(PendingStep::Count));

void SkipPending(PendingStep step) {
    static std::atomic_flag reported[static_cast<size_t>(PendingStep::Count)];
    const size_t index = static_cast<size_t>(step);
    if (!reported[index].test_and_set(std::memory_order_relaxed)) {
        LOG_WARNING("Render.Recompiler", "Shader pass not built yet, skipped: {}",
                    kPendingNames[index]);
    }
}

void Dump(const IR::Program& program, std::string_view prefix) {
    const Info& info = *program.info;
    IR::DumpProgram(program, {static_cast<uint32_t>(info.hw_stage), info.pgm_hash}, prefix);
}

} // namespace

void StructureControlFlow(IR::Program& program, IR::Pools& pools, ControlFlowGraph& cfg) {
    for (IR::Block* const block : program.blocks) {
        block->ClearEdges();
        block->ClearRegDefinitions();
    }
    Optimization::LowerPhisToRegs(program);
    program.syntax_list = BuildAbstractSyntaxList(pools, cfg);
    program.blocks = IR::CollectBlocks(program.syntax_list);
    program.post_order_blocks = IR::PostOrder(program.syntax_list.front().data.block);
    Optimization::DominanceRepairPass(program);
}

namespace {

void RunSteps(IR::Program& program, IR::Pools* pools, ControlFlowGraph* cfg,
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
        Optimization::TessellationPreprocess(program, tess_runtime);
        Optimization::DomainShaderTransform(program, tess_runtime);
        program.tess_layout = {.read = true,
                               .output_cp_stride = tess_runtime.tes_info.output_cp_stride};
    } else if (info.sw_stage == SwStage::TessellationControl) {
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
    if (cfg) {
        StructureControlFlow(program, *pools, *cfg);
    } else {
        SkipPending(PendingStep::StructuredControlFlow);
    }
    Optimization::SsaRewritePass(program);
    SkipPending(PendingStep::SharedMemoryBarrier);
    Optimization::RemoveUnusedCodePass(program);
    SkipPending(PendingStep::LowerWave64Ballot);
    Optimization::ConstantPropagationPass(program.post_order_blocks);
    Optimization::RemoveUnusedCodePass(program);
    if (info.sw_stage == SwStage::Fragment && profile.interp_int_fix) {
        Optimization::InterpolatedIntegerFixPass(program);
    }
    Optimization::CollectShaderInfoPass(program);
    Dump(program, "");
}

} // namespace

void RunPassSequence(IR::Program& program, IR::Pools& pools, ControlFlowGraph& cfg,
                     const RuntimeInfo& runtime_info, const Profile& profile) {
    RunSteps(program, &pools, &cfg, runtime_info, profile);
}

void RunPassSequence(IR::Program& program, const RuntimeInfo& runtime_info,
                     const Profile& profile) {
    RunSteps(program, nullptr, nullptr, runtime_info, profile);
}

} // namespace Shader
