/*
 * Turns raised dirty bits into small callable commands. CommitWith goes through the items in a
 * fixed order, clears a bit with Take and hands the caller's record a struct filled from the
 * fields as they stand at that moment, so several setter calls between two commits give one
 * command with the last value. Some items also depend on a stored enable or on what the device
 * supports, and the order of those tests decides whether a bit is dropped or stays pending.
 * CommitWith is a template defined here, so code that calls it has to include this header.
 */
#pragma once
// The commit of the dynamic state: one small command per dirty item, each holding a copy of the
// values it sets, so that later changes never reach a command already recorded. The scheduler
// records them for its recorder thread; a direct commit runs them at once.
#include <array>
#include <cstdint>

#include "video_core/renderer_vulkan/scheduler/vk_dynamic_state.h"

namespace Vulkan::DynamicCommands {

using Dispatch = vk::detail::DispatchLoaderDynamic;
// As a default argument this is evaluated when a command runs, not when it is built, and it
// returns a reference, so function pointers loaded into the dispatcher in between are seen.
inline const Dispatch& Default() {
    return VULKAN_HPP_DEFAULT_DISPATCHER;
}

// Carries all 16 entries whatever the count, about 388 bytes, which keeps the command a plain
// value with no heap memory or pointer back into DynamicState.
struct Viewports {
    uint32_t count;
    std::array<vk::Viewport, 16> list;
    void operator()(vk::CommandBuffer cmd, const Dispatch& d = Default()) const {
        cmd.setViewportWithCount(count, list.data(), d);
    }
};

// Copied whole like the viewports, about 260 bytes. Its count is independent of theirs, while
// Vulkan wants the two to match at a draw, so callers have to keep them in step.
struct Scissors {
    uint32_t count;
    std::array<vk::Rect2D, 16> list;
    void operator()(vk::CommandBuffer cmd, const Dispatch& d = Default()) const {
        cmd.setScissorWithCount(count, list.data(), d);
    }
};

// One boolean setter: `Set` is the command buffer's member that takes it.
template <auto Set>
struct Toggle {
    // Each setter given as Set makes a distinct type, so a record callable can tell the toggles
    // apart although they all hold one bool.
    bool on;
    void operator()(vk::CommandBuffer cmd, const Dispatch& d = Default()) const {
        (cmd.*Set)(on ? VK_TRUE : VK_FALSE, d);
    }
};
using DepthTestEnable = Toggle<&vk::CommandBuffer::setDepthTestEnable<Dispatch>>;
using DepthWriteEnable = Toggle<&vk::CommandBuffer::setDepthWriteEnable<Dispatch>>;
using DepthBoundsTestEnable = Toggle<&vk::CommandBuffer::setDepthBoundsTestEnable<Dispatch>>;
using DepthBiasEnable = Toggle<&vk::CommandBuffer::setDepthBiasEnable<Dispatch>>;
using StencilTestEnable = Toggle<&vk::CommandBuffer::setStencilTestEnable<Dispatch>>;
using PrimitiveRestartEnable = Toggle<&vk::CommandBuffer::setPrimitiveRestartEnable<Dispatch>>;
using RasterizerDiscardEnable = Toggle<&vk::CommandBuffer::setRasterizerDiscardEnable<Dispatch>>;

struct DepthCompareOp {
    vk::CompareOp op;
    void operator()(vk::CommandBuffer cmd, const Dispatch& d = Default()) const {
        cmd.setDepthCompareOp(op, d);
    }
};

struct DepthBounds {
    // Filled by position in CommitWith, so min has to stay first.
    float min, max;
    void operator()(vk::CommandBuffer cmd, const Dispatch& d = Default()) const {
        cmd.setDepthBounds(min, max, d);
    }
};

struct DepthBias {
    // The order follows both the Vulkan call and the braces in CommitWith; swapping two of these
    // floats would still compile and set the wrong values.
    float constant, clamp, slope;
    void operator()(vk::CommandBuffer cmd, const Dispatch& d = Default()) const {
        cmd.setDepthBias(constant, clamp, slope, d);
    }
};

struct StencilOps {
    // Front, back or both, which lets one command serve two faces with equal values.
    vk::StencilFaceFlags faces;
    StencilFaceOps ops;
    void operator()(vk::CommandBuffer cmd, const Dispatch& d = Default()) const {
        cmd.setStencilOp(faces, ops.fail_op, ops.pass_op, ops.depth_fail_op, ops.compare_op, d);
    }
};

// One per-face u32 setter: reference, write mask or compare mask.
template <auto Set>
struct StencilValue {
    vk::StencilFaceFlags faces;
    uint32_t value;
    void operator()(vk::CommandBuffer cmd, const Dispatch& d = Default()) const {
        (cmd.*Set)(faces, value, d);
    }
};
using StencilReference = StencilValue<&vk::CommandBuffer::setStencilReference<Dispatch>>;
using StencilWriteMask = StencilValue<&vk::CommandBuffer::setStencilWriteMask<Dispatch>>;
using StencilCompareMask = StencilValue<&vk::CommandBuffer::setStencilCompareMask<Dispatch>>;

struct CullMode {
    vk::CullModeFlags mode;
    void operator()(vk::CommandBuffer cmd, const Dispatch& d = Default()) const {
        cmd.setCullMode(mode, d);
    }
};

struct FrontFace {
    vk::FrontFace face;
    void operator()(vk::CommandBuffer cmd, const Dispatch& d = Default()) const {
        cmd.setFrontFace(face, d);
    }
};

struct BlendConstants {
    // The call gets a pointer to this copy, which only has to live until the call returns.
    std::array<float, 4> constants;
    void operator()(vk::CommandBuffer cmd, const Dispatch& d = Default()) const {
        cmd.setBlendConstants(constants.data(), d);
    }
};

// Always attachments 0 to 7.
struct ColorWriteMasks {
    // The call takes its attachment count from the array's size, 8, starting at attachment 0.
    std::array<vk::ColorComponentFlags, 8> masks;
    void operator()(vk::CommandBuffer cmd, const Dispatch& d = Default()) const {
        cmd.setColorWriteMaskEXT(0, masks, d);
    }
};

struct LineWidth {
    float width;
    void operator()(vk::CommandBuffer cmd, const Dispatch& d = Default()) const {
        cmd.setLineWidth(width, d);
    }
};

// The aspect mask itself is the switch: colour when on, none when off.
struct FeedbackLoop {
    vk::ImageAspectFlags aspects;
    void operator()(vk::CommandBuffer cmd, const Dispatch& d = Default()) const {
        cmd.setAttachmentFeedbackLoopEnableEXT(aspects, d);
    }
};

} // namespace Vulkan::DynamicCommands

namespace Vulkan {

// Inside the class, names such as Viewports mean the Dirty enumerators, so the command structs
// need the C:: prefix. The enables tested below are the stored values, not their dirty bits: an
// enable sent many commits ago still lets its dependent state through.
template <typename Record>
void DynamicState::CommitWith(bool depth_bounds_supported, bool color_write_mask_supported,
                              bool feedback_loop_supported, Record&& record) {
    namespace C = DynamicCommands;
    using Face = vk::StencilFaceFlagBits;
    if (Take(Viewports)) {
        record(C::Viewports{viewport_count, viewports});
    }
    if (Take(Scissors)) {
        record(C::Scissors{scissor_count, scissors});
    }
    if (Take(DepthTestEnable)) {
        record(C::DepthTestEnable{depth_test_enable});
    }
    if (Take(DepthWriteEnable)) {
        record(C::DepthWriteEnable{depth_write_enable});
    }
    // A compare op without depth testing waits until the test is on again.
    if (depth_test_enable && Take(DepthCompareOp)) {
        record(C::DepthCompareOp{depth_compare_op});
    }
    // Without the capability the flags are dropped: the item is never recorded.
    if (Take(DepthBoundsTestEnable) && depth_bounds_supported) {
        record(C::DepthBoundsTestEnable{depth_bounds_test_enable});
    }
    // The test order matters. With the bounds test off, Take does not run and the bit waits; with
    // it on but unsupported, Take clears the bit and nothing is recorded.
    if (depth_bounds_test_enable && Take(DepthBounds) && depth_bounds_supported) {
        record(C::DepthBounds{depth_bounds_min, depth_bounds_max});
    }
    if (Take(DepthBiasEnable)) {
        record(C::DepthBiasEnable{depth_bias_enable});
    }
    // Bias factors set while bias is off leave bit 8 raised. The commit after bias is turned on
    // records the enable first, then the factors.
    if (depth_bias_enable && Take(DepthBias)) {
        record(C::DepthBias{depth_bias_constant, depth_bias_clamp, depth_bias_slope});
    }
    if (Take(StencilTestEnable)) {
        record(C::StencilTestEnable{stencil_test_enable});
    }
    // With the stencil test off, all eight per-face bits stay raised until a commit finds it on.
    if (stencil_test_enable) {
        // Front and back share one command when both changed to the same value.
        const auto faces = [&](Dirty front_bit, Dirty back_bit, bool equal, const auto& front,
                               const auto& back, auto make) {
            // Both bits are taken before any test, since a short-circuited Take would leave the
            // back's bit raised after its value had gone out.
            const bool front_dirty = Take(front_bit);
            const bool back_dirty = Take(back_bit);
            // Equal values alone are not enough. If the front reference goes from 1 to 2 while the
            // back already has 2, only the front is dirty and only the front is sent. With both
            // dirty, 5 and 5 give one command, 5 and 7 give two.
            if (front_dirty && back_dirty && equal) {
                record(make(Face::eFrontAndBack, front));
                return;
            }
            if (front_dirty) {
                record(make(Face::eFront, front));
            }
            if (back_dirty) {
                record(make(Face::eBack, back));
            }
        };
        faces(FrontStencilOps, BackStencilOps, front_ops == back_ops, front_ops, back_ops,
              [](vk::StencilFaceFlags f, const StencilFaceOps& v) { return C::StencilOps{f, v}; });
        faces(FrontStencilReference, BackStencilReference, front_reference == back_reference,
              front_reference, back_reference,
              [](vk::StencilFaceFlags f, uint32_t v) { return C::StencilReference{f, v}; });
        faces(FrontStencilWriteMask, BackStencilWriteMask, front_write_mask == back_write_mask,
              front_write_mask, back_write_mask,
              [](vk::StencilFaceFlags f, uint32_t v) { return C::StencilWriteMask{f, v}; });
        faces(FrontStencilCompareMask, BackStencilCompareMask,
              front_compare_mask == back_compare_mask, front_compare_mask, back_compare_mask,
              [](vk::StencilFaceFlags f, uint32_t v) { return C::StencilCompareMask{f, v}; });
    }
    if (Take(PrimitiveRestartEnable)) {
        record(C::PrimitiveRestartEnable{primitive_restart_enable});
    }
    if (Take(RasterizerDiscardEnable)) {
        record(C::RasterizerDiscardEnable{rasterizer_discard_enable});
    }
    if (Take(CullMode)) {
        record(C::CullMode{cull_mode});
    }
    if (Take(FrontFace)) {
        record(C::FrontFace{front_face});
    }
    if (Take(BlendConstants)) {
        record(C::BlendConstants{blend_constants});
    }
    // Take comes first, so without support the bit is cleared and the masks are skipped.
    if (Take(ColorWriteMasks) && color_write_mask_supported) {
        record(C::ColorWriteMasks{color_write_masks});
    }
    if (Take(LineWidth)) {
        record(C::LineWidth{line_width});
    }
    // Here support is tested first, so without it bit 25 stays raised once set, and DirtyBits can
    // be non-zero after a commit that left nothing else pending.
    if (feedback_loop_supported && Take(AttachmentFeedbackLoop)) {
        record(C::FeedbackLoop{feedback_loop_aspects});
    }
}

} // namespace Vulkan
