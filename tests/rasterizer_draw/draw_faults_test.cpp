// Draws the recording refuses on lavapipe: one whose images do not fit the draw's list of 64 is
// dropped with one error line before any pass begins.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/rasterizer_draw/draw_scenes.h"
#include "tests/support/gpu_log_capture.h"
#include "video_core/renderer_vulkan/vk_rasterizer_draw_entry.h"

namespace DrawScenes {
namespace {

// 64 textures through a T# table plus the colour target: 65 image ids.
TEST_F(DrawSceneTest, DrawBindingMoreThanSixtyFourImagesIsDroppedWithOneLine) {
    constexpr uint64_t kTable = kBufferArea + 0x4000;
    for (uint32_t k = 0; k < 64; ++k) {
        const uint64_t texture = kTextureArea + uint64_t{k} * 256;
        std::memset(Guest(texture), 0x40, 256);
        const std::array<uint32_t, 8> tsharp = TextureSharp(texture, 8, 8);
        std::memcpy(Guest(kTable + uint64_t{k} * 32), tsharp.data(), 32);
    }
    SceneState state;
    PatternTarget(state.target);
    const uint64_t vs = PlaceProgram(0, ProgramWords("vs_buffer_position"), 0x5EED0031);
    const uint64_t ps = PlaceProgram(1, ProgramWords("ps_64_images"), 0x5EED0032);
    PutPositions(kBufferArea, {-1, -1, 3, -1, -1, 3});
    TestSupport::Pm4Writer dcb;
    WriteSceneState(dcb, state);
    SetVsShader(dcb, VsBlock(vs, 4));
    SetPsShader(dcb, PsBlock(ps, 2, 0));
    SetUserData(dcb, Regs::SPI_SHADER_USER_DATA_VS_0, PositionSharp(kBufferArea, 3));
    const std::array<uint32_t, 2> table{static_cast<uint32_t>(kTable),
                                        static_cast<uint32_t>(kTable >> 32)};
    SetUserData(dcb, Regs::SPI_SHADER_USER_DATA_PS_0, table);
    DrawAuto(dcb, 3);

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
