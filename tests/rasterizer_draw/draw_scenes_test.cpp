// Draws recorded end to end on lavapipe with the validation layer: DCBs built with the GnmDriver
// packet builders run on the command-processor thread into Rasterizer::Draw, the colour target
// read back and compared pixel by pixel with a CPU reference.
#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

#include "tests/rasterizer_draw/draw_scenes.h"
#include "video_core/renderer_vulkan/vk_rasterizer_draw_entry.h"

namespace DrawScenes {
namespace {

// The built-in vertex shader 0 and pixel shader 0 drawn as a 4-vertex strip: the rectangle over
// the viewport (the middle of a patterned target) becomes zero, the rest keeps its pattern.
TEST_F(DrawSceneTest, BuiltinRectangleZeroesTheViewportOfAPatternedTarget) {
    SceneState state;
    state.primitive = kPrimTriangleStrip;
    state.viewport_x = 8;
    state.viewport_y = 4;
    state.viewport_width = 16;
    state.viewport_height = 20;
    PatternTarget(state.target);
    TestSupport::Pm4Writer dcb;
    WriteSceneState(dcb, state);
    AppendBuilt(dcb, Gnm::kVsShaderRun, [](uint32_t* cmd, uint32_t size) {
        return Gnm::sceGnmSetEmbeddedVsShader(cmd, size, 0);
    });
    AppendBuilt(dcb, Gnm::kPsShaderRun, [](uint32_t* cmd, uint32_t size) {
        return Gnm::sceGnmSetEmbeddedPsShader(cmd, size, 0);
    });
    AppendBuilt(dcb, 7, [](uint32_t* cmd, uint32_t size) {
        return Gnm::sceGnmDrawIndexAuto(cmd, size, 4, 0);
    });
    Run(dcb);
    EXPECT_EQ(rasterizer->GetDrawEntryState().recorded, 1u);
    EXPECT_EQ(rasterizer->GetDrawEntryState().dropped, 0u);
    const std::vector<Pixel> picture = ReadTarget(state.target);
    const auto expected = [&](uint32_t x, uint32_t y) -> Pixel {
        const bool inside = x >= 8 && x < 24 && y >= 4 && y < 24;
        return inside ? Pixel{0, 0, 0, 0} : PatternTexel(x, y);
    };
    EXPECT_EQ(CountMismatches(picture, state.target.width, expected), 0u);
}

constexpr uint32_t kColourUser[4] = {0x3E800000, 0x3F000000, 0x3F400000, 0x3F800000};
constexpr Pixel kColour{64, 128, 191, 255}; // (0.25, 0.5, 0.75, 1) as unorm bytes
constexpr uint64_t kVertices = kBufferArea;
constexpr uint64_t kIndices = kBufferArea + 0x1000;

// The vertex shader loading positions through a V# in its user data, and the pixel shader
// exporting the colour of its user data.
class BufferSceneTest : public DrawSceneTest {
protected:
    void SetUpOnLavapipe() override {
        DrawSceneTest::SetUpOnLavapipe();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        vs = PlaceProgram(0, ProgramWords("vs_buffer_position"), 0x5EED0001);
        ps = PlaceProgram(1, ProgramWords("ps_user_colour"), 0x5EED0002);
        PatternTarget(state.target);
    }
    // The scene state and both stages, the V# over `records` vertices.
    TestSupport::Pm4Writer Begin(uint32_t records) {
        TestSupport::Pm4Writer dcb;
        WriteSceneState(dcb, state);
        SetVsShader(dcb, VsBlock(vs, 4));
        SetPsShader(dcb, PsBlock(ps, 4, 1));
        SetUserData(dcb, Regs::SPI_SHADER_USER_DATA_VS_0, PositionSharp(kVertices, records));
        SetUserData(dcb, Regs::SPI_SHADER_USER_DATA_PS_0, kColourUser);
        return dcb;
    }
    // The coloured triangle over the patterned target.
    std::function<Pixel(uint32_t, uint32_t)> Expected(const std::array<float, 6>& triangle) {
        return [this, triangle](uint32_t x, uint32_t y) {
            switch (InsideTriangle(triangle, x, y, state.target.width, state.target.height)) {
            case 1:
                return kColour;
            case 0:
                return PatternTexel(x, y);
            default:
                return kAnyPixel;
            }
        };
    }

    SceneState state;
    uint64_t vs = 0;
    uint64_t ps = 0;
};

TEST_F(BufferSceneTest, TriangleFromAVertexSharpInUserData) {
    const std::array<float, 6> triangle{-0.75f, -0.5f, 0.6f, -0.9f, 0.1f, 0.8f};
    PutPositions(kVertices, {triangle[0], triangle[1], triangle[2], triangle[3], triangle[4],
                             triangle[5]});
    TestSupport::Pm4Writer dcb = Begin(3);
    DrawAuto(dcb, 3);
    Run(dcb);
    EXPECT_EQ(rasterizer->GetDrawEntryState().recorded, 1u);
    EXPECT_EQ(CountMismatches(ReadTarget(state.target), state.target.width, Expected(triangle)),
              0u);
}

// Vertices 0-2 lie outside the target and 3-5 form the visible triangle: only a draw that
// starts at index 3 of the index buffer shows it.
TEST_F(BufferSceneTest, IndexedDrawStartsAtItsIndexOffset) {
    const std::array<float, 6> triangle{-0.9f, 0.9f, 0.8f, 0.7f, -0.2f, -0.85f};
    PutPositions(kVertices, {4, 4, 5, 4, 4, 5, triangle[0], triangle[1], triangle[2],
                             triangle[3], triangle[4], triangle[5]});
    PutIndices(kIndices, {0, 1, 2, 3, 4, 5});
    TestSupport::Pm4Writer dcb = Begin(6);
    DrawIndexOffset(dcb, kIndices, 6, 3, 3);
    Run(dcb);
    EXPECT_EQ(CountMismatches(ReadTarget(state.target), state.target.width, Expected(triangle)),
              0u);
}

// A strip whose index buffer ends 6 bytes before the end of mapped guest memory, drawn with 6
// indices: the bound range holds 3 (one triangle). Reading on would add the triangle of
// vertices 2, 3 and whatever lies behind (vertex 0 for zeros), which covers the left half.
TEST_F(BufferSceneTest, IndexedDrawClampedToTheBoundRangeDrawsOnlyThoseIndices) {
    const std::array<float, 6> triangle{0.0f, -0.8f, 0.8f, -0.8f, 0.8f, 0.8f};
    PutPositions(kVertices, {-0.9f, 0.9f, triangle[0], triangle[1], triangle[2], triangle[3],
                             triangle[4], triangle[5]});
    const uint64_t indices = kSceneBase + kSceneSize - 6;
    PutIndices(indices, {1, 2, 3});
    state.primitive = kPrimTriangleStrip;
    TestSupport::Pm4Writer dcb = Begin(4);
    DrawIndexOffset(dcb, indices, 6, 0, 6);
    Run(dcb);
    EXPECT_EQ(rasterizer->GetDrawEntryState().recorded, 1u);
    EXPECT_EQ(CountMismatches(ReadTarget(state.target), state.target.width, Expected(triangle)),
              0u);
}

// A quad over the whole target samples a 64x8 texture with point filtering: pixel (x, y) of the
// 32x32 target shows texel (2x + 1, y / 4).
TEST_F(DrawSceneTest, TexturedQuadShowsEveryTexelItCovers) {
    constexpr uint64_t kTexture = kTextureArea;
    constexpr uint32_t kTexWidth = 64;
    constexpr uint32_t kTexHeight = 8;
    const auto texel = [](uint32_t x, uint32_t y) -> Pixel {
        return {static_cast<uint8_t>(x * 4), static_cast<uint8_t>(y * 32), 200, 255};
    };
    for (uint32_t y = 0; y < kTexHeight; ++y) {
        for (uint32_t x = 0; x < kTexWidth; ++x) {
            const Pixel p = texel(x, y);
            std::memcpy(Guest(kTexture + (uint64_t{y} * kTexWidth + x) * 4), p.data(), 4);
        }
    }
    PutPositions(kVertices, {-1, -1, 1, -1, -1, 1, 1, -1, 1, 1, -1, 1});
    SceneState state;
    const uint64_t vs = PlaceProgram(0, ProgramWords("vs_buffer_position"), 0x5EED0011);
    const uint64_t ps = PlaceProgram(1, ProgramWords("ps_texture"), 0x5EED0012);
    TestSupport::Pm4Writer dcb;
    WriteSceneState(dcb, state);
    SetVsShader(dcb, VsBlock(vs, 4));
    SetPsShader(dcb, PsBlock(ps, 12, 1));
    SetUserData(dcb, Regs::SPI_SHADER_USER_DATA_VS_0, PositionSharp(kVertices, 6));
    std::array<uint32_t, 12> ps_user{};
    const std::array<uint32_t, 8> tsharp = TextureSharp(kTexture, kTexWidth, kTexHeight);
    std::copy(tsharp.begin(), tsharp.end(), ps_user.begin());
    std::copy(kPointClampSampler.begin(), kPointClampSampler.end(), ps_user.begin() + 8);
    SetUserData(dcb, Regs::SPI_SHADER_USER_DATA_PS_0, ps_user);
    DrawAuto(dcb, 6);
    Run(dcb);
    const auto expected = [&](uint32_t x, uint32_t y) { return texel(2 * x + 1, y / 4); };
    EXPECT_EQ(CountMismatches(ReadTarget(state.target), state.target.width, expected), 0u);
}

// The vertex shader calls a fetch shader in guest memory that loads the positions through the
// vertex buffer binding; the pixel shader shows the interpolated position as red and green.
TEST_F(DrawSceneTest, VertexBufferThroughAFetchShader) {
    PutPositions(kVertices, {-1, -1, 1, -1, -1, 1, 1, -1, 1, 1, -1, 1});
    SceneState state;
    const uint64_t vs = PlaceProgram(0, ProgramWords("vs_fetch_position"), 0x5EED0021);
    const uint64_t fetch = PlaceProgram(1, ProgramWords("fetch_position"), 0x5EED0022);
    const uint64_t ps = PlaceProgram(2, ProgramWords("ps_param_colour"), 0x5EED0023);
    TestSupport::Pm4Writer dcb;
    WriteSceneState(dcb, state);
    SetVsShader(dcb, VsBlock(vs, 12));
    SetPsShader(dcb, PsBlock(ps, 0, 1));
    std::array<uint32_t, 12> vs_user{};
    vs_user[2] = static_cast<uint32_t>(fetch);
    vs_user[3] = static_cast<uint32_t>(fetch >> 32);
    const std::array<uint32_t, 4> vsharp = PositionSharp(kVertices, 6);
    std::copy(vsharp.begin(), vsharp.end(), vs_user.begin() + 8);
    SetUserData(dcb, Regs::SPI_SHADER_USER_DATA_VS_0, vs_user);
    DrawAuto(dcb, 6);
    Run(dcb);
    // The position at the pixel centre, as an unorm byte (negative values clamp to 0).
    const auto unorm = [](double ndc) {
        return static_cast<uint8_t>(std::lround(std::clamp(ndc, 0.0, 1.0) * 255));
    };
    const auto expected = [&](uint32_t x, uint32_t y) -> Pixel {
        return {unorm((x + 0.5) / 16 - 1), unorm((y + 0.5) / 16 - 1), 0, 255};
    };
    EXPECT_EQ(CountMismatches(ReadTarget(state.target), state.target.width, expected, 1), 0u);
}

} // namespace
} // namespace DrawScenes
