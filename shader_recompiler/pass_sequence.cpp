#include "shader_recompiler/pass_sequence.h"

#include <atomic>
#include <string_view>
#include "common/gpu_log.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/passes/passes.h"

namespace Shader {
namespace {

// Passes the sequence names but that are not built yet; each is reported once per process.
enum class PendingStep : uint32_t {
    InjectClipDistanceAttributes,
    LowerFloat64,
    TessellationDomain,
    TessellationHull,
    RingAccessElimination,
    ReadLaneElimination,
    ResourceDiscover,
    FlattenExtendedUserdata,
    ResourcePatching,
    LowerBufferFormatToRaw,
    LowerSharedMemoryWidths,
    SharedMemoryToStorage,
    LowerUserClipPlanes,
    PhiSimplification,
    InverseBallotElimination,
    LowerHardwareIntrinsics,
    StructuredControlFlow,
    SharedMemoryBarrier,
    LowerWave64Ballot,
    InterpolatedIntegerFix,
    CollectShaderInfo,
    Count,
};

constexpr std::string_view kPendingNames[] = {
    "InjectClipDistanceAttributes",
    "LowerFloat64Pass",
    "TessellationPreprocess + DomainShaderTransform",
    "TessellationPreprocess + HullShaderTransform",
    "RingAccessElimination",
    "ReadLaneEliminationPass",
    "ResourceDiscoverPass",
    "FlattenExtendedUserdataPass",
    "ResourcePatchingPass",
    "LowerBufferFormatToRaw",
    "LowerSharedMemoryWidths",
    "SharedMemoryToStoragePass",
    "LowerUserClipPlanes",
    "PhiSimplificationPass",
    "InverseBallotEliminationPass",
    "LowerHardwareIntrinsics",
    // Edge clearing, phi lowering, structured list and dominance repair go together: without
    // the structured list the cleared edges would leave the later passes nothing to walk.
    "edge reset + LowerPhisToRegs + BuildAbstractSyntaxList + DominanceRepairPass",
    "SharedMemoryBarrierPass",
    "LowerWave64BallotPass",
    "InterpolatedIntegerFixPass",
    "CollectShaderInfoPass",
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

void RunPassSequence(IR::Program& program, const RuntimeInfo&, const Profile& profile) {
    const Info& info = *program.info;
    SkipPending(PendingStep::InjectClipDistanceAttributes);
    if (!profile.supports_float64) {
        SkipPending(PendingStep::LowerFloat64);
    }
    Optimization::SsaRewritePass(program);
    Optimization::ConstantPropagationPass(program.post_order_blocks);
    if (info.sw_stage == SwStage::TessellationEval) {
        SkipPending(PendingStep::TessellationDomain);
    } else if (info.sw_stage == SwStage::TessellationControl) {
        SkipPending(PendingStep::TessellationHull);
    }
    SkipPending(PendingStep::RingAccessElimination);
    SkipPending(PendingStep::ReadLaneElimination);
    Dump(program, "pre-res-discover.");
    SkipPending(PendingStep::ResourceDiscover);
    SkipPending(PendingStep::FlattenExtendedUserdata);
    Dump(program, "pre-res-patch.");
    SkipPending(PendingStep::ResourcePatching);
    SkipPending(PendingStep::LowerBufferFormatToRaw);
    SkipPending(PendingStep::LowerSharedMemoryWidths);
    SkipPending(PendingStep::SharedMemoryToStorage);
    SkipPending(PendingStep::LowerUserClipPlanes);
    SkipPending(PendingStep::PhiSimplification);
    SkipPending(PendingStep::InverseBallotElimination);
    SkipPending(PendingStep::LowerHardwareIntrinsics);
    Dump(program, "pre-lower-phi.");
    SkipPending(PendingStep::StructuredControlFlow);
    Optimization::SsaRewritePass(program);
    SkipPending(PendingStep::SharedMemoryBarrier);
    Optimization::RemoveUnusedCodePass(program);
    SkipPending(PendingStep::LowerWave64Ballot);
    Optimization::ConstantPropagationPass(program.post_order_blocks);
    Optimization::RemoveUnusedCodePass(program);
    if (info.sw_stage == SwStage::Fragment && profile.interp_int_fix) {
        SkipPending(PendingStep::InterpolatedIntegerFix);
    }
    SkipPending(PendingStep::CollectShaderInfo);
    Dump(program, "");
}

} // namespace Shader
