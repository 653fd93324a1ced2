// The whole start on lavapipe under the Xvfb display, in a child process of its own (the window
// thread and the presenter live until the process ends): it returns with the window, the
// presenter and VideoOut registered, and GnmDriver reaches VideoOut through the flip port.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/libraries/gnmdriver/videoout_flip_port.h"
#include "core/libraries/videoout/video_out.h"
#include "gpu/shim/duskrend_gpu_window.h"
#include "gpu/shim/gpu_bridge.h"
#include "runtime/memory/guest_address_space.h"
#include "tests/support/temp_file.h"
#include "tests/vulkan/harness/vulkan_harness.h"
#include "tests/window/xvfb_environment.h"
#include "video_core/renderer_vulkan/device/runtime_settings_bridge.h"

namespace {

// What the child finds wrong after the start, one line each; empty when all holds.
std::string StartProblems(const std::string& settings_path) {
    setenv("DUSKREND_CONFIG", settings_path.c_str(), 1);
    setenv("DUSKREND_VK_VALIDATION", "1", 1);
    setenv("DUSKREND_GPU_USER_DIR", "/kept/user", 1);
    duskrend_gpu_start_params params{};
    std::snprintf(params.title, sizeof(params.title), "Duskrend");
    std::snprintf(params.title_id, sizeof(params.title_id), "CUSA00001");
    params.user_dir = "given-user";
    params.window_width = 320;
    params.window_height = 180;
    params.splash_path = "/nonexistent/sce_sys/pic1.png";
    // The runtime core's mask as the toggle file left it before the start: disk shaders off.
    constexpr uint64_t kDiskShadersOff = 1ull << 60;
    set_disabled_optimizations(kDiskShadersOff);
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    const int started = duskrend_gpu_start(&params);
    const std::string out = testing::internal::GetCapturedStdout();

    std::string problems;
    auto expect = [&problems](bool holds, const char* what) {
        if (!holds) {
            problems += std::string(what) + "\n";
        }
    };
    expect(started == 0, "the start did not return 0");
    expect(gpu_disabled_optimizations_mask() == kDiskShadersOff,
           "the GPU side did not get the runtime core's mask at the start");
    constexpr uint64_t kExactReadbacksOff = 1ull << 59;
    set_disabled_optimizations(kExactReadbacksOff | 1);
    expect(gpu_disabled_optimizations_mask() == (kExactReadbacksOff | 1),
           "a changed mask did not reach the GPU side");
    set_disabled_optimizations(0);
    expect(std::string(std::getenv("DUSKREND_GPU_USER_DIR")) == "/kept/user",
           "DUSKREND_GPU_USER_DIR was replaced");
    expect(out.find("Splash") == std::string::npos, "a missing splash said something");
    expect(duskrend_gpu_window() != nullptr, "no window was published");
    expect(Libraries::VideoOut::Driver() != nullptr, "VideoOut has no driver");
    uint64_t labels = 0;
    expect(Libraries::GnmDriver::VideoOutGetBufferLabelAddress(1, &labels) == 16,
           "GnmDriver's label query did not reach VideoOut");
    uintptr_t direct = 0;
    Libraries::VideoOut::sceVideoOutGetBufferLabelAddress(1, &direct);
    expect(labels == direct && labels != 0, "the flip port answered another label array");
    expect(Libraries::GnmDriver::VideoOutSubmitEopFlip(2, 0, 1, 0) ==
               static_cast<int32_t>(0x8029000B),
           "an end-of-pipe flip on handle 2 was not refused by VideoOut");
    expect(Libraries::GnmDriver::VideoOutSubmitEopFlip(1, 16, 1, 0) ==
               static_cast<int32_t>(0x8029000A),
           "an end-of-pipe flip of index 16 was not refused at submission");
    expect(Libraries::VideoOut::GetFlipCounter() == 0, "flips counted before any flip");

    // A blank flip reaches the screen at a vblank and the bridge's counter sees it.
    using namespace Libraries::VideoOut;
    expect(sceVideoOutOpen(255, 0, 0, nullptr) == 1, "the port did not open");
    expect(sceVideoOutSubmitFlip(1, -1, 1, 5) == 0, "the blank flip was refused");
    for (int vblanks = 0; vblanks < 600 && GetFlipCounter() == 0; ++vblanks) {
        sceVideoOutWaitVblank(1);
    }
    expect(GetFlipCounter() == 1, "the flip counter did not count the flip");
    return problems;
}

class GpuStartTest : public VulkanTest::LavapipeTest {
protected:
    void SetUpOnLavapipe() override { ASSERT_TRUE(WindowTest::XvfbReady()); }
};

TEST_F(GpuStartTest, ReturnsWithTheWindowThePresenterAndVideoOutRegistered) {
    const TempFile settings({}, ".ini");
    EXPECT_EXIT(
        {
            const std::string problems = StartProblems(settings.path());
            std::fprintf(stderr, "%s", problems.empty() ? "start: all held\n" : problems.c_str());
            std::fflush(stderr);
            std::_Exit(problems.empty() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "start: all held");
}

} // namespace
