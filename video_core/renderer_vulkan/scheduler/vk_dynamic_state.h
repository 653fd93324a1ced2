#pragma once
// The open rendering pass's description and the dynamic pipeline state of a
// scheduler: one dirty bit per dynamic-state command, so that only changed
// state is set again.
#include <array>
#include <cstdint>
#include <cstring>
#include <span>

#include <vulkan/vulkan.hpp>

namespace Vulkan {

struct RenderState {
    struct ColorAttachment {
        vk::ImageView image_view;
        vk::ImageLayout image_layout;
        vk::ClearValue clear_value;
        uint32_t clear; // non-zero: cleared at the start of the pass
    };
    std::array<ColorAttachment, 8> color_attachments{};
    vk::ImageView depth_image_view;
    vk::ImageLayout depth_image_layout{};
    float depth_clear_value = 0.0f;
    uint32_t stencil_clear_value = 0;
    bool has_depth = false;
    bool depth_clear = false;
    bool has_stencil = false;
    bool stencil_clear = false;
    uint16_t width = 0;
    uint16_t height = 0;
    uint16_t layers = 0;
    uint16_t num_color_attachments = 0;

    // Byte for byte: the record has no padding.
    bool operator==(const RenderState& other) const {
        return std::memcmp(this, &other, sizeof(RenderState)) == 0;
    }
};
static_assert(sizeof(RenderState) == 288, "RenderState must stay free of padding");

struct StencilFaceOps {
    vk::StencilOp fail_op = vk::StencilOp::eKeep;
    vk::StencilOp pass_op = vk::StencilOp::eKeep;
    vk::StencilOp depth_fail_op = vk::StencilOp::eKeep;
    vk::CompareOp compare_op = vk::CompareOp::eNever;
    bool operator==(const StencilFaceOps&) const = default;
};

// What the device offers of the optional dynamic state.
struct DynamicStateSupport {
    bool depth_bounds = false;
    bool color_write_mask = false;
    bool attachment_feedback_loop = false;
};

class DynamicState {
public:
    // Dirty bit numbers: byte * 8 + bit.
    enum Dirty : uint32_t {
        Viewports = 0,
        Scissors,
        DepthTestEnable,
        DepthWriteEnable,
        DepthCompareOp,
        DepthBoundsTestEnable,
        DepthBounds,
        DepthBiasEnable,
        DepthBias,
        StencilTestEnable,
        FrontStencilOps,
        FrontStencilReference,
        FrontStencilWriteMask,
        FrontStencilCompareMask,
        BackStencilOps,
        BackStencilReference,
        BackStencilWriteMask,
        BackStencilCompareMask,
        PrimitiveRestartEnable,
        RasterizerDiscardEnable,
        CullMode,
        FrontFace,
        BlendConstants,
        ColorWriteMasks,
        LineWidth,
        AttachmentFeedbackLoop,
        DirtyCount,
    };
    static constexpr uint32_t kAllDirty = (1u << DirtyCount) - 1;

    void SetViewports(std::span<const vk::Viewport> viewports);
    void SetScissors(std::span<const vk::Rect2D> scissors);
    void SetDepthTestEnable(bool enable);
    void SetDepthWriteEnable(bool enable);
    void SetDepthCompareOp(vk::CompareOp op);
    void SetDepthBoundsTestEnable(bool enable);
    void SetDepthBounds(float min, float max);
    void SetDepthBiasEnable(bool enable);
    void SetDepthBias(float constant_factor, float clamp, float slope_factor);
    void SetStencilTestEnable(bool enable);
    void SetStencilOps(const StencilFaceOps& front, const StencilFaceOps& back);
    void SetStencilReferences(uint32_t front, uint32_t back);
    void SetStencilWriteMasks(uint32_t front, uint32_t back);
    void SetStencilCompareMasks(uint32_t front, uint32_t back);
    void SetPrimitiveRestartEnable(bool enable);
    void SetRasterizerDiscardEnable(bool enable);
    void SetCullMode(vk::CullModeFlags mode);
    void SetFrontFace(vk::FrontFace face);
    void SetBlendConstants(const std::array<float, 4>& constants);
    void SetColorWriteMasks(const std::array<vk::ColorComponentFlags, 8>& masks);
    void SetLineWidth(float width);
    void SetAttachmentFeedbackLoopAspects(vk::ImageAspectFlags aspects);
    // The colour aspect when on, no aspect when off.
    void SetFeedbackLoopEnabled(bool enabled) {
        SetAttachmentFeedbackLoopAspects(enabled ? vk::ImageAspectFlagBits::eColor
                                                 : vk::ImageAspectFlags{});
    }

    // After beginning each command buffer.
    void MarkAllDirty() { dirty = kAllDirty; }
    uint32_t DirtyBits() const { return dirty; }
    // Counts the setter calls that changed a value: equal counts, equal values.
    uint64_t Changes() const { return changes; }
    bool IsDirty(Dirty bit) const { return (dirty >> bit) & 1; }

    // Hands `record` one command (a callable on a vk::CommandBuffer holding a copy of its
    // values) per dirty item, in a fixed order, and clears the flags it handled; state whose
    // enable is off stays dirty. Defined in vk_dynamic_state_commit.h.
    template <typename Record>
    void CommitWith(bool depth_bounds_supported, bool color_write_mask_supported,
                    bool feedback_loop_supported, Record&& record);

    // CommitWith run at once on the command buffer (nothing issued with a null one).
    void Commit(vk::CommandBuffer command_buffer, const DynamicStateSupport& support,
                const vk::detail::DispatchLoaderDynamic& dispatch = VULKAN_HPP_DEFAULT_DISPATCHER);

private:
    template <typename T>
    void Store(T& field, const T& value, Dirty bit) {
        if (!(field == value)) {
            field = value;
            dirty |= 1u << bit;
            ++changes;
        }
    }
    bool Take(Dirty bit) {
        const bool was = IsDirty(bit);
        dirty &= ~(1u << bit);
        return was;
    }

    uint32_t dirty = 0;
    uint64_t changes = 0;
    std::array<vk::Viewport, 16> viewports{};
    uint32_t viewport_count = 0;
    std::array<vk::Rect2D, 16> scissors{};
    uint32_t scissor_count = 0;
    bool depth_test_enable = false;
    bool depth_write_enable = false;
    vk::CompareOp depth_compare_op = vk::CompareOp::eNever;
    bool depth_bounds_test_enable = false;
    float depth_bounds_min = 0.0f;
    float depth_bounds_max = 0.0f;
    bool depth_bias_enable = false;
    float depth_bias_constant = 0.0f;
    float depth_bias_clamp = 0.0f;
    float depth_bias_slope = 0.0f;
    bool stencil_test_enable = false;
    StencilFaceOps front_ops{};
    StencilFaceOps back_ops{};
    uint32_t front_reference = 0, back_reference = 0;
    uint32_t front_write_mask = 0, back_write_mask = 0;
    uint32_t front_compare_mask = 0, back_compare_mask = 0;
    bool primitive_restart_enable = false;
    bool rasterizer_discard_enable = false;
    vk::CullModeFlags cull_mode{};
    vk::FrontFace front_face = vk::FrontFace::eCounterClockwise;
    std::array<float, 4> blend_constants{};
    std::array<vk::ColorComponentFlags, 8> color_write_masks{};
    float line_width = 1.0f;
    vk::ImageAspectFlags feedback_loop_aspects{};
};

// DUSKREND_FULL_BARRIERS beginning with '1', read once (announced on standard output).
bool FullBarriersEnabled();
// One global memory barrier: all commands, all memory reads and writes, both sides.
void RecordFullBarrier(vk::CommandBuffer command_buffer,
                       const vk::detail::DispatchLoaderDynamic& dispatch = VULKAN_HPP_DEFAULT_DISPATCHER);

} // namespace Vulkan
