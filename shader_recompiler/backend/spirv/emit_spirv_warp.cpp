// Barriers and cross-lane operations. A GCN wave's 64 lanes become the host's subgroup (which
// may be smaller); 64-bit lane masks travel in the first two words of a SPIR-V ballot.
#include "common/assert.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"

namespace Shader::Backend::SPIRV {

namespace {

Id Scope(EmitContext& ctx, uint32_t scope) {
    return ctx.OpConstant(ctx.U32[1], scope);
}

Id SubgroupScope(EmitContext& ctx) {
    return Scope(ctx, spv::ScopeSubgroup);
}

constexpr uint32_t kWorkgroupSemantics = 0x108; // AcquireRelease | WorkgroupMemory
constexpr uint32_t kAllMemorySemantics = 0xD48; // AcquireRelease | Uniform | Workgroup |
                                                // AtomicCounter | Image

// A 64-bit lane mask as the four words of a ballot.
Id BallotOf(EmitContext& ctx, Id mask) {
    return ctx.OpCompositeConstruct(ctx.U32[4],
                                    {ctx.OpBitcast(ctx.U32[2], mask), ctx.u32_zero, ctx.u32_zero});
}

} // namespace

// SPIR-V allows a workgroup-wide control barrier only in compute and hull shaders; in the
// other stages the wave's barrier is the subgroup's.
void EmitBarrier(EmitContext& ctx) {
    const SwStage stage = ctx.l_stage;
    if (stage == SwStage::TessellationControl) {
        const Id execution = Scope(ctx, spv::ScopeWorkgroup);
        const Id memory = Scope(ctx, spv::ScopeInvocation);
        ctx.OpControlBarrier(execution, memory, ctx.u32_zero);
        return;
    }
    if (stage == SwStage::Compute) {
        const Id execution = Scope(ctx, spv::ScopeWorkgroup);
        const Id memory = Scope(ctx, spv::ScopeWorkgroup);
        ctx.OpControlBarrier(execution, memory, ctx.OpConstant(ctx.U32[1], kWorkgroupSemantics));
        return;
    }
    const Id scope = SubgroupScope(ctx);
    ctx.OpControlBarrier(scope, scope, ctx.OpConstant(ctx.U32[1], kWorkgroupSemantics));
}

void EmitWorkgroupMemoryBarrier(EmitContext& ctx) {
    ctx.OpMemoryBarrier(Scope(ctx, spv::ScopeWorkgroup),
                        ctx.OpConstant(ctx.U32[1], kAllMemorySemantics));
}

void EmitDeviceMemoryBarrier(EmitContext& ctx) {
    ctx.OpMemoryBarrier(Scope(ctx, spv::ScopeDevice),
                        ctx.OpConstant(ctx.U32[1], kAllMemorySemantics));
}

void EmitSubgroupBarrier(EmitContext& ctx) {
    ctx.OpMemoryBarrier(SubgroupScope(ctx), ctx.OpConstant(ctx.U32[1], kWorkgroupSemantics));
}

Id EmitLaneId(EmitContext& ctx) {
    if (!ctx.subgroup_local_invocation_id) {
        UNREACHABLE_MSG("Lane id read, but the information record does not list lane ids");
    }
    return ctx.OpLoad(ctx.U32[1], ctx.subgroup_local_invocation_id);
}

Id EmitQuadBroadcast(EmitContext& ctx, Id value, Id index) {
    return ctx.OpGroupNonUniformQuadBroadcast(ctx.U32[1], SubgroupScope(ctx), value, index);
}

Id EmitShuffle(EmitContext& ctx, Id value, Id index) {
    return ctx.OpGroupNonUniformShuffle(ctx.U32[1], SubgroupScope(ctx), value, index);
}

Id EmitShuffleXor(EmitContext& ctx, Id value, Id mask) {
    return ctx.OpGroupNonUniformShuffleXor(ctx.U32[1], SubgroupScope(ctx), value, mask);
}

Id EmitReadFirstLane(EmitContext& ctx, Id value) {
    return ctx.OpGroupNonUniformBroadcastFirst(ctx.U32[1], SubgroupScope(ctx), value);
}

Id EmitReadLane(EmitContext& ctx, Id value, Id lane) {
    return ctx.OpGroupNonUniformBroadcast(ctx.U32[1], SubgroupScope(ctx), value, lane);
}

// Only the named lane takes the written value; every other lane keeps its own.
Id EmitWriteLane(EmitContext& ctx, Id old_value, Id value, Id lane) {
    const Id here = ctx.OpIEqual(ctx.U1[1], EmitLaneId(ctx), lane);
    return ctx.OpSelect(ctx.U32[1], here, value, old_value);
}

Id EmitBallot(EmitContext& ctx, Id predicate) {
    const Id scope = SubgroupScope(ctx);
    const Id ballot = ctx.OpGroupNonUniformBallot(ctx.U32[4], scope, predicate);
    const Id low = ctx.OpVectorShuffle(ctx.U32[2], ballot, ballot, {0u, 1u});
    return ctx.OpBitcast(ctx.U64, low);
}

Id EmitBallotFindLsb(EmitContext& ctx, Id mask) {
    const Id scope = SubgroupScope(ctx);
    return ctx.OpGroupNonUniformBallotFindLSB(ctx.U32[1], scope, BallotOf(ctx, mask));
}

Id EmitInverseBallot(EmitContext& ctx, Id mask) {
    const Id scope = SubgroupScope(ctx);
    return ctx.OpGroupNonUniformInverseBallot(ctx.U1[1], scope, BallotOf(ctx, mask));
}

// The vote capability is the instruction's own: no information flag selects it.
Id EmitGroupAny(EmitContext& ctx, Id predicate) {
    ctx.AddCapability(spv::CapabilityGroupNonUniformVote);
    return ctx.OpGroupNonUniformAny(ctx.U1[1], SubgroupScope(ctx), predicate);
}

} // namespace Shader::Backend::SPIRV
