// DUSKREND_CAPTURE_PNG at every flip: each kind of display buffer that cannot be written (tiled,
// not mapped, an unknown pixel format) is said once, however many flips come, and one kind does
// not silence another.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/libraries/videoout/buffer.h"
#include "core/libraries/videoout/presented_frame_png.h"
#include "tests/common/temp_folder.h"
#include "tests/runtime_memory/guest_memory_fixture.h"

namespace {

using namespace Libraries::VideoOut;

class PresentedFramePng : public GuestRangeTest {};

TEST_F(PresentedFramePng, EachKindOfFailureIsSaidOnce) {
    TempFolder folder;
    const std::filesystem::path png = folder.path() / "frame.png";
    // Read once per process, at the first flip.
    setenv("DUSKREND_CAPTURE_PNG", png.c_str(), 1);
    const uint64_t mapped = map_fixed(base_, 2 * kMiB, 0);
    const uint64_t unmapped = base_ + 64 * kMiB;
    const BufferAttribute linear{.pixel_format = kPixelFormatA8B8G8R8Srgb,
                                 .tiling_mode = kTilingModeLinear,
                                 .width = 8,
                                 .height = 8,
                                 .pitch_in_pixel = 8};
    BufferAttribute tiled = linear;
    tiled.tiling_mode = 0;
    BufferAttribute unknown_format = linear;
    unknown_format.pixel_format = 0x12345678;

    testing::internal::CaptureStderr();
    for (int flip = 0; flip < 4; ++flip) {
        WritePresentedFramePng(tiled, mapped);
        WritePresentedFramePng(linear, unmapped);
        WritePresentedFramePng(linear, unmapped + 2 * kMiB);
        WritePresentedFramePng(linear, mapped + 2 * kMiB - 64); // runs past the mapping
        WritePresentedFramePng(unknown_format, mapped);
    }
    char at[64];
    std::snprintf(at, sizeof(at), "%#llx", static_cast<unsigned long long>(unmapped));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Frame capture: display buffers in the tiled layout are not written as PNG files\n"
              "Frame capture: display buffer at " + std::string(at) + " is not mapped\n"
              "Frame capture: this display buffer's pixel format is not written as a PNG file\n");

    // A good buffer after all that is still written.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    WritePresentedFramePng(linear, mapped);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Frame capture: each presented frame is written to " + png.string() + "\n");
    EXPECT_TRUE(std::filesystem::exists(png));
}

} // namespace
