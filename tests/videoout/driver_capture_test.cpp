// The driver's side of the frame capture: registered buffers become display buffers, and a flip
// arms a capture when the trigger entry exists.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/libraries/videoout/driver.h"
#include "gpu/shim/capture/frame_capture.h"
#include "gpu/shim/capture/frame_capture_testing.h"
#include "tests/videoout/recording_presenter.h"

namespace {

using namespace Libraries::VideoOut;

// Creates a trigger file, names it in the environment, registers two buffers with a driver that
// gets no vblank sources, then flips one and steps the vblank by hand. The capture state and the
// environment variable outlive the driver, so both are reset at the end.
TEST(VideoOutDriverCapture, RegistrationAndFlipReachTheCapture) {
    namespace fs = std::filesystem;
    // The process id keeps test processes running side by side from sharing a trigger.
    const fs::path trigger =
        fs::temp_directory_path() / ("duskrend_vo_trigger_" + std::to_string(getpid()));
    FrameCapture::ResetForTesting(true);
    setenv("DUSKREND_CAPTURE_TRIGGER", trigger.c_str(), 1);
    // The temporary stream closes at the end of this statement, so the file exists before the
    // flip.
    std::ofstream{trigger}.put('x');

    VideoOutTest::RecordingPresenter presenter;
    VideoOutDriver driver(1920, 1080, presenter, nullptr);
    ASSERT_EQ(driver.Open(nullptr), 1);
    VideoOutPort* port = driver.GetPort(1);
    // The buffers start 0x400000 bytes apart, far more than the 64 * 36 * 4 = 9216 bytes of one
    // picture; 0x200800000, one step further, stays unregistered.
    const uint64_t addresses[2] = {0x200000000, 0x200400000};
    const BufferAttribute attribute{.pixel_format = kPixelFormatA8B8G8R8Srgb,
                                    .tiling_mode = kTilingModeLinear,
                                    .width = 64,
                                    .height = 36,
                                    .pitch_in_pixel = 64};
    testing::internal::CaptureStdout();
    ASSERT_EQ(driver.RegisterBuffers(port, 0, addresses, 2, &attribute), 0);
    EXPECT_TRUE(FrameCapture::IsDisplayBuffer(0x200000000));
    EXPECT_TRUE(FrameCapture::IsDisplayBuffer(0x200400000));
    EXPECT_FALSE(FrameCapture::IsDisplayBuffer(0x200800000));

    ASSERT_TRUE(driver.SubmitFlip(port, 1, 0, false));
    // An ordinary flip is prepared on the command queue, so the vblank must wait for it.
    ASSERT_TRUE(driver.WaitQueuedRequests(1, std::chrono::seconds(5)));
    driver.VblankStep(false);
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(FrameCapture::CurrentState(), FrameCapture::State::Armed);
    EXPECT_NE(output.find("Frame capture: armed\n"), std::string::npos) << output;
    EXPECT_FALSE(fs::exists(trigger));

    FrameCapture::ResetForTesting(true);
    unsetenv("DUSKREND_CAPTURE_TRIGGER");
    // Removing a file that is already gone is no error.
    fs::remove(trigger);
}

} // namespace
