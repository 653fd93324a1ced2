// The non-arithmetic opcodes: prologue and epilogue (with the vertex position fix-ups the host
// needs), discard, geometry vertex emission, debug printing, the clock and undefined values.
#include <algorithm>

#include "common/assert.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/info.h"

namespace Shader::Backend::SPIRV {

namespace {

// Clip depth -w..w becomes 0..w.
void ConvertDepthMode(EmitContext& ctx) {
    // Works on the position the shader has already stored. Only z changes: with w = 2, z = -2
    // gives (-2 + 2) * 0.5 = 0, z = 0 gives 1 and z = 2 gives 2. After the host divides by w,
    // -1..1 has become 0..1.
    const Id type = ctx.F32[1];
    const Id position = ctx.OpLoad(ctx.F32[4], ctx.output_position);
    const Id z = ctx.OpCompositeExtract(type, position, {2u});
    const Id w = ctx.OpCompositeExtract(type, position, {3u});
    const Id half = ctx.OpConstant(type, 0.5f);
    const Id remapped = ctx.OpFMul(type, ctx.OpFAdd(type, z, w), half);
    // The whole vector is written back, so ConvertPositionToClipSpace, which loads it again, sees
    // the new z.
    ctx.OpStore(ctx.output_position, ctx.OpCompositeInsert(ctx.F32[4], remapped, position, {2u}));
}

// A screen-space position (the guest's clipper is off) scaled by the viewport transform in the
// push data, mapped to clip space around half the largest host viewport.
void ConvertPositionToClipSpace(EmitContext& ctx) {
    // A single offset and scale pair per axis is read below, so there is no transform to pick for
    // a second viewport.
    ASSERT_MSG(!ctx.info.uses_multi_viewport(),
               "Multi-viewport with shader clip space conversion not yet implemented.");
    const Id type = ctx.F32[1];
    const Id position = ctx.OpLoad(ctx.F32[4], ctx.output_position);
    const Id x = ctx.OpCompositeExtract(type, position, {0u});
    const Id y = ctx.OpCompositeExtract(type, position, {1u});
    const Id z = ctx.OpCompositeExtract(type, position, {2u});
    const Id w = ctx.OpCompositeExtract(type, position, {3u});
    const Id pointer = ctx.OpTypePointer(spv::StorageClassPushConstant, type);
    // The index is a struct member, which SPIR-V requires to be a constant. Members 0 to 3 have to
    // stay in step with the layout of the push-data block.
    const auto push = [&](uint32_t member) {
        return ctx.OpLoad(type, ctx.OpAccessChain(pointer, ctx.push_data_block,
                                                  {ctx.OpConstant(ctx.U32[1], member)}));
    };
    const Id xoffset = push(0);
    const Id yoffset = push(1);
    const Id xscale = push(2);
    const Id yscale = push(3);
    // Integer half of the host limit, capped at 8192: a limit of 4096 gives 2048, while 16384 and
    // 32768 both give 8192.
    const Id half_width = ctx.OpConstant(
        type, static_cast<float>(std::min(ctx.profile.max_viewport_width / 2, 8192u)));
    const Id half_height = ctx.OpConstant(
        type, static_cast<float>(std::min(ctx.profile.max_viewport_height / 2, 8192u)));
    // Viewport transform first, then 0..2*half becomes -1..1. With value 1, scale 960, offset 960
    // and half 8192, screen is 1920 and the result is 1920 / 8192 - 1 = -0.765625.
    const auto convert = [&](Id value, Id scale, Id offset, Id half) {
        const Id screen = ctx.OpFAdd(type, ctx.OpFMul(type, value, scale), offset);
        return ctx.OpFSub(type, ctx.OpFDiv(type, screen, half), ctx.f32_one);
    };
    const Id clip_x = convert(x, xscale, xoffset, half_width);
    const Id clip_y = convert(y, yscale, yoffset, half_height);
    // z and w go back as loaded, which keeps a depth remap made just before.
    ctx.OpStore(ctx.output_position, ctx.OpCompositeConstruct(ctx.F32[4], {clip_x, clip_y, z, w}));
}

} // namespace

// The ids made here are computed in the entry block, which dominates all later blocks, so emitters
// can use them anywhere in the function. Buffer properties are needed whatever the stage; the
// other two depend on it or on the information record.
void EmitPrologue(EmitContext& ctx) {
    if (ctx.stage == HwStage::Pixel) {
        ctx.DefineAmdPerVertexAttribs();
    }
    if (ctx.info.uses_workgroup_index()) {
        ctx.DefineWorkgroupIndex();
    }
    ctx.DefineBufferProperties();
}

void EmitEpilogue(EmitContext& ctx) {
    // The test is on the hardware stage, not on l_stage. The fix-ups read output_position back, so
    // they have to follow the shader's last write to it.
    if (ctx.stage != HwStage::Vertex) {
        return;
    }
    if (ctx.runtime_info.hw_vs_info.depth_minus_w_to_w) {
        ConvertDepthMode(ctx);
    }
    if (ctx.runtime_info.hw_vs_info.disable_clipping) {
        ConvertPositionToClipSpace(ctx);
    }
}

// The capability is added here as well: a demote without the information flag still validates.
void EmitDiscard(EmitContext& ctx) {
    ctx.AddCapability(spv::CapabilityDemoteToHelperInvocation);
    // Demoting does not end the block: the invocation runs on as a helper, which keeps derivatives
    // in its quad defined, and later instructions may follow directly.
    ctx.OpDemoteToHelperInvocation();
}

void EmitDiscardCond(EmitContext& ctx, Id condition) {
    ctx.AddCapability(spv::CapabilityDemoteToHelperInvocation);
    // Both labels are reserved up front because the branch names the blocks before they are added.
    const Id demote = ctx.ReserveId();
    const Id merge = ctx.ReserveId();
    // The merge instruction must come immediately before the conditional branch.
    ctx.OpSelectionMerge(merge, spv::SelectionControlMaskNone);
    ctx.OpBranchConditional(condition, demote, merge);
    ctx.current_block_label = ctx.AddLabel(demote);
    ctx.OpDemoteToHelperInvocation();
    // A demote is no terminator, so the block still needs its own branch.
    ctx.OpBranch(merge);
    // The rest of the IR block continues here; phis name this label as its end.
    ctx.current_block_label = ctx.AddLabel(merge);
}

void EmitEmitVertex(EmitContext& ctx) {
    // Output variables are undefined after this instruction, so each vertex needs its outputs
    // stored again before the next one.
    ctx.OpEmitVertex();
}

void EmitEmitPrimitive(EmitContext& ctx) {
    ctx.OpEndPrimitive();
}

void EmitDebugPrint(EmitContext& ctx, IR::Inst* inst, Id format, Id arg0, Id arg1, Id arg2,
                    Id arg3) {
    // The instruction's flags carry the argument count. The clamp keeps the span inside args; a
    // count of 2 passes arg0 and arg1 and ignores the rest.
    const uint32_t count = std::min(inst->Flags<uint32_t>(), 4u);
    const Id args[] = {arg0, arg1, arg2, arg3};
    ctx.OpDebugPrintf(format, std::span<const Id>{args, count});
}

Id EmitMemtime(EmitContext& ctx) {
    if (ctx.profile.supports_subgroup_clock) {
        return ctx.OpReadClockKHR(ctx.U64, ctx.OpConstant(ctx.U32[1], spv::ScopeSubgroup));
    }
    // Without a subgroup clock the time stands still: two reads differ by 0.
    return ctx.OpConstant(ctx.U64, uint64_t{1});
}

Id EmitUndefU1(EmitContext& ctx) {
    // Each use of an undefined value may see different bits, so nothing may rely on two uses
    // agreeing.
    return ctx.OpUndef(ctx.U1[1]);
}
Id EmitUndefU32(EmitContext& ctx) {
    return ctx.OpUndef(ctx.U32[1]);
}
Id EmitUndefU32x2(EmitContext& ctx) {
    return ctx.OpUndef(ctx.U32[2]);
}
Id EmitUndefU64(EmitContext& ctx) {
    return ctx.OpUndef(ctx.U64);
}
Id EmitUndefU32x3(EmitContext& ctx) {
    return ctx.OpUndef(ctx.U32[3]);
}
Id EmitUndefU32x4(EmitContext& ctx) {
    return ctx.OpUndef(ctx.U32[4]);
}
Id EmitUndefF32(EmitContext& ctx) {
    return ctx.OpUndef(ctx.F32[1]);
}

} // namespace Shader::Backend::SPIRV
