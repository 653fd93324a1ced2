// Draws recorded end to end on lavapipe with the validation layer: DCBs built with the GnmDriver
// packet builders run on the command-processor thread into Rasterizer::Draw, the colour target
// read back and compared pixel by pixel with a CPU reference.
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

} // namespace
} // namespace DrawScenes
