// Two consecutive draws of one command buffer that differ, besides their user data, in one
// register a register-derived step of the draw reads: the viewport, a scissor, the blend
// constant, the blend control, the depth control (and depth turned off), the colour target,
// the pixel program's address. Steps that answer again while the register file is unwritten
// must see each change: in every draw configuration the ctest variants give, the second draw
// shows its own state.
#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "tests/rasterizer_draw/draw_scenes.h"

namespace DrawScenes {
namespace RegisterChangeScenes {
namespace {

constexpr uint32_t kSide = 32;
constexpr std::array<float, 6> kWhole{-1, -1, 3, -1, -1, 3};
constexpr uint32_t kRedUser[4] = {0x3F800000, 0, 0, 0x3F800000};
constexpr Pixel kRed{255, 0, 0, 255};
constexpr uint32_t kBlueUser[4] = {0x3E800000, 0x3F000000, 0x3F400000, 0x3F800000};
constexpr Pixel kBlue{64, 128, 191, 255};
constexpr uint64_t kDepth = kTargetArea + 2 * 1024 * 1024;
constexpr uint32_t kCbBlendRed = 0xA105; // red, green, blue, alpha
// Blend enabled, colour and alpha: source times a factor, destination times another, added.
constexpr uint32_t Blend(uint32_t source, uint32_t destination) {
    return 1u << 30 | source | destination << 8;
}
constexpr uint32_t kBlendOne = 1;
constexpr uint32_t kBlendZero = 0;
constexpr uint32_t kBlendConstant = 13;
constexpr uint32_t kDepthAlwaysWrite = 1u << 1 | 1u << 2 | 7u << 4;
constexpr uint32_t kDepthLessNoWrite = 1u << 1 | 1u << 4;

uint8_t Unorm(double value) {
    return static_cast<uint8_t>(std::lround(std::clamp(value, 0.0, 1.0) * 255));
}

enum class Change {
    Viewport,
    Scissor,
    BlendConstant,
    BlendControl,
    DepthControl,
    DepthOff,
    ColourTarget,
    PixelProgram,
};

struct Row {
    const char* name;
    Change change;
    // Pixel (x, y) of the first target after both draws, and of the second target (the colour
    // target row only).
    std::function<Pixel(uint32_t, uint32_t)> first_target;
    std::function<Pixel(uint32_t, uint32_t)> second_target = {};
};

class RegisterChangeSceneTest : public DrawSceneTest {
protected:
    void SetUpScene() override {
        DrawSceneTest::SetUpScene();
        vs = PlaceProgram(0, ProgramWords("vs_buffer_position_z"), 0x5EED0071);
        ps = PlaceProgram(1, ProgramWords("ps_user_colour"), 0x5EED0072);
        param_ps = PlaceProgram(2, ProgramWords("ps_param_colour"), 0x5EED0073);
    }

    void CheckRow(const Row& row, int pass) {
        SCOPED_TRACE(testing::Message() << row.name << ", pass " << pass);
        SceneState state;
        next_target += 64 * 1024;
        state.target.address = next_target;
        ColorTarget second = state.target;
        next_target += 64 * 1024;
        second.address = next_target;
        PatternTarget(state.target);
        PatternTarget(second);
        const uint64_t near = PutTriangleAtDepth(0, kWhole, 0.5f);
        const uint64_t far = PutTriangleAtDepth(1, kWhole, 0.75f);

        TestSupport::Pm4Writer dcb;
        WriteSceneState(dcb, state);
        if (row.change == Change::DepthControl || row.change == Change::DepthOff) {
            SetDepthTarget(dcb, kDepth, kDepth, kSide, 1.0f);
            dcb.Set(Op::IT_SET_CONTEXT_REG, Regs::DB_DEPTH_CONTROL, {kDepthAlwaysWrite});
        }
        if (row.change == Change::BlendConstant) {
            dcb.Set(Op::IT_SET_CONTEXT_REG, Regs::CB_BLEND0_CONTROL,
                    {Blend(kBlendConstant, kBlendZero)});
            dcb.Set(Op::IT_SET_CONTEXT_REG, kCbBlendRed,
                    {F(1.0f), F(1.0f), F(1.0f), F(1.0f)});
        }
        SetVsShader(dcb, VsBlock(vs, 4));
        SetPsShader(dcb, PsBlock(ps, 4, 1));
        DrawColouredTriangle(dcb, near, kRedUser);
        switch (row.change) {
        case Change::Viewport: // the left half only
            dcb.Set(Op::IT_SET_CONTEXT_REG, Regs::PA_CL_VPORT_XSCALE, {F(8.0f), F(8.0f)});
            break;
        case Change::Scissor:
            dcb.Set(Op::IT_SET_CONTEXT_REG, Regs::PA_SC_GENERIC_SCISSOR_TL,
                    {1u << 31, 16u | kSide << 16});
            break;
        case Change::BlendConstant:
            dcb.Set(Op::IT_SET_CONTEXT_REG, kCbBlendRed,
                    {F(0.5f), F(0.5f), F(0.5f), F(0.5f)});
            break;
        case Change::BlendControl:
            dcb.Set(Op::IT_SET_CONTEXT_REG, Regs::CB_BLEND0_CONTROL,
                    {Blend(kBlendOne, kBlendOne)});
            break;
        case Change::DepthControl:
            dcb.Set(Op::IT_SET_CONTEXT_REG, Regs::DB_DEPTH_CONTROL, {kDepthLessNoWrite});
            break;
        case Change::DepthOff: // no depth target: the pass the first draw began must not hold
            dcb.Set(Op::IT_SET_CONTEXT_REG, Regs::DB_DEPTH_CONTROL, {0});
            break;
        case Change::ColourTarget:
            dcb.Set(Op::IT_SET_CONTEXT_REG, Regs::CB_COLOR0_BASE, ColorBlock(second)).Hint(0);
            break;
        case Change::PixelProgram:
            SetPsShader(dcb, PsBlock(param_ps, 4, 1));
            break;
        }
        const bool behind = row.change == Change::DepthControl || row.change == Change::DepthOff;
        DrawColouredTriangle(dcb, behind ? far : near, kBlueUser);
        Run(dcb);
        EXPECT_EQ(rasterizer->GetDrawEntryState().dropped, 0u);
        EXPECT_EQ(CountMismatches(ReadTarget(state.target), kSide, row.first_target, 1), 0u);
        if (row.second_target) {
            EXPECT_EQ(CountMismatches(ReadTarget(second), kSide, row.second_target, 1), 0u);
        }
    }

    uint64_t vs = 0;
    uint64_t ps = 0;
    uint64_t param_ps = 0;
    uint64_t next_target = kTargetArea;
};

TEST_F(RegisterChangeSceneTest, SecondDrawShowsTheOneRegisterItChanged) {
    const auto left_blue = [](uint32_t x, uint32_t) { return x < 16 ? kBlue : kRed; };
    const Row rows[] = {
        {"viewport", Change::Viewport, left_blue},
        {"generic scissor", Change::Scissor, left_blue},
        {"blend constant", Change::BlendConstant,
         [](uint32_t, uint32_t) { return Pixel{32, 64, 96, 128}; }},
        {"blend control", Change::BlendControl,
         [](uint32_t, uint32_t) { return Pixel{255, 128, 191, 255}; }},
        {"depth control: the far draw fails", Change::DepthControl,
         [](uint32_t, uint32_t) { return kRed; }},
        {"depth turned off: the far draw passes", Change::DepthOff,
         [](uint32_t, uint32_t) { return kBlue; }},
        {"colour target", Change::ColourTarget, [](uint32_t, uint32_t) { return kRed; },
         [](uint32_t, uint32_t) { return kBlue; }},
        {"pixel program address", Change::PixelProgram,
         [](uint32_t x, uint32_t y) {
             return Pixel{Unorm((x + 0.5) / 16 - 1), Unorm((y + 0.5) / 16 - 1), 0, 255};
         }},
    };
    // The first pass compiles every program; the second meets them compiled.
    for (int pass = 0; pass < 2; ++pass) {
        for (const Row& row : rows) {
            CheckRow(row, pass);
        }
    }
}

} // namespace
} // namespace RegisterChangeScenes
} // namespace DrawScenes
