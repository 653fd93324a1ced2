/*
 * Walks a pipeline's list of dynamic states and records one set command for each state it has a
 * case for. Vulkan requires a state that a pipeline declares dynamic, and that the draw uses, to
 * be set in the command buffer before the draw, so the caller runs this before drawing. Passing
 * the same list that built the pipeline keeps the two in step. DefaultDynamicStates carries the
 * values that differ between tests, and the rest are fixed in the switch.
 */
#pragma once
// Test draws set every dynamic state their pipeline declares to one plain value: the whole
// viewport, no depth bias, stencil or culling, and the given depth test, write masks and vertex
// input.
#include <array>
#include <cstdint>
#include <span>
#include <vulkan/vulkan.hpp>

namespace VulkanTest {

// The spans own nothing, so the arrays behind them must outlive the call to
// SetDefaultDynamicStates.
struct DefaultDynamicStates {
    uint32_t width = 0;
    uint32_t height = 0;
    // Drives both the test and the write switch, since Vulkan writes no depth while the test is
    // off.
    bool depth_test = false; // compare always, writes on
    // One mask per colour attachment; empty gives one attachment with every channel.
    std::span<const vk::ColorComponentFlags> colour_masks;
    std::span<const vk::VertexInputBindingDescription2EXT> bindings;
    std::span<const vk::VertexInputAttributeDescription2EXT> attributes;
};

// States can be any range whose elements convert to vk::DynamicState, such as an array or a
// vector.
template <typename States>
void SetDefaultDynamicStates(vk::CommandBuffer cmd, const States& states,
                             const DefaultDynamicStates& d) {
    const vk::Viewport viewport{0, 0, static_cast<float>(d.width), static_cast<float>(d.height),
                                0, 1};
    const vk::Rect2D scissor{{0, 0}, {d.width, d.height}};
    const vk::StencilFaceFlags faces = vk::StencilFaceFlagBits::eFrontAndBack;
    constexpr std::array kOnes{1.f, 1.f, 1.f, 1.f};
    const vk::ColorComponentFlags all{0xF};
    // `all` has to be a named local, because the fallback span points at it until the mask command
    // is recorded.
    const std::span<const vk::ColorComponentFlags> masks =
        d.colour_masks.empty() ? std::span<const vk::ColorComponentFlags>{&all, 1}
                               : d.colour_masks;
    for (const vk::DynamicState state : states) {
        using D = vk::DynamicState;
        switch (state) {
        case D::eViewportWithCount: cmd.setViewportWithCount(1, &viewport); break;
        case D::eScissorWithCount: cmd.setScissorWithCount(1, &scissor); break;
        case D::eBlendConstants: cmd.setBlendConstants(kOnes.data()); break;
        case D::eDepthTestEnable: cmd.setDepthTestEnable(d.depth_test); break;
        case D::eDepthWriteEnable: cmd.setDepthWriteEnable(d.depth_test); break;
        case D::eDepthCompareOp: cmd.setDepthCompareOp(vk::CompareOp::eAlways); break;
        case D::eDepthBiasEnable: cmd.setDepthBiasEnable(false); break;
        case D::eDepthBias: cmd.setDepthBias(0, 0, 0); break;
        case D::eStencilTestEnable: cmd.setStencilTestEnable(false); break;
        case D::eStencilReference: cmd.setStencilReference(faces, 0); break;
        case D::eStencilCompareMask: cmd.setStencilCompareMask(faces, 0xFF); break;
        case D::eStencilWriteMask: cmd.setStencilWriteMask(faces, 0xFF); break;
        case D::eStencilOp:
            // Keeping on all three outcomes leaves the stencil contents alone even if a pipeline
            // turns the test on statically.
            cmd.setStencilOp(faces, vk::StencilOp::eKeep, vk::StencilOp::eKeep,
                             vk::StencilOp::eKeep, vk::CompareOp::eAlways);
            break;
        case D::eCullMode: cmd.setCullMode(vk::CullModeFlagBits::eNone); break;
        case D::eFrontFace: cmd.setFrontFace(vk::FrontFace::eCounterClockwise); break;
        case D::eRasterizerDiscardEnable: cmd.setRasterizerDiscardEnable(false); break;
        case D::eLineWidth: cmd.setLineWidth(1.0f); break;
        case D::ePrimitiveRestartEnable: cmd.setPrimitiveRestartEnable(false); break;
        case D::eDepthBoundsTestEnable: cmd.setDepthBoundsTestEnable(false); break;
        case D::eDepthBounds: cmd.setDepthBounds(0, 1); break;
        case D::eColorWriteMaskEXT:
            // Masks start at attachment 0, so two masks cover attachments 0 and 1.
            cmd.setColorWriteMaskEXT(0, static_cast<uint32_t>(masks.size()), masks.data());
            break;
        case D::eVertexInputEXT:
            // Empty spans give counts of zero, which suits shaders that take no vertex input.
            cmd.setVertexInputEXT(static_cast<uint32_t>(d.bindings.size()), d.bindings.data(),
                                  static_cast<uint32_t>(d.attributes.size()),
                                  d.attributes.data());
            break;
        // A state without a case is skipped silently, so a pipeline that declares a new one needs
        // a case here.
        default: break;
        }
    }
}

} // namespace VulkanTest
