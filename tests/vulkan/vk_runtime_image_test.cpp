/*
 * Sends known words through images on the device and compares what comes back, and checks by
 * arithmetic the buffer size computed for a copy region. The texel tests take one path: fill an
 * upload buffer, record work through `runtime`, then call `FinishForHost` before the download
 * buffer is read. The barrier tests look instead at return values, the pending count, the epoch
 * and the layout serial, so there the order of transitions matters: each starts from the state the
 * last one left. The size tests need no device and set the computed size against worked figures
 * and a block-by-block walk.
 */
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <vulkan/vulkan_format_traits.hpp>

#include "tests/vulkan/runtime_fixture.h"
#include "video_core/renderer_vulkan/formats/liverpool_to_vk.h"

namespace {

using RuntimeImageTest = VulkanTest::RuntimeTest;

TEST_F(RuntimeImageTest, TwoMipUploadAndDownloadRoundTrip) {
    const auto regions = MipRegions(16, 8, 2);
    // Mip 0 has 16 * 8 = 128 texels and mip 1 has 8 * 4 = 32, so 160 texels of four bytes make 640
    // bytes.
    const uint64_t bytes = (16 * 8 + 8 * 4) * 4;
    auto upload = MakeBuffer(bytes);
    auto download = MakeBuffer(bytes);
    FillPattern(*upload);
    VideoCore::Image* image = MakeImage(16, 8, 2, 1);
    // Set by hand beforehand, so that the zero expected after the upload is a change and not the
    // starting value.
    image->flags = 0x7;
    const VideoCore::Buffer &up = *upload, &down = *download;

    runtime->UploadImage(image, &up, regions);
    EXPECT_EQ(image->flags, 0u) << "an upload clears the dirty bits";
    // The key is the address of the buffer object and the range is bytes 0 to 639, the last byte
    // included. The upload reads the buffer, so the recorded use is a read.
    EXPECT_EQ(runtime->Tracker().Overlaps({reinterpret_cast<uintptr_t>(&up), 0, bytes - 1},
                                          Vulkan::RangeTracker::Kind::Read),
              true);
    // No transition is asked for between the two copies: moving the image from copy target to copy
    // source is left to the runtime.
    runtime->DownloadImage(image, &down, regions);
    FinishForHost();
    EXPECT_EQ(Words(*download), Words(*upload));
}

// A region list is kept with its command in one record chunk, which holds 2,322 buffer-image
// regions: longer lists are recorded in pieces, both ways.
TEST_F(RuntimeImageTest, RegionListsLongerThanARecordChunkHolds) {
    // 2322 just fills a chunk, 2323 is the first count that needs a second one, and 4096 is one
    // region for each texel of the 64x64 image.
    for (const uint32_t count : {2322u, 2323u, 4096u}) {
        SCOPED_TRACE(count);
        auto upload = MakeBuffer(uint64_t{count} * 4);
        auto download = MakeBuffer(uint64_t{count} * 4);
        FillPattern(*upload);
        VideoCore::Image* image = MakeImage(64, 64, 1, 1);
        const VideoCore::Buffer &up = *upload, &down = *download;
        // One texel each; the download takes texel i into word count - 1 - i.
        std::vector<vk::BufferImageCopy> to_image(count);
        // The order is turned round on the way back so that the two lists differ. With equal
        // lists, a piece put at the wrong offset in both directions would cancel out and go
        // unnoticed.
        std::vector<vk::BufferImageCopy> from_image(count);
        for (uint32_t i = 0; i < count; ++i) {
            // Texels are taken row by row: i = 100 is x = 36, y = 1, and i = 4095 is the last
            // corner, (63, 63).
            const vk::Offset3D texel{static_cast<int32_t>(i % 64), static_cast<int32_t>(i / 64), 0};
            to_image[i] = vk::BufferImageCopy{.bufferOffset = uint64_t{i} * 4,
                           .imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                           .imageOffset = texel,
                           .imageExtent = {1, 1, 1}};
            from_image[i] = to_image[i];
            // With 2323 regions, texel 0 lands in word 2322, at byte 9288, and texel 2322 in word
            // 0.
            from_image[i].bufferOffset = uint64_t{count - 1 - i} * 4;
        }
        runtime->UploadImage(image, &up, to_image);
        runtime->DownloadImage(image, &down, from_image);
        FinishForHost();
        std::vector<uint32_t> want = Words(*upload);
        std::reverse(want.begin(), want.end());
        EXPECT_EQ(Words(*download), want);
    }
}

// Image barriers are kept with their command in one record chunk, which holds 1,354 of them:
// more are recorded in pieces, each layer still reaching its layout.
TEST_F(RuntimeImageTest, BarrierListsLongerThanARecordChunkHolds) {
    // The last count that fits in one chunk and the first that does not.
    for (const uint32_t layers : {1354u, 1355u}) {
        SCOPED_TRACE(layers);
        // Each layer is a single texel, so the whole image is `layers` words and each word checks
        // one layer.
        VideoCore::Image* image = MakeImage(VulkanTest::MakeImageInfo(
            vk::Format::eR8G8B8A8Unorm, AmdGpu::ImageType::Color2DArray, 1, 1, 1, layers));
        // One barrier per layer, all flushed at once.
        for (uint32_t layer = 0; layer < layers; ++layer) {
            // Nothing is flushed inside the loop, so the barriers pile up to one per layer. A
            // false return would mean a layer queued none and the list is shorter than the test
            // needs.
            EXPECT_TRUE(runtime->TransitionImage(image, vk::ImageLayout::eTransferDstOptimal,
                                                 VK_PIPELINE_STAGE_2_COPY_BIT,
                                                 VK_ACCESS_2_TRANSFER_WRITE_BIT,
                                                 VideoCore::SubresourceRange{0, layer, 1, 1}));
        }
        // Flushed before the upload, so that the long list goes out on its own and not together
        // with what the upload may queue.
        runtime->FlushBarriers();
        auto upload = MakeBuffer(uint64_t{layers} * 4);
        auto download = MakeBuffer(uint64_t{layers} * 4);
        FillPattern(*upload);
        const VideoCore::Buffer &up = *upload, &down = *download;
        const auto regions = MipRegions(1, 1, 1, layers);
        runtime->UploadImage(image, &up, regions);
        runtime->DownloadImage(image, &down, regions);
        FinishForHost();
        EXPECT_EQ(Words(*download), Words(*upload));
    }
}

// The barriers stay pending until the end, so the counts add up over the transitions: 1, then 1 +
// 2 = 3, then 3 + 2 = 5.
TEST_F(RuntimeImageTest, TransitionQueuesOnlyWhenTheStateChanges) {
    VideoCore::Image* image = MakeImage(4, 4, 3, 1);
    const uint64_t fragment = VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT;
    const uint64_t read = VK_ACCESS_2_SHADER_READ_BIT;
    EXPECT_TRUE(runtime->TransitionImage(image, vk::ImageLayout::eShaderReadOnlyOptimal, fragment,
                                         read));
    EXPECT_EQ(runtime->PendingImageBarriers(), 1u) << "one barrier covers the whole image";
    EXPECT_FALSE(runtime->TransitionImage(image, vk::ImageLayout::eShaderReadOnlyOptimal, fragment,
                                          read))
        << "the same read state needs no barrier";
    // A partial range splits the state: one barrier per mip of the range.
    EXPECT_TRUE(runtime->TransitionImage(image, vk::ImageLayout::eGeneral, fragment,
                                         VK_ACCESS_2_SHADER_WRITE_BIT,
                                         VideoCore::SubresourceRange{1, 0, 2, 1}));
    EXPECT_EQ(runtime->PendingImageBarriers(), 3u);
    // Back to one state for the whole image: mip 0 already has it.
    EXPECT_TRUE(runtime->TransitionImage(image, vk::ImageLayout::eShaderReadOnlyOptimal, fragment,
                                         read));
    // Mips 1 and 2 go back from the general layout with one barrier each, which takes the count
    // from 3 to 5.
    EXPECT_EQ(runtime->PendingImageBarriers(), 5u);
    // The list of separate states is dropped once the mips agree again; while it is empty, one
    // state stands for the whole image.
    EXPECT_TRUE(image->backing->subresource_states.empty());
    // Read before the flush because the epoch is compared with its own earlier value. The five
    // barriers move it by one, not by five.
    const uint32_t epoch = runtime->Epoch();
    runtime->FlushBarriers();
    EXPECT_EQ(runtime->Epoch(), epoch + 1);
    EXPECT_EQ(runtime->PendingImageBarriers(), 0u);
    // Runs the recorded barriers on the device, so they are executed as well as counted.
    scheduler->Finish();
}

// Texture binding skips a set's transitions while the serial holds: every call that changes an
// image's recorded state moves it, even one that queues no barrier.
TEST_F(RuntimeImageTest, LayoutSerialMovesWithEveryChangeOfState) {
    VideoCore::Image* image = MakeImage(4, 4, 3, 1);
    const uint64_t fragment = VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT;
    const uint64_t read = VK_ACCESS_2_SHADER_READ_BIT;
    const uint64_t write = VK_ACCESS_2_SHADER_WRITE_BIT;
    // One transition and what it must do. `queues` is the expected return value and `moves` tells
    // whether the serial must differ afterwards; they are kept apart because a step can change the
    // recorded state without a barrier.
    struct Step {
        const char* what;
        vk::ImageLayout layout;
        uint64_t access;
        // Empty means the whole image.
        std::optional<VideoCore::SubresourceRange> range;
        bool queues;
        bool moves;
    };
    // The order matters, as each step starts from the state left by the one before. The fifth
    // still queues although the image was last put in the read state, because mips 1 and 2 are in
    // the general layout until then.
    const Step steps[] = {
        {"whole image to read", vk::ImageLayout::eShaderReadOnlyOptimal, read, {}, true, true},
        {"the same again", vk::ImageLayout::eShaderReadOnlyOptimal, read, {}, false, false},
        {"mips 1-2 written", vk::ImageLayout::eGeneral, write, VideoCore::SubresourceRange{1, 0, 2, 1},
         true, true},
        // Mip 0 is in that state already: no barrier, but the image's last state changes.
        {"mip 0 to read", vk::ImageLayout::eShaderReadOnlyOptimal, read,
         VideoCore::SubresourceRange{0, 0, 1, 1}, false, true},
        {"whole image to read again", vk::ImageLayout::eShaderReadOnlyOptimal, read, {}, true,
         true},
        {"and once more", vk::ImageLayout::eShaderReadOnlyOptimal, read, {}, false, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // Taken anew for each step and compared for a difference only, so the size of the move is
        // left open. No flush comes between the steps, which leaves the transition as the one
        // thing that can move it.
        const uint64_t serial = runtime->LayoutSerial();
        EXPECT_EQ(runtime->TransitionImage(image, step.layout, fragment, step.access, step.range),
                  step.queues);
        EXPECT_EQ(runtime->LayoutSerial() != serial, step.moves);
    }
    runtime->FlushBarriers();
    scheduler->Finish();
}

TEST_F(RuntimeImageTest, ClearOfMipTwoLeavesTheOtherMips) {
    const auto regions = MipRegions(16, 16, 3);
    // The mips have 256, 64 and 16 texels, 1344 bytes in all, so mip 2 starts at word 320.
    const uint64_t bytes = (256 + 64 + 16) * 4;
    auto upload = MakeBuffer(bytes);
    auto download = MakeBuffer(bytes);
    FillPattern(*upload);
    VideoCore::Image* image = MakeImage(16, 16, 3, 1);
    const VideoCore::Buffer &up = *upload, &down = *download;

    runtime->UploadImage(image, &up, regions);
    runtime->FlushBarriers();
    vk::ClearValue value;
    // Zero and one are exact in 8-bit unorm. Red is the lowest byte of the word, so red and blue
    // at full with green and alpha at zero read back as 0x00FF00FF.
    value.color.float32 = std::array<float, 4>{1.0f, 0.0f, 1.0f, 0.0f};
    // The range is first mip, first layer, mip count, layer count: mip 2 alone.
    runtime->ClearImage(image, {2, 0, 1, 1}, value);
    // Clearing one mip splits the state into an entry for each of the three mips of the single
    // layer.
    EXPECT_EQ(image->backing->subresource_states.size(), 3u) << "mip 2 keeps a state of its own";
    // Entry 0 is mip 0, which still has the write access of the upload.
    EXPECT_EQ(image->backing->subresource_states[0].access, VK_ACCESS_2_TRANSFER_WRITE_BIT);
    // The upload left the flags at zero, so the clear is what sets this one, and it sets no other.
    EXPECT_EQ(image->flags, VideoCore::Image::kGpuModified);
    // The mips are in separate states here, and one download has to bring them all to the copy
    // source layout.
    runtime->DownloadImage(image, &down, regions);
    FinishForHost();

    const std::vector<uint32_t> sent = Words(*upload), got = Words(*download);
    for (uint64_t word = 0; word < 256 + 64; ++word) {
        ASSERT_EQ(got[word], sent[word]) << "mips 0 and 1 keep their texels, word " << word;
    }
    for (uint64_t word = 256 + 64; word < got.size(); ++word) {
        ASSERT_EQ(got[word], 0x00FF00FFu) << "mip 2 is cleared, word " << word;
    }
}

TEST_F(RuntimeImageTest, FourSampleResolveAndBackingChangesOneFourOne) {
    VideoCore::Image* source = MakeImage(8, 8, 1, 1);
    VideoCore::Image* target = MakeImage(8, 8, 1, 1);
    VideoCore::BackingImage* first = source->backing;
    // With `false` no texels are carried over, so the new backing has no defined contents until
    // the clear below.
    runtime->SetBackingSamples(source, 4, false);
    ASSERT_EQ(source->backings.size(), 2u);
    // `num_samples` is the count asked for, while `create_info.samples` is the count the image was
    // made with. Both are checked because they can differ on a format with less support.
    EXPECT_EQ(source->backing->num_samples, 4u);
    EXPECT_EQ(source->backing->image.create_info.samples, vk::SampleCountFlagBits::e4);

    vk::ClearValue value;
    // Green and alpha at full give 0xFF00FF00. The four samples are equal, so their average is the
    // same value without rounding.
    value.color.float32 = std::array<float, 4>{0.0f, 1.0f, 0.0f, 1.0f};
    runtime->ClearImage(source, {0, 0, 1, 1}, value);
    runtime->ResolveImage(source, target, {0, 0, 1, 1}, {0, 0, 1, 1});
    EXPECT_EQ(target->flags, VideoCore::Image::kGpuModified);
    auto download = MakeBuffer(8 * 8 * 4);
    const VideoCore::Buffer& down = *download;
    // Recorded before the switches below but run by `FinishForHost` at the latest, so the
    // four-sample backing has to stay alive after it stops being the current one.
    runtime->DownloadImage(target, &down, MipRegions(8, 8, 1));

    // Back to one sample: the first backing is reused, nothing new is made.
    runtime->SetBackingSamples(source, 1, false);
    EXPECT_EQ(source->backings.size(), 2u);
    EXPECT_EQ(source->backing, first);
    // Going up again finds the four-sample backing in the list, so repeated switches between the
    // two counts take no further memory.
    runtime->SetBackingSamples(source, 4, false);
    EXPECT_EQ(source->backings.size(), 2u);
    runtime->SetBackingSamples(source, 1, false);
    FinishForHost();
    EXPECT_THAT(Words(*download), testing::Each(0xFF00FF00u));
}

TEST_F(RuntimeImageTest, SingleSampleResolveIsACopy) {
    const auto regions = MipRegions(8, 8, 1);
    auto upload = MakeBuffer(256);
    auto download = MakeBuffer(256);
    FillPattern(*upload);
    VideoCore::Image* source = MakeImage(8, 8, 1, 1);
    VideoCore::Image* target = MakeImage(8, 8, 1, 1);
    const VideoCore::Buffer &up = *upload, &down = *download;
    runtime->UploadImage(source, &up, regions);
    // Vulkan's resolve command requires a multisampled source, so with one sample on both sides
    // the runtime has to use another command.
    runtime->ResolveImage(source, target, {0, 0, 1, 1}, {0, 0, 1, 1});
    runtime->DownloadImage(target, &down, regions);
    FinishForHost();
    EXPECT_EQ(Words(*download), Words(*upload));
}

// One copy region and the bytes it must cover. Row length and image height are in texels, and zero
// means tightly packed to the extent.
struct SizeCase {
    const char* name;
    vk::Format format;
    vk::Extent3D extent;
    uint32_t row_length;
    uint32_t image_height;
    uint32_t layers;
    uint32_t expected;
};

class BufferImageCopySizeTest : public testing::TestWithParam<SizeCase> {};

// The size runs from the start of the region to the end of its last texel block, so padding after
// the last row or slice is not counted.
TEST_P(BufferImageCopySizeTest, CoversTheLastTexelBlock) {
    const SizeCase& c = GetParam();
    // The offset is not part of the size; a result that included it would be 4096 too large.
    const vk::BufferImageCopy region{.bufferOffset = 4096,
                                     .bufferRowLength = c.row_length,
                                     .bufferImageHeight = c.image_height,
                                     .imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0,
                                                          c.layers},
                                     .imageExtent = c.extent};
    EXPECT_EQ(Vulkan::BufferImageCopySize(region, c.format), c.expected);
}

// With a row length of 128, 63 full rows and 64 texels give (63 * 128 + 64) * 4 = 32512. BC1
// rounds 10x10 up to 3x3 blocks of 8 bytes, 72. With slices 8 rows tall, the last row of the
// second layer is row 11, so 11 * 4 + 4 = 48 texels, 192 bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, BufferImageCopySizeTest,
    testing::Values(
        SizeCase{"Rgba8Packed", vk::Format::eR8G8B8A8Unorm, {64, 64, 1}, 0, 0, 1, 16384},
        SizeCase{"Rgba8RowLength128", vk::Format::eR8G8B8A8Unorm, {64, 64, 1}, 128, 0, 1, 32512},
        SizeCase{"Bc1TenByTen", vk::Format::eBc1RgbaUnormBlock, {10, 10, 1}, 0, 0, 1, 72},
        SizeCase{"Rgba8TwoLayersTallerSlices", vk::Format::eR8G8B8A8Unorm, {4, 4, 1}, 0, 8, 2,
                 4 * (4 + 4 * (3 + 8))},
        SizeCase{"Rgba8DepthThree", vk::Format::eR8G8B8A8Unorm, {2, 2, 3}, 0, 0, 1, 48},
        SizeCase{"NoTraits", vk::Format::eUndefined, {64, 64, 1}, 0, 0, 1, 0}),
    [](const testing::TestParamInfo<SizeCase>& param_info) { return param_info.param.name; });

// The closed form against walking every texel block of the region under the
// buffer addressing rules, with the block traits Vulkan-Hpp gives each format.
uint64_t WalkedSize(const vk::BufferImageCopy& region, vk::Format format) {
    const uint64_t block = vk::blockSize(format);
    const auto extent = vk::blockExtent(format);
    const uint32_t bw = extent[0], bh = extent[1];
    const uint32_t row = region.bufferRowLength ? region.bufferRowLength : region.imageExtent.width;
    const uint32_t rows =
        region.bufferImageHeight ? region.bufferImageHeight : region.imageExtent.height;
    // Rounded up, since a partly covered block takes its full space: 10 texels in blocks of 4 are
    // 3 blocks.
    const uint64_t row_blocks = (row + bw - 1) / bw, slice_rows = (rows + bh - 1) / bh;
    uint64_t end = 0;
    // Array layers and depth slices follow each other in the buffer in the same way. Vulkan allows
    // only one of the two to exceed 1, so the product is whichever is in use.
    const uint32_t slices = region.imageSubresource.layerCount * region.imageExtent.depth;
    for (uint32_t z = 0; z < slices; ++z) {
        for (uint32_t y = 0; y < region.imageExtent.height; y += bh) {
            for (uint32_t x = 0; x < region.imageExtent.width; x += bw) {
                // For 13x7 texels in 3 layers with row length 32 and image height 12, a format of
                // 1x1 blocks ends at index (2 * 12 + 6) * 32 + 12 = 972; at 4 bytes each the size
                // is 973 * 4 = 3892.
                const uint64_t index = (z * slice_rows + y / bh) * row_blocks + x / bw;
                end = std::max(end, (index + 1) * block);
            }
        }
    }
    return end;
}

TEST(BufferImageCopySizeTraits, EveryTableFormatMatchesAWalkOfItsBlocks) {
    std::vector<vk::Format> formats;
    for (const auto& row : Vulkan::LiverpoolToVK::SurfaceFormatTable()) {
        formats.push_back(row.vk_format);
    }
    for (const auto& row : Vulkan::LiverpoolToVK::DepthFormatTable()) {
        formats.push_back(row.vk_format);
    }
    // With empty tables the loops below would check nothing and still pass.
    ASSERT_FALSE(formats.empty());
    struct Shape {
        vk::Extent3D extent;
        uint32_t row_length, image_height, layers;
    };
    // Whole blocks, partial blocks at the edge, padded rows and slices with layers, depth slices,
    // and an image smaller than a compressed block. The padded lengths 32 and 12 are multiples of
    // 4 because Vulkan wants them to be multiples of the block extent.
    const Shape shapes[] = {{{64, 64, 1}, 0, 0, 1}, {{10, 10, 1}, 0, 0, 1},
                            {{13, 7, 1}, 32, 12, 3}, {{5, 9, 2}, 0, 0, 1},
                            {{1, 1, 1}, 0, 0, 1}};
    for (const vk::Format format : formats) {
        if (format == vk::Format::eUndefined) {
            continue;
        }
        // A block size of zero would make the walk return 0, which is also the answer for a format
        // without traits, so the two could agree without measuring anything.
        ASSERT_NE(vk::blockSize(format), 0) << vk::to_string(format);
        for (const Shape& shape : shapes) {
            // The colour aspect serves for depth formats too, as the region is measured here and
            // not recorded.
            const vk::BufferImageCopy region{
                .bufferRowLength = shape.row_length,
                .bufferImageHeight = shape.image_height,
                .imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, shape.layers},
                .imageExtent = shape.extent};
            EXPECT_EQ(Vulkan::BufferImageCopySize(region, format), WalkedSize(region, format))
                << vk::to_string(format) << " " << shape.extent.width << "x"
                << shape.extent.height;
        }
    }
}

} // namespace
