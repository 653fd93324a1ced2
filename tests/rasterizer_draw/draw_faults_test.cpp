// Draws the recording refuses on lavapipe: one whose images do not fit the draw's list of 64 is
// dropped with one error line before any pass begins.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/rasterizer_draw/draw_scenes.h"
#include "tests/support/gpu_log_capture.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_draw_entry.h"

namespace DrawScenes {
namespace {

// 64 textures through a T# table plus the colour target: 65 image ids.
TEST_F(DrawSceneTest, DrawBindingMoreThanSixtyFourImagesIsDroppedWithOneLine) {
    SceneState state;
    PatternTarget(state.target);
    TestSupport::Pm4Writer dcb;
    SixtyFourImageDraw(dcb, state);

    std::vector<TestSupport::GpuLogLine> lines;
    {
        TestSupport::GpuLogCapture capture("Render:error Render.Vulkan:error");
        Run(dcb);
        lines = TestSupport::GpuLogCapture::Take();
    }
    const auto dropped = std::count_if(lines.begin(), lines.end(), [](const auto& line) {
        return line.message.find("more than 64 images") != std::string::npos;
    });
    EXPECT_EQ(dropped, 1) << lines.size() << " lines";
    EXPECT_EQ(lines.size(), 1u);
    const Vulkan::DrawEntryState& entry = rasterizer->GetDrawEntryState();
    EXPECT_EQ(entry.recorded, 1u);
    EXPECT_EQ(entry.dropped, 1u);
    // No pass began: the target's image was never even filled from guest memory, which keeps
    // its pattern.
    std::vector<Pixel> memory(uint64_t{state.target.width} * state.target.height);
    std::memcpy(memory.data(), Guest(state.target.address), state.target.Bytes());
    const auto pattern = [](uint32_t x, uint32_t y) { return PatternTexel(x, y); };
    EXPECT_EQ(CountMismatches(memory, state.target.width, pattern), 0u);
}

} // namespace
} // namespace DrawScenes
