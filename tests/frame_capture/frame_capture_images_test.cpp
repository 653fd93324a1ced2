// The rasterizer's image descriptions reach the capture as address, format and size.
#include <gtest/gtest.h>

#include "gpu/shim/capture/frame_capture.h"
#include "gpu/shim/capture/frame_capture_testing.h"
#include "video_core/texture_cache/image_info.h"

namespace {

// Hands one colour and one depth ImageInfo to the capture calls and reads them back from the
// single recorded pass, once as target text and once as a texture record. The state is set to
// Armed directly, in place of a trigger and a flip. The pass then starts the recording because its
// only colour slot is a registered display buffer.
TEST(FrameCaptureImageInfo, PassesAndTexturesCopyTheFourFields) {
    FrameCapture::ResetForTesting(true);
    VideoCore::ImageInfo display;
    display.guest_address = 0x7000000;
    display.pixel_format = vk::Format::eB8G8R8A8Srgb;
    display.width = 1280;
    display.height = 720;
    VideoCore::ImageInfo depth = display;
    depth.guest_address = 0x8000000;
    depth.pixel_format = vk::Format::eD32Sfloat;
    FrameCapture::RegisterDisplayBuffer(display.guest_address);
    FrameCapture::Detail::state = FrameCapture::State::Armed;
    const VideoCore::ImageInfo* slots[] = {&display};
    // Recorded before any pass is open: the texture stays pending until the draw below moves it
    // into the pass.
    FrameCapture::RecordTexture(depth, true, 0, 0);
    FrameCapture::BeginPass(slots, 1, &depth, "state samples 1", nullptr, nullptr);
    FrameCapture::RecordDraw(1, 2, 3, 1, "");
    ASSERT_EQ(FrameCapture::PassesForTesting().size(), 1u);
    const FrameCapture::Pass& pass = FrameCapture::PassesForTesting()[0];
    EXPECT_EQ(FrameCapture::DescribeTarget(pass.color_targets[0]),
              "0x7000000 B8G8R8A8Srgb 1280x720");
    EXPECT_EQ(FrameCapture::DescribeTarget(pass.depth_target), "0x8000000 D32Sfloat 1280x720");
    ASSERT_EQ(pass.textures.size(), 1u);
    EXPECT_EQ(pass.textures[0].address, 0x8000000u);
    EXPECT_TRUE(pass.textures[0].written);
    FrameCapture::ResetForTesting(true);
}

} // namespace
