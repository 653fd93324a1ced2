// The dynamic-state commit as one order-and-gating table: each row is a run of draws on one
// state record, each draw a change and the commands its commit records, seen through a logging
// dispatcher. Then values captured at commit time.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/rasterizer/command_log.h"
#include "video_core/renderer_vulkan/scheduler/vk_dynamic_state_commit.h"

namespace commit_test {
namespace {

using Vulkan::DynamicState;
using Vulkan::StencilFaceOps;

// Drives DynamicState through its setters and checks the text of the commands that CommitWith
// hands to a recorder. In the table test the draws of a row share one state, so what a draw is
// expected to record depends on what the draws before it changed and committed.
// CommandLog::Recorder runs each command at once and appends to the log behind
// CommandLog::Calls(), which has to be cleared before each check. The second test passes its own
// recorder, which stores the commands and replays them after the state has moved on.
struct Caps {
    bool depth_bounds, color_write_mask, feedback_loop;
};
constexpr Caps kAll{true, true, true};
constexpr Caps kNone{false, false, false};

struct Draw {
    std::function<void(DynamicState&)> change;
    // Compared whole and in order, so an empty list asserts that the commit records nothing.
    std::vector<std::string> recorded;
};
struct Row {
    const char* name;
    Caps caps;
    // The record starts with nothing dirty unless the row's first change marks it.
    std::vector<Draw> draws;
};

// A draw with no change, which shows that the commit before it left nothing waiting to be
// recorded.
void Nothing(DynamicState&) {}
// A new Vulkan command buffer inherits no dynamic state, so each item has to be recorded again
// even if its value is unchanged.
void NewCommandBuffer(DynamicState& s) {
    s.MarkAllDirty();
}
// The depth-fail op is fixed to keep, which is why the fourth number in the expected "stencil ops"
// lines is 0.
StencilFaceOps Ops(vk::StencilOp fail, vk::StencilOp pass, vk::CompareOp compare) {
    return {fail, pass, vk::StencilOp::eKeep, compare};
}
// Every enable on and a value different from the defaults for every item.
void Everything(DynamicState& s) {
    const vk::Viewport viewport{0, 0, 64, 32, 0, 1};
    s.SetViewports(std::span(&viewport, 1));
    const vk::Rect2D scissor{{0, 0}, {64, 32}};
    s.SetScissors(std::span(&scissor, 1));
    s.SetDepthTestEnable(true);
    s.SetDepthWriteEnable(true);
    s.SetDepthCompareOp(vk::CompareOp::eLessOrEqual);
    s.SetDepthBoundsTestEnable(true);
    s.SetDepthBounds(0.25f, 0.75f);
    s.SetDepthBiasEnable(true);
    s.SetDepthBias(1.0f, 2.0f, 0.5f);
    s.SetStencilTestEnable(true);
    // The faces differ, so two commands are expected, one for face mask 1 (front) and one for 2
    // (back).
    s.SetStencilOps(Ops(vk::StencilOp::eReplace, vk::StencilOp::eKeep, vk::CompareOp::eEqual),
                    Ops(vk::StencilOp::eZero, vk::StencilOp::eKeep, vk::CompareOp::eAlways));
    // Equal values for both faces are expected as a single command with face mask 3.
    s.SetStencilReferences(5, 5);
    s.SetStencilWriteMasks(0xFF, 0x0F);
    s.SetStencilCompareMasks(0x80, 0x80);
    s.SetPrimitiveRestartEnable(true);
    s.SetRasterizerDiscardEnable(true);
    s.SetCullMode(vk::CullModeFlagBits::eBack);
    s.SetFrontFace(vk::FrontFace::eClockwise);
    s.SetBlendConstants({0.5f, 0.25f, 0.125f, 1.0f});
    std::array<vk::ColorComponentFlags, 8> masks{};
    // R is 1 and A is 8, so attachment 0 logs as 9 and the other seven as 0.
    masks[0] = vk::ColorComponentFlagBits::eR | vk::ColorComponentFlagBits::eA;
    s.SetColorWriteMasks(masks);
    s.SetLineWidth(2.0f);
    s.SetFeedbackLoopEnabled(true);
}

// Numbers are the Vulkan enum values: depth compare 3 is eLessOrEqual, cull 2 is eBack, front face
// 1 is eClockwise. An added item needs a setter call in Everything and its line here at its place
// in the commit order.
const std::vector<std::string> kEveryItemInOrder{
    "viewports 1 (0 0 64 32 0 1)",
    "scissors 1 (0 0 64 32)",
    "depth test 1",
    "depth write 1",
    "depth compare 3",
    "depth bounds test 1",
    "depth bounds 0.25 0.75",
    "depth bias enable 1",
    "depth bias 1 2 0.5",
    "stencil test 1",
    "stencil ops 1 2 0 0 2",
    "stencil ops 2 1 0 0 7",
    "stencil reference 3 5",
    "stencil write mask 1 255",
    "stencil write mask 2 15",
    "stencil compare mask 3 128",
    "primitive restart 1",
    "rasterizer discard 1",
    "cull 2",
    "front face 1",
    "blend 0.5 0.25 0.125 1",
    "color write masks 0 8 9 0 0 0 0 0 0 0",
    "line width 2",
    "feedback loop 1",
};

std::vector<std::string> Without(std::vector<std::string> list,
                                 const std::vector<std::string>& prefixes) {
    std::erase_if(list, [&](const std::string& call) {
        for (const std::string& prefix : prefixes) {
            if (call.starts_with(prefix)) {
                return true;
            }
        }
        return false;
    });
    return list;
}

TEST(DynamicStateCommit, OrderAndGatingTable) {
    // Captured by reference in some rows, so it has to be declared before them and live as long as
    // they do.
    const auto stencil_on = [](DynamicState& s) { s.SetStencilTestEnable(true); };
    const std::vector<Row> rows{
        {"first draw after a submission: every open item in step order",
         kAll,
         {{[](DynamicState& s) {
               Everything(s);
               NewCommandBuffer(s);
           },
           kEveryItemInOrder}}},
        {"identical state records nothing",
         kAll,
         {{Everything, kEveryItemInOrder}, {Everything, {}}, {Nothing, {}}}},
        {"a missing capability never records its item",
         kNone,
         {{[](DynamicState& s) {
               Everything(s);
               NewCommandBuffer(s);
           },
           Without(kEveryItemInOrder, {"depth bounds", "color write masks", "feedback loop"})},
          // Still never, even when the values change again.
          {[](DynamicState& s) {
               s.SetDepthBounds(0.0f, 0.5f);
               s.SetFeedbackLoopEnabled(false);
               s.SetColorWriteMasks({});
           },
           {}}}},
        {"depth compare op waits for the test and follows its enable",
         kAll,
         {{[](DynamicState& s) { s.SetDepthCompareOp(vk::CompareOp::eGreater); }, {}},
          {Nothing, {}},
          {[](DynamicState& s) { s.SetDepthTestEnable(true); },
           {"depth test 1", "depth compare 4"}},
          {[](DynamicState& s) { s.SetDepthCompareOp(vk::CompareOp::eGreater); }, {}}}},
        {"depth bounds and depth bias wait for their enables",
         kAll,
         {{[](DynamicState& s) {
               // Both values are set while their enables are off. The commit must hold them back
               // without losing them, because the next draw only turns the enables on and still
               // expects 0.5 1 and 4 0 1.
               s.SetDepthBounds(0.5f, 1.0f);
               s.SetDepthBias(4.0f, 0.0f, 1.0f);
           },
           {}},
          {[](DynamicState& s) {
               s.SetDepthBoundsTestEnable(true);
               s.SetDepthBiasEnable(true);
           },
           {"depth bounds test 1", "depth bounds 0.5 1", "depth bias enable 1",
            "depth bias 4 0 1"}}}},
        {"stencil face masks: 3, 2, then 1 and 2",
         kAll,
         {{[&](DynamicState& s) {
               // One ops value for both faces gives a single command with mask 3: replace 2, zero
               // 1, keep 0, less 1. The next draw's write masks 0 and 0x3C are expected to record
               // the back face alone, as 60.
               stencil_on(s);
               const StencilFaceOps ops =
                   Ops(vk::StencilOp::eReplace, vk::StencilOp::eZero, vk::CompareOp::eLess);
               s.SetStencilOps(ops, ops);
           },
           {"stencil test 1", "stencil ops 3 2 1 0 1"}},
          {[](DynamicState& s) { s.SetStencilWriteMasks(0, 0x3C); },
           {"stencil write mask 2 60"}},
          {[](DynamicState& s) { s.SetStencilReferences(7, 9); },
           {"stencil reference 1 7", "stencil reference 2 9"}}}},
        {"stencil values wait while the test is off",
         kAll,
         {{[](DynamicState& s) {
               // Equal references merge into mask 3 once the test is on, while compare masks 3 and
               // 4 differ and need one command per face.
               s.SetStencilReferences(1, 1);
               s.SetStencilCompareMasks(3, 4);
           },
           {}},
          {[&](DynamicState& s) { stencil_on(s); },
           {"stencil test 1", "stencil reference 3 1", "stencil compare mask 1 3",
            "stencil compare mask 2 4"}}}},
        {"feedback loop off is aspect mask 0",
         kAll,
         {{[](DynamicState& s) { s.SetFeedbackLoopEnabled(true); }, {"feedback loop 1"}},
          {[](DynamicState& s) { s.SetFeedbackLoopEnabled(false); }, {"feedback loop 0"}}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh state per row, so that no row depends on its neighbours.
        DynamicState state;
        int draw = 0;
        for (const Draw& d : row.draws) {
            d.change(state);
            // The log is shared by all rows and draws; clearing it here leaves just this commit's
            // commands for the comparison.
            CommandLog::Calls().clear();
            state.CommitWith(row.caps.depth_bounds, row.caps.color_write_mask,
                             row.caps.feedback_loop, CommandLog::Recorder{});
            EXPECT_EQ(CommandLog::Calls(), d.recorded) << "draw " << draw;
            ++draw;
        }
    }
}

TEST(DynamicStateCommit, CommandsHoldTheValuesOfTheirCommit) {
    DynamicState state;
    std::vector<std::function<void()>> deferred;
    // Each command is copied into its closure and run later. A command that pointed back into the
    // state would therefore log the second set of values below.
    const auto record = [&](auto command) {
        deferred.emplace_back([command] { CommandLog::Recorder{}(command); });
    };
    const vk::Viewport first{1, 2, 3, 4, 0, 1};
    state.SetViewports(std::span(&first, 1));
    state.SetLineWidth(3.0f);
    state.SetStencilTestEnable(true);
    state.SetStencilReferences(5, 6);
    state.CommitWith(true, true, true, record);
    // Changed before the recorder runs the commands: none of it reaches them.
    const vk::Viewport second{9, 9, 9, 9, 0, 1};
    state.SetViewports(std::span(&second, 1));
    state.SetLineWidth(8.0f);
    state.SetStencilReferences(7, 7);
    // Drops whatever earlier tests logged, since nothing in this test has run a command yet.
    CommandLog::Calls().clear();
    for (const auto& command : deferred) {
        command();
    }
    // References 5 and 6 differ, so they come as two commands. The values set after the commit,
    // such as line width 8, must not appear.
    EXPECT_EQ(CommandLog::Calls(),
              (std::vector<std::string>{"viewports 1 (1 2 3 4 0 1)", "stencil test 1",
                                        "stencil reference 1 5", "stencil reference 2 6",
                                        "line width 3"}));
}

} // namespace
} // namespace commit_test
