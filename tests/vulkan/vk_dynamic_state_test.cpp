/*
 * Checks that DynamicState turns changed values into the fewest needed commands, in a fixed order,
 * and keeps the right bits dirty. RecordingDispatcher supplies command functions that append a
 * line of text to g_calls; a test sets state, clears that list, calls Commit and compares both the
 * list and DirtyBits. The remaining tests cover the full memory barrier, the comparison of
 * RenderState, and a switch that is read once per process and so needs a new process for each
 * value.
 */
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/scheduler/vk_dynamic_state.h"

namespace {

using Vulkan::DynamicState;
using Vulkan::DynamicStateSupport;
using Vulkan::StencilFaceOps;

// Global because the recorders must convert to plain function pointers and so cannot capture
// anything. It has to be cleared before each commit that is checked.
std::vector<std::string> g_calls;

// Front and back together is the remaining mask and is written as "both", which shows that one
// command served the two faces.
std::string FaceName(VkStencilFaceFlags face) {
    switch (face) {
    case VK_STENCIL_FACE_FRONT_BIT:
        return "front";
    case VK_STENCIL_FACE_BACK_BIT:
        return "back";
    default:
        return "both";
    }
}

// A dispatcher whose command functions only write down what they were asked.
vk::detail::DispatchLoaderDynamic RecordingDispatcher() {
    // Commands not assigned below stay null in the dispatcher, so a command newly issued by Commit
    // needs a recorder here before these tests can run it.
    vk::detail::DispatchLoaderDynamic d;
    d.vkCmdSetViewportWithCount = [](VkCommandBuffer, uint32_t count, const VkViewport*) {
        g_calls.push_back(fmt::format("viewports {}", count));
    };
    d.vkCmdSetScissorWithCount = [](VkCommandBuffer, uint32_t count, const VkRect2D*) {
        g_calls.push_back(fmt::format("scissors {}", count));
    };
    d.vkCmdSetDepthTestEnable = [](VkCommandBuffer, VkBool32 on) {
        g_calls.push_back(fmt::format("depth test {}", on));
    };
    d.vkCmdSetDepthWriteEnable = [](VkCommandBuffer, VkBool32 on) {
        g_calls.push_back(fmt::format("depth write {}", on));
    };
    d.vkCmdSetDepthCompareOp = [](VkCommandBuffer, VkCompareOp op) {
        g_calls.push_back(fmt::format("depth compare {}", static_cast<int>(op)));
    };
    d.vkCmdSetDepthBoundsTestEnable = [](VkCommandBuffer, VkBool32 on) {
        g_calls.push_back(fmt::format("depth bounds test {}", on));
    };
    d.vkCmdSetDepthBounds = [](VkCommandBuffer, float min, float max) {
        g_calls.push_back(fmt::format("depth bounds {} {}", min, max));
    };
    d.vkCmdSetDepthBiasEnable = [](VkCommandBuffer, VkBool32 on) {
        g_calls.push_back(fmt::format("depth bias enable {}", on));
    };
    d.vkCmdSetDepthBias = [](VkCommandBuffer, float constant, float clamp, float slope) {
        g_calls.push_back(fmt::format("depth bias {} {} {}", constant, clamp, slope));
    };
    d.vkCmdSetStencilTestEnable = [](VkCommandBuffer, VkBool32 on) {
        g_calls.push_back(fmt::format("stencil test {}", on));
    };
    // Operations are recorded as numbers in Vulkan's argument order: fail, pass, depth fail,
    // compare.
    d.vkCmdSetStencilOp = [](VkCommandBuffer, VkStencilFaceFlags face, VkStencilOp fail,
                             VkStencilOp pass, VkStencilOp depth_fail, VkCompareOp compare) {
        g_calls.push_back(fmt::format("stencil ops {} {} {} {} {}", FaceName(face),
                                      static_cast<int>(fail), static_cast<int>(pass),
                                      static_cast<int>(depth_fail), static_cast<int>(compare)));
    };
    d.vkCmdSetStencilReference = [](VkCommandBuffer, VkStencilFaceFlags face, uint32_t value) {
        g_calls.push_back(fmt::format("stencil reference {} {}", FaceName(face), value));
    };
    d.vkCmdSetStencilWriteMask = [](VkCommandBuffer, VkStencilFaceFlags face, uint32_t value) {
        g_calls.push_back(fmt::format("stencil write mask {} {}", FaceName(face), value));
    };
    d.vkCmdSetStencilCompareMask = [](VkCommandBuffer, VkStencilFaceFlags face, uint32_t value) {
        g_calls.push_back(fmt::format("stencil compare mask {} {}", FaceName(face), value));
    };
    d.vkCmdSetPrimitiveRestartEnable = [](VkCommandBuffer, VkBool32 on) {
        g_calls.push_back(fmt::format("primitive restart {}", on));
    };
    d.vkCmdSetRasterizerDiscardEnable = [](VkCommandBuffer, VkBool32 on) {
        g_calls.push_back(fmt::format("rasterizer discard {}", on));
    };
    d.vkCmdSetCullMode = [](VkCommandBuffer, VkCullModeFlags mode) {
        g_calls.push_back(fmt::format("cull {}", mode));
    };
    d.vkCmdSetFrontFace = [](VkCommandBuffer, VkFrontFace face) {
        g_calls.push_back(fmt::format("front face {}", static_cast<int>(face)));
    };
    d.vkCmdSetBlendConstants = [](VkCommandBuffer, const float constants[4]) {
        g_calls.push_back(fmt::format("blend {} {} {} {}", constants[0], constants[1],
                                      constants[2], constants[3]));
    };
    // Writes down only the first mask; the count tells how many were passed.
    d.vkCmdSetColorWriteMaskEXT = [](VkCommandBuffer, uint32_t first, uint32_t count,
                                     const VkColorComponentFlags* masks) {
        g_calls.push_back(fmt::format("color write masks {} {} {}", first, count, masks[0]));
    };
    d.vkCmdSetLineWidth = [](VkCommandBuffer, float width) {
        g_calls.push_back(fmt::format("line width {}", width));
    };
    d.vkCmdSetAttachmentFeedbackLoopEnableEXT = [](VkCommandBuffer, VkImageAspectFlags aspects) {
        g_calls.push_back(fmt::format("feedback loop {}", aspects));
    };
    // Reads the first memory barrier without checking the count, so the info must hold at least
    // one.
    d.vkCmdPipelineBarrier2 = [](VkCommandBuffer, const VkDependencyInfo* info) {
        const VkMemoryBarrier2& b = info->pMemoryBarriers[0];
        g_calls.push_back(fmt::format("barrier {} {:x} {:x} {:x} {:x} {}", info->memoryBarrierCount,
                                      b.srcStageMask, b.srcAccessMask, b.dstStageMask,
                                      b.dstAccessMask, info->dependencyFlags));
    };
    return d;
}

// Never dereferenced by the recorders; it only has to be non-null, since Commit issues nothing for
// a null one.
const vk::CommandBuffer kCommandBuffer(reinterpret_cast<VkCommandBuffer>(0x1234));
constexpr DynamicStateSupport kEverything{true, true, true};
constexpr DynamicStateSupport kNothing{false, false, false};

struct CommitCase {
    const char* name;
    std::function<void(DynamicState&)> change; // applied to a state with nothing dirty
    DynamicStateSupport support;
    std::vector<std::string> calls;
    // Bits expected to remain: state that waits for its enable, or that the device cannot take
    // yet.
    uint32_t dirty_after;
};

// Pass and depth fail stay at keep, so a row varies only the fail operation and the comparison.
StencilFaceOps Ops(vk::StencilOp fail, vk::CompareOp compare) {
    return {fail, vk::StencilOp::eKeep, vk::StencilOp::eKeep, compare};
}

TEST(DynamicState, CommitTable) {
    using S = DynamicState;
    // Stencil values are held back until the stencil test is on, so the rows that expect stencil
    // commands call this first.
    const auto stencil_on = [](DynamicState& s) { s.SetStencilTestEnable(true); };
    const std::vector<CommitCase> cases{
        {"nothing changed", [](DynamicState&) {}, kEverything, {}, 0},
        {"same value again is not dirty", [](DynamicState& s) { s.SetLineWidth(1.0f); },
         kEverything, {}, 0},
        {"compare op waits for the depth test",
         [](DynamicState& s) { s.SetDepthCompareOp(vk::CompareOp::eLess); }, kEverything, {},
         1u << S::DepthCompareOp},
        {"compare op with the depth test",
         [](DynamicState& s) {
             // The setters run in the opposite order to the commands: the enable is issued first,
             // and the comparison follows because the test is now on.
             s.SetDepthCompareOp(vk::CompareOp::eLess);
             s.SetDepthTestEnable(true);
         },
         kEverything, {"depth test 1", "depth compare 1"}, 0},
        {"depth bounds without device support",
         [](DynamicState& s) {
             // Without support the bits are dropped and end at 0, unlike the feedback loop, whose
             // bit stays set.
             s.SetDepthBoundsTestEnable(true);
             s.SetDepthBounds(0.25f, 0.75f);
         },
         kNothing, {}, 0},
        {"depth bounds with device support",
         [](DynamicState& s) {
             s.SetDepthBoundsTestEnable(true);
             s.SetDepthBounds(0.25f, 0.75f);
         },
         kEverything, {"depth bounds test 1", "depth bounds 0.25 0.75"}, 0},
        {"depth bias waits for its enable", [](DynamicState& s) { s.SetDepthBias(1, 2, 3); },
         kEverything, {}, 1u << S::DepthBias},
        {"equal stencil references share a call",
         [&](DynamicState& s) {
             // Both references are dirty and equal, so one call covers the two faces; 7 and 9 in
             // the next row need a call each.
             stencil_on(s);
             s.SetStencilReferences(7, 7);
         },
         kEverything, {"stencil test 1", "stencil reference both 7"}, 0},
        {"different stencil references",
         [&](DynamicState& s) {
             stencil_on(s);
             s.SetStencilReferences(7, 9);
         },
         kEverything, {"stencil test 1", "stencil reference front 7", "stencil reference back 9"},
         0},
        {"only the back mask changed",
         [&](DynamicState& s) {
             // The front mask of 0 is what the state already held, so only the back face is dirty
             // and 0xff is recorded as 255.
             stencil_on(s);
             s.SetStencilWriteMasks(0, 0xff);
         },
         kEverything, {"stencil test 1", "stencil write mask back 255"}, 0},
        {"stencil ops, equal faces",
         [&](DynamicState& s) {
             // The expected "2 0 0 7" is replace, keep, keep and the always comparison.
             stencil_on(s);
             const StencilFaceOps ops = Ops(vk::StencilOp::eReplace, vk::CompareOp::eAlways);
             s.SetStencilOps(ops, ops);
         },
         kEverything, {"stencil test 1", "stencil ops both 2 0 0 7"}, 0},
        {"stencil state waits for the stencil test",
         [](DynamicState& s) {
             // With the test off nothing is issued, and all four bits, front and back of both
             // values, must survive for a later commit.
             s.SetStencilReferences(1, 1);
             s.SetStencilCompareMasks(3, 4);
         },
         kEverything, {},
         (1u << S::FrontStencilReference) | (1u << S::BackStencilReference) |
             (1u << S::FrontStencilCompareMask) | (1u << S::BackStencilCompareMask)},
        {"colour write masks need their extension",
         [](DynamicState& s) {
             std::array<vk::ColorComponentFlags, 8> masks{};
             masks[0] = vk::ColorComponentFlagBits::eR;
             s.SetColorWriteMasks(masks);
         },
         kNothing, {}, 0},
        {"colour write masks for all eight attachments",
         [](DynamicState& s) {
             // Only attachment 0 writes red, yet the command covers all eight from index 0: first
             // 0, count 8, first mask 1.
             std::array<vk::ColorComponentFlags, 8> masks{};
             masks[0] = vk::ColorComponentFlagBits::eR;
             s.SetColorWriteMasks(masks);
         },
         kEverything, {"color write masks 0 8 1"}, 0},
        {"feedback loop stays dirty without support",
         [](DynamicState& s) { s.SetAttachmentFeedbackLoopAspects(vk::ImageAspectFlagBits::eColor); },
         kNothing, {}, 1u << S::AttachmentFeedbackLoop},
        {"feedback loop with support",
         [](DynamicState& s) { s.SetAttachmentFeedbackLoopAspects(vk::ImageAspectFlagBits::eColor); },
         kEverything, {"feedback loop 1"}, 0},
        {"fixed order across groups",
         [](DynamicState& s) {
             // Set in a mixed order on purpose; the expected list follows the order of Commit and
             // not that of the setters.
             s.SetLineWidth(2.0f);
             s.SetCullMode(vk::CullModeFlagBits::eBack);
             const std::array<vk::Viewport, 2> viewports{vk::Viewport{0, 0, 1, 1, 0, 1},
                                                         vk::Viewport{1, 1, 2, 2, 0, 1}};
             s.SetViewports(viewports);
             s.SetFrontFace(vk::FrontFace::eClockwise);
             s.SetBlendConstants({0.5f, 0.5f, 0.5f, 1.0f});
             s.SetPrimitiveRestartEnable(true);
         },
         kEverything,
         {"viewports 2", "primitive restart 1", "cull 2", "front face 1", "blend 0.5 0.5 0.5 1",
          "line width 2"},
         0},
    };
    const vk::detail::DispatchLoaderDynamic dispatch = RecordingDispatcher();
    for (const CommitCase& c : cases) {
        DynamicState state;
        // Support is full here because without it a dirty feedback loop bit would remain and upset
        // the rows that expect 0.
        state.Commit(nullptr, kEverything, dispatch); // nothing dirty yet
        c.change(state);
        // Cleared after the change, so the list holds only what the checked commit issues.
        g_calls.clear();
        state.Commit(kCommandBuffer, c.support, dispatch);
        EXPECT_EQ(g_calls, c.calls) << c.name;
        EXPECT_EQ(state.DirtyBits(), c.dirty_after) << c.name;
    }
}

TEST(DynamicState, AllDirtySetsEverythingSupported) {
    const vk::detail::DispatchLoaderDynamic dispatch = RecordingDispatcher();
    DynamicState state;
    // The four enables must be on, or the depth comparison, bounds, bias and stencil values would
    // wait and their bits would stay set.
    state.SetDepthTestEnable(true);
    state.SetStencilTestEnable(true);
    state.SetDepthBoundsTestEnable(true);
    state.SetDepthBiasEnable(true);
    state.MarkAllDirty();
    EXPECT_EQ(state.DirtyBits(), 0x3FFFFFFu) << "bytes 0 to 2 and bits 0 and 1 of byte 3";
    g_calls.clear();
    state.Commit(kCommandBuffer, kEverything, dispatch);
    // 26 bits are dirty, but stencil operations, reference, write mask and compare mask each have
    // a front and a back bit and equal values, so four calls are saved: 26 - 4 = 22.
    EXPECT_EQ(g_calls.size(), 22u) << "every command, stencil faces shared";
    EXPECT_EQ(state.DirtyBits(), 0u);

    // Without a command buffer the bits are handled but nothing is issued.
    state.MarkAllDirty();
    g_calls.clear();
    state.Commit(nullptr, kNothing, dispatch);
    EXPECT_TRUE(g_calls.empty());
    // The enables from above are still on, so nothing waits; only the feedback loop keeps its bit
    // when support is missing.
    EXPECT_EQ(state.DirtyBits(), 1u << DynamicState::AttachmentFeedbackLoop);
}

TEST(DynamicState, FullBarrier) {
    const vk::detail::DispatchLoaderDynamic dispatch = RecordingDispatcher();
    g_calls.clear();
    // One global barrier is expected, with no dependency flags; the recorder prints the masks in
    // hex.
    Vulkan::RecordFullBarrier(kCommandBuffer, dispatch);
    // ALL_COMMANDS (0x10000) and MEMORY_READ | MEMORY_WRITE (0x18000) on both sides.
    EXPECT_EQ(g_calls, std::vector<std::string>{"barrier 1 10000 18000 10000 18000 0"});
}

TEST(RenderState, ComparedByteForByte) {
    Vulkan::RenderState a;
    a.width = 640;
    a.height = 480;
    a.num_color_attachments = 1;
    Vulkan::RenderState b = a;
    EXPECT_TRUE(a == b);
    // Sizes and attachment count stay equal, so the result depends on this one component of the
    // clear colour.
    b.color_attachments[0].clear_value.color.float32[1] = 0.5f;
    EXPECT_FALSE(a == b) << "a different clear value is a different pass";
}

} // namespace

namespace {

TEST(DynamicState, FullBarrierSwitch) {
    // A forked child would inherit a value this process had already read; the threadsafe style
    // runs the program afresh, so the variable is set before its first use.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Read once per process: each value in a fresh one.
    struct SwitchCase {
        const char* value;
        int on;
    };
    // "10" counts as on and "true" or "yes" do not, so a leading 1 matters here and words do not.
    for (const SwitchCase c : {SwitchCase{"1", 1}, SwitchCase{"10", 1}, SwitchCase{"true", 0},
                               SwitchCase{"yes", 0}, SwitchCase{"0", 0}, SwitchCase{"", 0}}) {
        // The child hands back the answer as its exit code, 1 for on and 0 for off. The variable
        // is set only in the child, and the empty pattern accepts any stderr text.
        EXPECT_EXIT(
            {
                setenv("DUSKREND_FULL_BARRIERS", c.value, 1);
                std::_Exit(Vulkan::FullBarriersEnabled() ? 1 : 0);
            },
            testing::ExitedWithCode(c.on), "")
            << c.value;
    }
}

} // namespace
