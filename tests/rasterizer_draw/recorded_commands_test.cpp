// The Vulkan commands a draw records, counted through the dispatcher: a draw that repeats the
// one before it, or changes one thing, records only what changed; a new command buffer sets
// everything again. And the pictures of draws whose bindings stay from pass to pass.
#include <array>
#include <cstring>
#include <functional>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "tests/rasterizer_draw/draw_scenes.h"
#include "tests/vulkan/harness/command_census.h"

namespace DrawScenes {
namespace {

using VulkanTest::CommandCensus;
using VulkanTest::Describe;

constexpr uint32_t kTurnColourUser[4] = {0x3E800000, 0x3F000000, 0x3F400000, 0x3F800000};
constexpr uint32_t kTurnRedUser[4] = {0x3F800000, 0, 0, 0x3F800000};
constexpr Pixel kTurnColour{64, 128, 191, 255};
constexpr Pixel kTurnRed{255, 0, 0, 255};
constexpr uint64_t kTurnVertices = kBufferArea;

// vs_buffer_position (positions through a V# in its user data) and ps_user_colour (the colour
// of its user data) over RGBA8 targets of their own.
class RecordedCommandsTest : public BufferColourSceneTest {
protected:
    void SetUpScene() override {
        BufferColourSceneTest::SetUpScene();
        for (uint32_t t = 0; t < kQuadrantTriangles.size(); ++t) {
            std::memcpy(Guest(kTurnVertices + t * 0x40), kQuadrantTriangles[t].data(), 24);
        }
    }
    // A patterned target of its own, behind the last.
    ColorTarget NextTarget() {
        next_target += 256 * 1024;
        ColorTarget target;
        target.address = next_target;
        PatternTarget(target);
        return target;
    }
    TestSupport::Pm4Writer Begin(const ColorTarget& target) {
        SceneState state;
        state.target = target;
        TestSupport::Pm4Writer dcb;
        WriteSceneState(dcb, state);
        SetVsShader(dcb, VsBlock(vs, 4));
        SetPsShader(dcb, PsBlock(ps, 4, 1));
        SetUserData(dcb, Regs::SPI_SHADER_USER_DATA_VS_0, PositionSharp(kTurnVertices, 3));
        SetUserData(dcb, Regs::SPI_SHADER_USER_DATA_PS_0, kTurnColourUser);
        return dcb;
    }
    // The commands of running `dcb`, counted from the start of the run.
    CommandCensus::Counts Count(TestSupport::Pm4Writer& dcb) {
        const CommandCensus census;
        Run(dcb);
        return CommandCensus::Taken();
    }

    uint64_t next_target = kTargetArea;
};

using Counts = CommandCensus::Counts;

// What `with` counts beyond `without` (kinds with more in `with`; none may have fewer).
Counts Beyond(const Counts& with, const Counts& without) {
    Counts more;
    for (const auto& [name, count] : with) {
        const auto it = without.find(name);
        const uint64_t less = it == without.end() ? 0 : it->second;
        EXPECT_GE(count, less) << name;
        if (count > less) {
            more[name] = count - less;
        }
    }
    for (const auto& [name, count] : without) {
        EXPECT_TRUE(with.contains(name)) << name << " only without the draw";
    }
    return more;
}

// Each row records its lead draws, then once more with one draw after them that differs from
// the last lead draw by one thing, each in a command buffer of its own: the difference is what
// that draw recorded.
TEST_F(RecordedCommandsTest, ADrawRecordsOnlyWhatChangedSinceTheDrawBeforeIt) {
    using Step = std::function<void(TestSupport::Pm4Writer&, const ColorTarget&,
                                    const ColorTarget&)>;
    const auto draw = [](TestSupport::Pm4Writer& dcb, const ColorTarget&, const ColorTarget&) {
        DrawAuto(dcb, 3);
    };
    const auto to_target = [](TestSupport::Pm4Writer& dcb, const ColorTarget& target) {
        dcb.Set(Op::IT_SET_CONTEXT_REG, Regs::CB_COLOR0_BASE, ColorBlock(target)).Hint(0);
    };
    struct Row {
        const char* name;
        std::vector<Step> lead;
        Step change;
        Counts recorded;
    };
    const Counts kPipelineSwitch{{"BindPipeline", 1},
                                 {"PushConstants", 1},
                                 {"PushDescriptorSetKHR", 1},
                                 {"SetColorWriteMaskEXT", 1},
                                 {"Draw", 1}};
    const Row rows[] = {
        {"the same draw again", {draw}, draw, {{"Draw", 1}}},
        {"the vertex V# at another address (an offset in the push data)",
         {draw},
         [](TestSupport::Pm4Writer& dcb, const ColorTarget&, const ColorTarget&) {
             SetUserData(dcb, Regs::SPI_SHADER_USER_DATA_VS_0, PositionSharp(kTurnVertices + 0x40, 3));
             DrawAuto(dcb, 3);
         },
         {{"PushConstants", 1}, {"Draw", 1}}},
        {"the colour the pixel stage reads from its user data",
         {draw},
         [](TestSupport::Pm4Writer& dcb, const ColorTarget&, const ColorTarget&) {
             SetUserData(dcb, Regs::SPI_SHADER_USER_DATA_PS_0, kTurnRedUser);
             DrawAuto(dcb, 3);
         },
         {{"PushConstants", 1}, {"Draw", 1}}},
        {"the front face (a dynamic state)",
         {draw},
         [](TestSupport::Pm4Writer& dcb, const ColorTarget&, const ColorTarget&) {
             dcb.Set(Op::IT_SET_CONTEXT_REG, Regs::PA_SU_SC_MODE_CNTL, {1u << 2});
             DrawAuto(dcb, 3);
         },
         {{"SetFrontFace", 1}, {"Draw", 1}}},
        // A pipeline has a layout of its own: what was pushed for the last one is pushed again.
        // The write mask itself is dynamic state.
        {"another pipeline (another colour write mask)",
         {draw},
         [](TestSupport::Pm4Writer& dcb, const ColorTarget&, const ColorTarget&) {
             dcb.Set(Op::IT_SET_CONTEXT_REG, Regs::CB_TARGET_MASK, {0x1});
             DrawAuto(dcb, 3);
         },
         kPipelineSwitch},
        {"back to the pipeline of the draw before last",
         {draw,
          [](TestSupport::Pm4Writer& dcb, const ColorTarget&, const ColorTarget&) {
              dcb.Set(Op::IT_SET_CONTEXT_REG, Regs::CB_TARGET_MASK, {0x1});
              DrawAuto(dcb, 3);
          }},
         [](TestSupport::Pm4Writer& dcb, const ColorTarget&, const ColorTarget&) {
             dcb.Set(Op::IT_SET_CONTEXT_REG, Regs::CB_TARGET_MASK, {0xF});
             DrawAuto(dcb, 3);
         },
         kPipelineSwitch},
        // Both targets are drawn to by the lead, so the change needs no layout change.
        {"back to the other target: a new pass, the bindings kept",
         {draw,
          [&](TestSupport::Pm4Writer& dcb, const ColorTarget&, const ColorTarget& second) {
              to_target(dcb, second);
              DrawAuto(dcb, 3);
          }},
         [&](TestSupport::Pm4Writer& dcb, const ColorTarget& first, const ColorTarget&) {
             to_target(dcb, first);
             DrawAuto(dcb, 3);
         },
         {{"EndRendering", 1}, {"BeginRendering", 1}, {"Draw", 1}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ColorTarget first = NextTarget();
        const ColorTarget second = NextTarget();
        const auto build = [&](bool with_change) {
            TestSupport::Pm4Writer dcb = Begin(first);
            for (const Step& step : row.lead) {
                step(dcb, first, second);
            }
            if (with_change) {
                row.change(dcb, first, second);
            }
            return dcb;
        };
        // First uses (images made and filled, their layouts set) out of the counts.
        TestSupport::Pm4Writer warm = build(true);
        Run(warm);
        TestSupport::Pm4Writer lead = build(false);
        const Counts without = Count(lead);
        TestSupport::Pm4Writer changed = build(true);
        const Counts with = Count(changed);
        const Counts recorded = Beyond(with, without);
        Counts expected = row.recorded;
        // Through the draw pipe every draw's constants are copied to a new place in the ring, so
        // every draw pushes the offsets of its copies.
        if (rasterizer->HasDrawPipe()) {
            expected["PushConstants"] = 1;
        }
        EXPECT_EQ(recorded, expected) << Describe(recorded);
    }
}

// The first draw of a command buffer sets everything again, though the draw before it, in the
// last command buffer, was the same: pipeline, push constants whole, dynamic state, pass.
TEST_F(RecordedCommandsTest, TheFirstDrawOfACommandBufferSetsEverything) {
    const ColorTarget target = NextTarget();
    TestSupport::Pm4Writer first = Begin(target);
    DrawAuto(first, 3);
    Run(first);
    TestSupport::Pm4Writer again;
    DrawAuto(again, 3);
    const CommandCensus census;
    Run(again);
    const Counts recorded = CommandCensus::Taken();
    for (const char* kind : {"BindPipeline", "PushConstants", "SetViewportWithCount",
                             "SetScissorWithCount", "SetCullMode", "SetFrontFace",
                             "SetDepthTestEnable", "BeginRendering", "EndRendering", "Draw"}) {
        EXPECT_EQ(recorded.contains(kind) ? recorded.at(kind) : 0, 1u)
            << kind << " in " << Describe(recorded);
    }
    EXPECT_EQ(CommandCensus::PushedBytes(),
              Shader::PushDataSize(rasterizer->GetPipelineCache().GetProfile().buffer_windows));
}

// Draws that take turns between two targets in one command buffer: each pass after the first
// draws with what the pass before it bound (the pipeline, the vertex buffer, the pushed
// constants), changed only where the draw changes it. Each target shows its own triangles.
TEST_F(RecordedCommandsTest, DrawsTakingTurnsBetweenTargetsKeepTheirBindingsAcrossPasses) {
    const ColorTarget first = NextTarget();
    const ColorTarget second = NextTarget();
    struct Step {
        const ColorTarget* target;
        uint32_t triangle;
        bool red;
    };
    const Step steps[] = {
        {&first, 0, false}, {&second, 1, false}, {&first, 2, true},
        {&second, 2, true}, {&second, 3, false}, {&first, 3, false},
    };
    const auto build = [&](std::span<const Step> list) {
        TestSupport::Pm4Writer dcb = Begin(first);
        for (const Step& step : list) {
            dcb.Set(Op::IT_SET_CONTEXT_REG, Regs::CB_COLOR0_BASE, ColorBlock(*step.target))
                .Hint(0);
            SetUserData(dcb, Regs::SPI_SHADER_USER_DATA_VS_0,
                        PositionSharp(kTurnVertices + step.triangle * 0x40, 3));
            SetUserData(dcb, Regs::SPI_SHADER_USER_DATA_PS_0,
                        step.red ? kTurnRedUser : kTurnColourUser);
            DrawAuto(dcb, 3);
        }
        return dcb;
    };
    // Both targets made and in their attachment layout first, so that no barrier comes between
    // the passes counted.
    TestSupport::Pm4Writer warm = build(std::span(steps, 2));
    Run(warm);
    TestSupport::Pm4Writer dcb = build(steps);
    const CommandCensus census;
    Run(dcb);
    const Counts recorded = CommandCensus::Taken();
    // Five passes (two draws in a row go to the second target), one pipeline bind.
    EXPECT_EQ(recorded.at("BeginRendering"), 5u) << Describe(recorded);
    EXPECT_EQ(recorded.at("BindPipeline"), 1u) << Describe(recorded);
    for (const ColorTarget* target : {&first, &second}) {
        const auto expected = [&](uint32_t x, uint32_t y) {
            Pixel pixel = PatternTexel(x, y);
            for (const Step& step : steps) {
                if (step.target != target) {
                    continue;
                }
                switch (InsideTriangle(kQuadrantTriangles[step.triangle], x, y, target->width,
                                       target->height)) {
                case -1:
                    return kAnyPixel;
                case 1:
                    pixel = step.red ? kTurnRed : kTurnColour;
                    break;
                default:
                    break;
                }
            }
            return pixel;
        };
        EXPECT_EQ(CountMismatches(ReadTarget(*target), target->width, expected), 0u);
    }
}

} // namespace
} // namespace DrawScenes
