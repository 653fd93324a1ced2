/*
 * Keeps a copy of the pipeline state a command buffer should have and notes what differs from the
 * last commit. The setters issue nothing: they compare, store the new value and raise a dirty bit,
 * and Commit later turns the raised bits into Vulkan commands through CommitWith. Setting a value
 * that is already stored therefore costs no command. A new command buffer knows none of this
 * state, so MarkAllDirty has to come between beginning it and the first Commit. The last two
 * functions stand apart from that state: an environment switch and the barrier that covers all
 * stages.
 */
#include "video_core/renderer_vulkan/scheduler/vk_dynamic_state.h"
#include "video_core/renderer_vulkan/scheduler/vk_dynamic_state_commit.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace Vulkan {

// Entries past the array's 16 are dropped, so a list of 20 is compared and stored as its first 16.
// The count is compared first: going from 3 viewports to 1 is a change even if the first is the
// same. The two old entries then stay in the array, unread because viewport_count is 1.
void DynamicState::SetViewports(std::span<const vk::Viewport> list) {
    const uint32_t count = static_cast<uint32_t>(std::min<size_t>(list.size(), viewports.size()));
    if (count != viewport_count || !std::equal(list.begin(), list.begin() + count, viewports.begin())) {
        std::copy_n(list.begin(), count, viewports.begin());
        viewport_count = count;
        dirty |= 1u << Viewports;
        ++changes;
    }
}

// Same clamp and comparison as for the viewports, with a count of its own.
void DynamicState::SetScissors(std::span<const vk::Rect2D> list) {
    const uint32_t count = static_cast<uint32_t>(std::min<size_t>(list.size(), scissors.size()));
    if (count != scissor_count || !std::equal(list.begin(), list.begin() + count, scissors.begin())) {
        std::copy_n(list.begin(), count, scissors.begin());
        scissor_count = count;
        dirty |= 1u << Scissors;
        ++changes;
    }
}

void DynamicState::SetDepthTestEnable(bool enable) {
    Store(depth_test_enable, enable, DepthTestEnable);
}
void DynamicState::SetDepthWriteEnable(bool enable) {
    Store(depth_write_enable, enable, DepthWriteEnable);
}
// Stored even while the depth test is off; the bit then waits for a commit that finds the test on.
void DynamicState::SetDepthCompareOp(vk::CompareOp op) {
    Store(depth_compare_op, op, DepthCompareOp);
}
void DynamicState::SetDepthBoundsTestEnable(bool enable) {
    Store(depth_bounds_test_enable, enable, DepthBoundsTestEnable);
}
// Both values share one dirty bit because one command sets them together. Changing both raises the
// change counter by two but still costs one command.
void DynamicState::SetDepthBounds(float min, float max) {
    Store(depth_bounds_min, min, DepthBounds);
    Store(depth_bounds_max, max, DepthBounds);
}
void DynamicState::SetDepthBiasEnable(bool enable) {
    Store(depth_bias_enable, enable, DepthBiasEnable);
}
void DynamicState::SetDepthBias(float constant_factor, float clamp, float slope_factor) {
    Store(depth_bias_constant, constant_factor, DepthBias);
    Store(depth_bias_clamp, clamp, DepthBias);
    Store(depth_bias_slope, slope_factor, DepthBias);
}
void DynamicState::SetStencilTestEnable(bool enable) {
    Store(stencil_test_enable, enable, StencilTestEnable);
}
// Each face has its own bit, so a change to the front alone leaves the back's command out of the
// next commit.
void DynamicState::SetStencilOps(const StencilFaceOps& front, const StencilFaceOps& back) {
    Store(front_ops, front, FrontStencilOps);
    Store(back_ops, back, BackStencilOps);
}
void DynamicState::SetStencilReferences(uint32_t front, uint32_t back) {
    Store(front_reference, front, FrontStencilReference);
    Store(back_reference, back, BackStencilReference);
}
void DynamicState::SetStencilWriteMasks(uint32_t front, uint32_t back) {
    Store(front_write_mask, front, FrontStencilWriteMask);
    Store(back_write_mask, back, BackStencilWriteMask);
}
void DynamicState::SetStencilCompareMasks(uint32_t front, uint32_t back) {
    Store(front_compare_mask, front, FrontStencilCompareMask);
    Store(back_compare_mask, back, BackStencilCompareMask);
}
void DynamicState::SetPrimitiveRestartEnable(bool enable) {
    Store(primitive_restart_enable, enable, PrimitiveRestartEnable);
}
void DynamicState::SetRasterizerDiscardEnable(bool enable) {
    Store(rasterizer_discard_enable, enable, RasterizerDiscardEnable);
}
void DynamicState::SetCullMode(vk::CullModeFlags mode) {
    Store(cull_mode, mode, CullMode);
}
void DynamicState::SetFrontFace(vk::FrontFace face) {
    Store(front_face, face, FrontFace);
}
void DynamicState::SetBlendConstants(const std::array<float, 4>& constants) {
    Store(blend_constants, constants, BlendConstants);
}
// The eight masks are compared as a whole: one changed attachment sends all eight again.
void DynamicState::SetColorWriteMasks(const std::array<vk::ColorComponentFlags, 8>& masks) {
    Store(color_write_masks, masks, ColorWriteMasks);
}
// The field starts at 1.0, so setting 1.0 on a fresh object raises no bit; the width reaches the
// first command buffer through MarkAllDirty.
void DynamicState::SetLineWidth(float width) {
    Store(line_width, width, LineWidth);
}
void DynamicState::SetAttachmentFeedbackLoopAspects(vk::ImageAspectFlags aspects) {
    Store(feedback_loop_aspects, aspects, AttachmentFeedbackLoop);
}

// Runs each command as CommitWith hands it over, with the given dispatcher in place of the
// default. A null buffer still clears the handled flags, so a later commit does not repeat those
// items unless they are marked dirty again.
void DynamicState::Commit(vk::CommandBuffer cmd, const DynamicStateSupport& support,
                          const vk::detail::DispatchLoaderDynamic& d) {
    CommitWith(support.depth_bounds, support.color_write_mask, support.attachment_feedback_loop,
               [&](const auto& command) {
                   if (cmd) {
                       command(cmd, d);
                   }
               });
}

bool FullBarriersEnabled() {
    // The static's initialiser runs once, even with several threads calling, so changing the
    // variable later has no effect. Only the first character counts: "10" turns it on, an unset
    // variable leaves it off.
    static const bool enabled = [] {
        const char* value = std::getenv("DUSKREND_FULL_BARRIERS");
        const bool on = value && value[0] == '1';
        if (on) {
            std::printf("GPU: full barriers on (DUSKREND_FULL_BARRIERS=1)\n");
            // Flushed so that the line shows at once even when the output is a buffered pipe or
            // file.
            std::fflush(stdout);
        }
        return on;
    }();
    return enabled;
}

// Being a global memory barrier, it orders work and memory access but changes no image layout.
void RecordFullBarrier(vk::CommandBuffer cmd, const vk::detail::DispatchLoaderDynamic& d) {
    const vk::MemoryBarrier2 barrier{
        .srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
        .srcAccessMask = vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite,
        .dstStageMask = vk::PipelineStageFlagBits2::eAllCommands,
        .dstAccessMask = vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite,
    };
    cmd.pipelineBarrier2(vk::DependencyInfo{.memoryBarrierCount = 1, .pMemoryBarriers = &barrier},
                         d);
}

} // namespace Vulkan
