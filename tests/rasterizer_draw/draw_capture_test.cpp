// A frame capture of draws recorded on lavapipe: the capture starts at the first pass into a
// display buffer and ends at the next one, lists the dropped draws with their reasons, and with
// DUSKREND_DIAG_IMAGES on each finished pass's colour targets are dumped under the pass number.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gpu/shim/capture/frame_capture.h"
#include "gpu/shim/capture/frame_capture_testing.h"
#include "tests/rasterizer_draw/draw_scenes.h"

namespace DrawScenes {
namespace {

namespace fs = std::filesystem;

// DUSKREND_DIAG_IMAGES is read once per process: the test runs in a fresh one.
class CaptureSceneTest : public DrawSceneTest {
protected:
    void SetUpOnLavapipe() override {
        root = fs::temp_directory_path() / ("duskrend_draw_capture_" + std::to_string(getpid()));
        fs::remove_all(root);
        fs::create_directories(root);
        setenv("DUSKREND_CAPTURE_TRIGGER", (root / "trigger").c_str(), 1);
        setenv("DUSKREND_CAPTURE_DIR", (root / "captures").c_str(), 1);
        setenv("DUSKREND_DIAG_IMAGES", "1", 1);
        setenv("DUSKREND_DIAG_DIR", (root / "diag").c_str(), 1);
        FrameCapture::ResetForTesting(true);
        DrawSceneTest::SetUpOnLavapipe();
    }
    void TearDownOnLavapipe() override {
        DrawSceneTest::TearDownOnLavapipe();
        FrameCapture::ResetForTesting(true);
        for (const char* name : {"DUSKREND_CAPTURE_TRIGGER", "DUSKREND_CAPTURE_DIR",
                                 "DUSKREND_DIAG_IMAGES", "DUSKREND_DIAG_DIR"}) {
            unsetenv(name);
        }
        fs::remove_all(root);
    }
    static std::vector<std::string> Names(const fs::path& folder) {
        std::vector<std::string> names;
        if (fs::exists(folder)) {
            for (const auto& entry : fs::directory_iterator(folder)) {
                names.push_back(entry.path().filename().string());
            }
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    void CheckTheCapture();

    fs::path root;
};

TEST_F(CaptureSceneTest, CaptureListsTheDroppedDrawsAndDumpsEachFinishedPass) {
    RunInFreshProcess([&] { CheckTheCapture(); });
}

void CaptureSceneTest::CheckTheCapture() {
    SceneState display;
    SceneState other;
    other.target.address = kTargetArea + 256 * 1024;
    FrameCapture::RegisterDisplayBuffer(display.target.address);
    std::ofstream{root / "trigger"}.put('x');
    testing::internal::CaptureStdout();
    FrameCapture::PollTrigger(display.target.address);
    ASSERT_EQ(FrameCapture::CurrentState(), FrameCapture::State::Armed);

    // A triangle with new programs into a target already drawn this frame: they are compiled
    // in the background and the draw is skipped.
    PutPositions(kBufferArea, {-1, -1, 1, -1, -1, 1});
    const uint64_t vs = PlaceProgram(0, ProgramWords("vs_buffer_position"), 0x5EED0051);
    const uint64_t ps = PlaceProgram(1, ProgramWords("ps_user_colour"), 0x5EED0052);
    TestSupport::Pm4Writer dcb;
    BuiltinRectangle(dcb, display, 0, 0, 16, 16); // starts the capture
    WriteSceneState(dcb, display);
    SetVsShader(dcb, VsBlock(vs, 4));
    SetPsShader(dcb, PsBlock(ps, 4, 1));
    SetUserData(dcb, Regs::SPI_SHADER_USER_DATA_VS_0, PositionSharp(kBufferArea, 3));
    DrawAuto(dcb, 3);                           // dropped: its programs compile
    SixtyFourImageDraw(dcb, other);             // a new target: dumps the display pass as p000
    BuiltinRectangle(dcb, other, 0, 0, 8, 8);   // the other pass
    BuiltinRectangle(dcb, display, 8, 8, 8, 8); // ends the frame: the other pass is p001
    const uint64_t frame = Vulkan::Rasterizer::CurrentFrame();
    Run(dcb);
    const std::string out = testing::internal::GetCapturedStdout();
    // The first draw into the display buffer starts a frame; the later one into the same buffer
    // does not, nor does a draw into another target.
    EXPECT_EQ(Vulkan::Rasterizer::CurrentFrame() - frame, 1u);
    EXPECT_EQ(FrameCapture::CurrentState(), FrameCapture::State::Idle) << out;

    const std::vector<std::string> captures = Names(root / "captures");
    ASSERT_EQ(captures.size(), 1u) << out;
    std::ifstream file(root / "captures" / captures[0]);
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_THAT(text.str(), testing::HasSubstr("dropped draws 2"));
    EXPECT_THAT(text.str(),
                testing::HasSubstr("DROPPED vs 000000005eed0051 ps 000000005eed0052 indices 3: "
                                   "stage program compiling or failed"));
    EXPECT_THAT(text.str(),
                testing::HasSubstr("DROPPED vs 000000005eed0031 ps 000000005eed0032 indices 3: "
                                   "resources not bound"));

    const std::vector<std::string> dumps = Names(root / "diag");
    ASSERT_EQ(dumps.size(), 2u) << out;
    EXPECT_THAT(dumps[0], testing::StartsWith(
                              fmt::format("000_p000_{:x}_32x32_", display.target.address)));
    EXPECT_THAT(dumps[1],
                testing::StartsWith(fmt::format("001_p001_{:x}_32x32_", other.target.address)));
}

} // namespace
} // namespace DrawScenes
