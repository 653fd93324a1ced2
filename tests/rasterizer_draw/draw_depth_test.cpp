// Depth targets of recorded draws on lavapipe: a 32-bit float depth target with a less-than
// test, cleared through DB_RENDER_CONTROL, kept across passes, copied from its read bases to
// differing write bases by a depth-stencil copy packet, written only by draws with writes on
// (in one pass however often they toggle), and sampled while it is bound.
#include <array>
#include <cstring>
#include <initializer_list>
#include <span>

#include <gtest/gtest.h>

#include "tests/rasterizer_draw/draw_scenes.h"
#include "tests/vulkan/harness/command_census.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_draw_entry.h"

namespace DrawScenes {
namespace {

constexpr uint32_t kSide = 32;
constexpr uint64_t kDepthRead = kTargetArea + 2 * 1024 * 1024;
constexpr uint64_t kDepthWrite = kTargetArea + 3 * 1024 * 1024;
constexpr uint32_t kRed[4] = {0x3F800000, 0, 0, 0x3F800000};
constexpr uint32_t kBlueUser[4] = {0x3E800000, 0x3F000000, 0x3F400000, 0x3F800000};
constexpr Pixel kBlue{64, 128, 191, 255};
constexpr uint32_t kGreenUser[4] = {0, 0x3F800000, 0, 0x3F800000};
constexpr Pixel kGreen{0, 255, 0, 255};
constexpr uint32_t kLessWrite = 1u << 1 | 1u << 2 | 1u << 4;
constexpr uint32_t kLessNoWrite = 1u << 1 | 1u << 4;
constexpr std::array<float, 6> kCorner{-0.9f, -0.9f, 0.2f, -0.9f, -0.9f, 0.2f};
constexpr std::array<float, 6> kWhole{-1, -1, 3, -1, -1, 3};

class DepthSceneTest : public DrawSceneTest {
protected:
    void SetUpScene() override {
        DrawSceneTest::SetUpScene();
        vs = PlaceProgram(0, ProgramWords("vs_buffer_position_z"), 0x5EED0061);
        ps = PlaceProgram(1, ProgramWords("ps_user_colour"), 0x5EED0062);
        PatternTarget(state.target);
    }
    // The scene state with a depth target (read and write bases, less-than test with writes)
    // and both stages.
    void DepthState(TestSupport::Pm4Writer& dcb, uint64_t read, uint64_t write,
                    uint32_t render_control) {
        WriteSceneState(dcb, state);
        SetDepthTarget(dcb, read, write, kSide, 0.5f);
        dcb.Set(Op::IT_SET_CONTEXT_REG, Regs::DB_DEPTH_CONTROL, {1u << 1 | 1u << 2 | 1u << 4});
        dcb.Set(Op::IT_SET_CONTEXT_REG, Regs::DB_RENDER_CONTROL, {render_control});
        SetVsShader(dcb, VsBlock(vs, 4));
        SetPsShader(dcb, PsBlock(ps, 4, 1));
    }
    // Red inside the corner triangle when it showed; outside it the pattern, or blue.
    std::function<Pixel(uint32_t, uint32_t)> Picture(bool corner_shown, bool blue_shown) {
        return [corner_shown, blue_shown](uint32_t x, uint32_t y) {
            switch (InsideTriangle(kCorner, x, y, kSide, kSide)) {
            case 1:
                return corner_shown ? Pixel{255, 0, 0, 255}
                                    : blue_shown ? kBlue : PatternTexel(x, y);
            case 0:
                return blue_shown ? kBlue : PatternTexel(x, y);
            default:
                return kAnyPixel;
            }
        };
    }

    SceneState state;
    uint64_t vs = 0;
    uint64_t ps = 0;
};

// Cleared to 0.5 (the clearing pass writes no depth): in pass 1 the corner at z 0.25 shows and
// the whole-target triangle at z 0.75 does not. Pass 2 finds the 0.5 kept: z 0.6 fails
// everywhere. In pass 3 the corner at z 0.3 writes its depth, and z 0.4 shows outside it.
TEST_F(DepthSceneTest, RegisterClearKeepsItsValueAcrossPassesAndDrawsWriteTheirs) {
    const uint64_t corner_25 = PutTriangleAtDepth(0, kCorner, 0.25f);
    const uint64_t whole_75 = PutTriangleAtDepth(1, kWhole, 0.75f);
    const uint64_t whole_60 = PutTriangleAtDepth(2, kWhole, 0.6f);
    const uint64_t corner_30 = PutTriangleAtDepth(3, kCorner, 0.3f);
    const uint64_t whole_40 = PutTriangleAtDepth(4, kWhole, 0.4f);
    TestSupport::Pm4Writer pass1;
    DepthState(pass1, kDepthRead, kDepthRead, 1);
    DrawColouredTriangle(pass1, corner_25, kRed);
    DrawColouredTriangle(pass1, whole_75, kBlueUser);
    Run(pass1);
    EXPECT_EQ(CountMismatches(ReadTarget(state.target), kSide, Picture(true, false)), 0u);

    TestSupport::Pm4Writer pass2;
    DepthState(pass2, kDepthRead, kDepthRead, 0);
    DrawColouredTriangle(pass2, whole_60, kBlueUser);
    Run(pass2);
    EXPECT_EQ(CountMismatches(ReadTarget(state.target), kSide, Picture(true, false)), 0u);

    TestSupport::Pm4Writer pass3;
    DepthState(pass3, kDepthRead, kDepthRead, 0);
    DrawColouredTriangle(pass3, corner_30, kRed);
    DrawColouredTriangle(pass3, whole_40, kBlueUser);
    Run(pass3);
    EXPECT_EQ(CountMismatches(ReadTarget(state.target), kSide, Picture(true, true)), 0u);
}

// Depth cleared to 0.5 under the read bases; a packet with FORCE_Z_DIRTY and FORCE_Z_VALID and
// differing write bases copies it there. A pass on the copy then shows a draw at z 0.4
// (uncopied memory reads as 0 and would fail it) and hides one at z 0.6.
TEST_F(DepthSceneTest, DepthStencilCopyPacketCopiesReadBasesIntoWriteBases) {
    constexpr uint32_t kDbRenderOverride = 0xA003;
    const uint64_t corner_25 = PutTriangleAtDepth(0, kCorner, 0.25f);
    const uint64_t whole_60 = PutTriangleAtDepth(1, kWhole, 0.6f);
    const uint64_t whole_40 = PutTriangleAtDepth(2, kWhole, 0.4f);
    TestSupport::Pm4Writer clear;
    DepthState(clear, kDepthRead, kDepthRead, 1);
    DrawColouredTriangle(clear, corner_25, kRed);
    Run(clear);

    TestSupport::Pm4Writer copy;
    DepthState(copy, kDepthRead, kDepthWrite, 0);
    copy.Set(Op::IT_SET_CONTEXT_REG, kDbRenderOverride, {1u << 27 | 1u << 29});
    copy.Set(Op::IT_SET_CONTEXT_REG, Regs::CB_COLOR_CONTROL, {0xCCu << 16}); // MODE 0
    DrawAuto(copy, 3);
    copy.Set(Op::IT_SET_CONTEXT_REG, kDbRenderOverride, {0});
    Run(copy);
    EXPECT_EQ(rasterizer->GetDrawEntryState().filtered, 1u);

    TestSupport::Pm4Writer draw;
    DepthState(draw, kDepthWrite, kDepthWrite, 0);
    DrawColouredTriangle(draw, whole_60, kRed);
    DrawColouredTriangle(draw, whole_40, kBlueUser);
    Run(draw);
    EXPECT_EQ(CountMismatches(ReadTarget(state.target), kSide, Picture(false, true)), 0u);
}

// Writes toggled between draws of one target, the less-than test always on, over depth cleared
// to 0.5 (by a pass of its own: a clearing pass writes no depth) and 0.25 in the corner. A draw
// with writes off must leave the depth as it was: the z 0.4 draw shows outside the corner but
// keeps 0.5 there, so the z 0.45 draw with writes on shows there too and writes 0.45, which
// hides the z 0.47 draw after it. The toggles change no layout: after the clear, one pass.
TEST_F(DepthSceneTest, DepthWriteTogglesWriteOnlyWhereOnInOnePass) {
    const uint64_t corner_25 = PutTriangleAtDepth(0, kCorner, 0.25f);
    const uint64_t whole_40 = PutTriangleAtDepth(1, kWhole, 0.4f);
    const uint64_t whole_45 = PutTriangleAtDepth(2, kWhole, 0.45f);
    const uint64_t whole_47 = PutTriangleAtDepth(3, kWhole, 0.47f);
    const uint64_t whole_75 = PutTriangleAtDepth(4, kWhole, 0.75f);
    const auto build = [&](bool with_draws) {
        TestSupport::Pm4Writer dcb;
        DepthState(dcb, kDepthRead, kDepthRead, 1);
        DrawColouredTriangle(dcb, whole_75, kBlueUser);
        dcb.Set(Op::IT_SET_CONTEXT_REG, Regs::DB_RENDER_CONTROL, {0});
        DrawColouredTriangle(dcb, corner_25, kRed);
        if (with_draws) {
            dcb.Set(Op::IT_SET_CONTEXT_REG, Regs::DB_DEPTH_CONTROL, {kLessNoWrite});
            DrawColouredTriangle(dcb, whole_40, kBlueUser);
            dcb.Set(Op::IT_SET_CONTEXT_REG, Regs::DB_DEPTH_CONTROL, {kLessWrite});
            DrawColouredTriangle(dcb, whole_45, kGreenUser);
            dcb.Set(Op::IT_SET_CONTEXT_REG, Regs::DB_DEPTH_CONTROL, {kLessNoWrite});
            DrawColouredTriangle(dcb, whole_47, kBlueUser);
        }
        return dcb;
    };
    // The images made and their layouts set first, so that only the toggles are counted.
    TestSupport::Pm4Writer warm = build(false);
    Run(warm);
    TestSupport::Pm4Writer dcb = build(true);
    const VulkanTest::CommandCensus census;
    Run(dcb);
    const VulkanTest::CommandCensus::Counts recorded = VulkanTest::CommandCensus::Taken();
    EXPECT_EQ(recorded.at("BeginRendering"), 2u) << VulkanTest::Describe(recorded);
    const auto expected = [](uint32_t x, uint32_t y) {
        switch (InsideTriangle(kCorner, x, y, kSide, kSide)) {
        case 1:
            return Pixel{255, 0, 0, 255};
        case 0:
            return kGreen;
        default:
            return kAnyPixel;
        }
    };
    EXPECT_EQ(CountMismatches(ReadTarget(state.target), kSide, expected), 0u);
}

// A draw with writes off that samples the depth target it is bound with: the image takes a
// read-only layout that both uses share (the validation layer would report any other), and the
// draw reads the cleared depth, 0.2, as its red.
TEST_F(DepthSceneTest, DrawSamplingItsBoundDepthTargetReadsItInAReadOnlyLayout) {
    const uint64_t sampler_ps = PlaceProgram(2, ProgramWords("ps_texture"), 0x5EED0063);
    const uint64_t whole_75 = PutTriangleAtDepth(0, kWhole, 0.75f);
    const uint64_t whole_10 = PutTriangleAtDepth(1, kWhole, 0.1f);
    TestSupport::Pm4Writer dcb;
    DepthState(dcb, kDepthRead, kDepthRead, 1);
    dcb.Set(Op::IT_SET_CONTEXT_REG, Regs::DB_DEPTH_CLEAR, {F(0.2f)});
    // Cleared; the draw fails the test and writes nothing.
    DrawColouredTriangle(dcb, whole_75, kRed);
    dcb.Set(Op::IT_SET_CONTEXT_REG, Regs::DB_RENDER_CONTROL, {0});
    dcb.Set(Op::IT_SET_CONTEXT_REG, Regs::DB_DEPTH_CONTROL, {kLessNoWrite});
    SetPsShader(dcb, PsBlock(sampler_ps, 12, 1));
    // The depth target as an R32 float texture (alpha one), then a clamping point sampler.
    std::array<uint32_t, 12> user{static_cast<uint32_t>(kDepthRead >> 8),
                                  static_cast<uint32_t>(kDepthRead >> 40) | 4u << 20 | 7u << 26,
                                  (kSide - 1) | (kSide - 1) << 14,
                                  4 | 5u << 3 | 6u << 6 | 1u << 9 | 9u << 28,
                                  (kSide - 1) << 13};
    std::copy(kPointClampSampler.begin(), kPointClampSampler.end(), user.begin() + 8);
    const std::array<uint32_t, 4> sharp{static_cast<uint32_t>(whole_10), 12u << 16, 3,
                                        4 | 5u << 3 | 6u << 6 | 7u << 9 | 7u << 12 | 13u << 15};
    SetUserData(dcb, Regs::SPI_SHADER_USER_DATA_VS_0, sharp);
    SetUserData(dcb, Regs::SPI_SHADER_USER_DATA_PS_0, user);
    DrawAuto(dcb, 3);
    Run(dcb);
    const auto expected = [](uint32_t x, uint32_t y) {
        return InsideTriangle(kWhole, x, y, kSide, kSide) == 1 ? Pixel{51, 0, 0, 255}
                                                               : kAnyPixel;
    };
    EXPECT_EQ(CountMismatches(ReadTarget(state.target), kSide, expected), 0u);
}

} // namespace
} // namespace DrawScenes
