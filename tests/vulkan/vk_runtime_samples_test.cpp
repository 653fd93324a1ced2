// Sample-count conversions and depth copies of the runtime on lavapipe with
// synchronisation validation: texels are read back and compared, every sample
// of a multisampled result through an averaging resolve (equal samples average
// to themselves, a wrong one shows).
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <vulkan/vulkan_format_traits.hpp>

#include "tests/vulkan/runtime_fixture.h"
#include "video_core/texture_cache/blit_helper.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Adds whole-mip transfers in plain bytes to the runtime fixture, and owns the buffers and views
// that recorded commands refer to. They are released at teardown, not at the end of the helper
// that made them.
class RuntimeSamplesTest : public VulkanTest::RuntimeTest {
protected:
    // The order matters: the device must be done with the views and buffers before they are
    // destroyed, and they must be gone before the base class takes down what they were made from.
    void TearDownOnLavapipe() override {
        scheduler->Finish();
        for (const vk::ImageView view : views) {
            // Views are plain handles with no owner, so they are destroyed by hand; the buffers go
            // with their pointers.
            instance->GetDevice().destroyImageView(view);
        }
        buffers.clear();
        RuntimeTest::TearDownOnLavapipe();
    }

    // Hides the base class functions of the same name, hence the qualified call inside. The array
    // type is chosen for several layers with one sample; a multisampled image stays `Color2D`
    // whatever its layer count.
    VideoCore::Image* MakeImage(vk::Format format, uint32_t width, uint32_t height,
                                uint32_t samples, uint32_t layers = 1, uint32_t mips = 1,
                                uint32_t guest_samples = 0) {
        return RuntimeTest::MakeImage(VulkanTest::MakeImageInfo(
            format, layers > 1 && samples == 1 ? AmdGpu::ImageType::Color2DArray
                                               : AmdGpu::ImageType::Color2D,
            width, height, 1, layers, mips, samples, guest_samples));
    }
    // Row length and image height stay zero, so the buffer is tightly packed, which is the layout
    // `Mip0Bytes` counts. A depth image has to be copied through its depth aspect.
    static vk::BufferImageCopy WholeMip0(const VideoCore::Image* image) {
        const vk::ImageAspectFlags aspect = image->info.IsDepth()
                                                ? vk::ImageAspectFlagBits::eDepth
                                                : vk::ImageAspectFlagBits::eColor;
        return {.imageSubresource = {aspect, 0, 0, image->info.layers},
                .imageExtent = {image->info.width, image->info.height, 1}};
    }
    // Counts one sample per texel, which is what a buffer copy moves. Two layers of 8x8 at four
    // bytes are 512 bytes. The first factor is widened so that the product is made in 64 bits.
    static uint64_t Mip0Bytes(const VideoCore::Image* image) {
        return uint64_t{image->info.width} * image->info.height * image->info.layers *
               vk::blockSize(image->info.pixel_format);
    }
    // Kept until the test ends: recorded copies refer to it.
    VideoCore::Buffer& KeptBuffer(uint64_t size) {
        // The vector holds pointers, so the returned reference stays good when later calls make
        // the vector grow.
        buffers.push_back(MakeBuffer(size));
        return *buffers.back();
    }
    // The buffer must match mip 0 exactly. On a mismatch the assertion records a failure and
    // leaves this helper, but the calling test goes on.
    void Upload(VideoCore::Image* image, const Bytes& bytes) {
        ASSERT_EQ(bytes.size(), Mip0Bytes(image));
        VideoCore::Buffer& buffer = KeptBuffer(bytes.size());
        std::memcpy(buffer.MappedData().data(), bytes.data(), bytes.size());
        // Makes the bytes written by the host visible to the device even where the memory is not
        // coherent, so it has to follow the copy into the mapping.
        buffer.Flush(0, VK_WHOLE_SIZE);
        const vk::BufferImageCopy region = WholeMip0(image);
        // `region` is gone when this helper returns, which may be before the command runs, so the
        // runtime must keep its own copy of the list.
        runtime->UploadImage(image, &buffer, {&region, 1});
    }
    // Waits for the device, so it also runs whatever the test recorded earlier. Checks on pending
    // barriers or the epoch belong before it.
    Bytes Download(VideoCore::Image* image) {
        VideoCore::Buffer& buffer = KeptBuffer(Mip0Bytes(image));
        const vk::BufferImageCopy region = WholeMip0(image);
        runtime->DownloadImage(image, &buffer, {&region, 1});
        FinishForHost();
        // Has to come after the wait and before the read: on memory that is not coherent the host
        // could otherwise see old bytes.
        buffer.Invalidate(0, VK_WHOLE_SIZE);
        const std::span<const uint8_t> mapped = buffer.MappedData();
        return Bytes(mapped.begin(), mapped.end());
    }
    // Covers mip 0 of layer 0 only. The view is kept in `views` and destroyed at teardown, so
    // callers must not destroy it.
    vk::ImageView MakeView(VideoCore::Image* image, vk::ImageAspectFlags aspect) {
        const auto [result, view] = instance->GetDevice().createImageView(
            {.image = image->Handle(),
             .viewType = vk::ImageViewType::e2D,
             .format = image->info.pixel_format,
             .subresourceRange = {aspect, 0, 1, 0, 1}});
        EXPECT_EQ(result, vk::Result::eSuccess);
        views.push_back(view);
        return view;
    }
    // The average of every sample of a multisampled depth image, read back.
    Bytes AverageOfDepthSamples(VideoCore::Image* ms_depth) {
        // A resolve needs a single-sampled target of the same format, at least as large as the
        // area rendered.
        VideoCore::Image* single =
            MakeImage(ms_depth->info.pixel_format, ms_depth->info.width, ms_depth->info.height, 1);
        // Resolves read and write in the colour-output stage, depth ones too.
        const uint64_t fragment_tests = VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT |
                                        VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT;
        const uint64_t color_output = VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
        // The attachment load and store belong to the fragment test stages and the resolve's read
        // to colour output, so the source is made ready for both.
        runtime->TransitionImage(ms_depth, vk::ImageLayout::eDepthStencilAttachmentOptimal,
                                 fragment_tests | color_output,
                                 VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT |
                                     VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT |
                                     VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT);
        // The target is touched by the resolve alone, so colour output with write access is
        // enough.
        runtime->TransitionImage(single, vk::ImageLayout::eDepthStencilAttachmentOptimal,
                                 color_output, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
        // The barriers have to be recorded before the pass begins, as the layouts named in the
        // attachment must already hold by then.
        runtime->FlushBarriers();
        const vk::ImageView ms_view = MakeView(ms_depth, vk::ImageAspectFlagBits::eDepth);
        const vk::ImageView single_view = MakeView(single, vk::ImageAspectFlagBits::eDepth);
        const vk::Extent2D extent{ms_depth->info.width, ms_depth->info.height};
        // Captured by value, so the recorded command does not point into this function's frame.
        scheduler->Record([ms_view, single_view, extent](vk::CommandBuffer cmd) {
            // Nothing is drawn. The pass loads the depth samples, and ending it writes their
            // average to the resolve view. Loading is essential, since any other load operation
            // would lose the samples under test.
            const vk::RenderingAttachmentInfo depth{
                .imageView = ms_view,
                .imageLayout = vk::ImageLayout::eDepthStencilAttachmentOptimal,
                .resolveMode = vk::ResolveModeFlagBits::eAverage,
                .resolveImageView = single_view,
                .resolveImageLayout = vk::ImageLayout::eDepthStencilAttachmentOptimal,
                .loadOp = vk::AttachmentLoadOp::eLoad,
                .storeOp = vk::AttachmentStoreOp::eStore,
            };
            cmd.beginRendering({.renderArea = {{0, 0}, extent},
                                .layerCount = 1,
                                .pDepthAttachment = &depth});
            cmd.endRendering();
        });
        return Download(single);
    }

    std::vector<std::unique_ptr<VideoCore::Buffer>> buffers;
    std::vector<vk::ImageView> views;
};

// Gives the same bytes for the same size and seed, so a test can compare against them later. Each
// byte is bits 11 to 18 of the sum: with seed 1, byte 0 is 0x00 and byte 1 is 0xEF. As floats
// these bytes could be out of range or not numbers at all, so float and depth texels come from
// `DepthTexels`.
Bytes Pattern(size_t size, uint32_t seed) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>((i * 2654435761u + seed) >> 11);
    }
    return bytes;
}

// Depth-safe float texels (inside [0, 1], exact in 16 and 32 bits).
Bytes DepthTexels(size_t count, uint32_t seed) {
    Bytes bytes(count * 4);
    for (size_t i = 0; i < count; ++i) {
        // The steps are 0/256 to 256/256, both ends included. With seed 1 the first texels are
        // 1/256, 8/256 and 15/256; 257 is prime, so a value comes back only after 257 texels.
        const float value = static_cast<float>((i * 7 + seed) % 257) / 256.0f;
        std::memcpy(&bytes[i * 4], &value, 4);
    }
    return bytes;
}

// Depth with `copy` set is among the cases on purpose: a real switch of that kind stops the
// program, so the test for an equal count has to come first.
TEST_F(RuntimeSamplesTest, SwitchToTheCurrentCountDoesNothing) {
    struct Case {
        vk::Format format;
        bool copy;
    };
    for (const Case c :
         {Case{vk::Format::eR8G8B8A8Unorm, false}, Case{vk::Format::eR8G8B8A8Unorm, true},
          Case{vk::Format::eD32Sfloat, false}, Case{vk::Format::eD32Sfloat, true}}) {
        VideoCore::Image* image = MakeImage(c.format, 4, 4, 1);
        VideoCore::BackingImage* first = image->backing;
        const uint32_t epoch = runtime->Epoch();
        runtime->SetBackingSamples(image, 1, c.copy);
        EXPECT_EQ(image->backing, first) << vk::to_string(c.format) << " copy " << c.copy;
        EXPECT_EQ(image->backings.size(), 1u);
        EXPECT_EQ(runtime->Epoch(), epoch) << "nothing recorded";
        EXPECT_EQ(runtime->PendingImageBarriers(), 0u);
    }
    // Checked once after the four cases: none of them made the blit helper build a pipeline.
    EXPECT_EQ(runtime->Blit().PipelineCount(), 0u);
}

// Takes texels from one sample to four and back, and checks both the contents and the state in
// which each backing is left.
TEST_F(RuntimeSamplesTest, ConvertingSwitchesOneFourOneKeepEverySample) {
    VideoCore::Image* image = MakeImage(vk::Format::eR8G8B8A8Unorm, 8, 8, 1);
    VideoCore::BackingImage* single = image->backing;
    const Bytes first = Pattern(8 * 8 * 4, 1);
    Upload(image, first);

    const uint32_t epoch = runtime->Epoch();
    runtime->SetBackingSamples(image, 4, true);
    ASSERT_EQ(image->backings.size(), 2u);
    VideoCore::BackingImage* multi = image->backing;
    EXPECT_EQ(multi->num_samples, 4u);
    EXPECT_EQ(runtime->Epoch(), epoch + 1) << "one barrier before the draw";
    EXPECT_EQ(runtime->PendingImageBarriers(), 0u);
    // The blit draws into the new backing and samples the old one, and each is left in the layout
    // of that use. Later transitions start from these recorded states, so they have to match what
    // the draw really left.
    EXPECT_EQ(multi->last_state.layout, vk::ImageLayout::eColorAttachmentOptimal);
    EXPECT_EQ(multi->last_state.stage, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT);
    EXPECT_EQ(single->last_state.layout, vk::ImageLayout::eShaderReadOnlyOptimal);
    EXPECT_FALSE(scheduler->IsRendering()) << "the blit's pass is closed";

    // A resolve averages the four samples: each must hold the texel.
    VideoCore::Image* resolved = MakeImage(vk::Format::eR8G8B8A8Unorm, 8, 8, 1);
    runtime->ResolveImage(image, resolved, {0, 0, 1, 1}, {0, 0, 1, 1});
    EXPECT_EQ(Download(resolved), first);

    // Other texels in the single-sample backing; the way back must bring the
    // multisampled ones, not keep these.
    Upload(image, Pattern(8 * 8 * 4, 2));
    // No switch was asked for: the upload itself went to the single-sample backing, as Vulkan
    // copies from buffers only into single-sampled images.
    EXPECT_EQ(image->backing, single);
    // Without a copy, so that the four-sample backing keeps what the first conversion wrote.
    runtime->SetBackingSamples(image, 4, false);
    EXPECT_EQ(image->backing, multi);
    runtime->SetBackingSamples(image, 1, true);
    EXPECT_EQ(image->backing, single);
    EXPECT_EQ(image->backings.size(), 2u) << "both backings reused";
    // One for the draw from one sample to four, one for the draw from four back to one.
    EXPECT_EQ(runtime->Blit().PipelineCount(), 2u)
        << "one pipeline per destination sample count and source kind";
    EXPECT_EQ(Download(image), first);
}

// A format the device multisamples in no count: the 4-sample backing is made with one sample,
// and the way back copies from it as the single-sampled image it is.
TEST_F(RuntimeSamplesTest, SwitchesBackFromABackingTheDeviceGaveOneSample) {
    VideoCore::Image* image = MakeImage(vk::Format::eR8G8B8A8Unorm, 8, 8, 1);
    // Has to be set before the switch, because the sample count is settled when the new backing is
    // made.
    image->supported_samples = vk::SampleCountFlagBits::e1;
    VideoCore::BackingImage* single = image->backing;
    const Bytes texels = Pattern(8 * 8 * 4, 5);
    Upload(image, texels);
    runtime->SetBackingSamples(image, 4, true);
    // A second backing is made even though both end up with one sample; the switch goes by the
    // count asked for.
    ASSERT_NE(image->backing, single);
    EXPECT_EQ(image->backing->num_samples, 4u);
    // What reads this backing must go by this count and not by `num_samples`, since a
    // single-sampled image cannot be bound as a multisampled texture.
    EXPECT_EQ(image->backing->image.create_info.samples, vk::SampleCountFlagBits::e1);
    runtime->SetBackingSamples(image, 1, true);
    EXPECT_EQ(image->backing, single);
    EXPECT_EQ(Download(image), texels);
}

// A resolve does not average integer formats but takes one sample, so the contents are checked by
// switching back instead. The two formats cover unsigned and signed texels, of 8 and 4 bytes.
TEST_F(RuntimeSamplesTest, ConvertingSwitchesOfIntegerImagesCopyTheirBits) {
    for (const vk::Format format : {vk::Format::eR32G32Uint, vk::Format::eR16G16Sint}) {
        SCOPED_TRACE(vk::to_string(format));
        VideoCore::Image* image = MakeImage(format, 4, 4, 1);
        const uint64_t size = 4 * 4 * vk::blockSize(format);
        const Bytes texels = Pattern(size, 3);
        Upload(image, texels);
        runtime->SetBackingSamples(image, 4, true);
        Upload(image, Pattern(size, 4));
        // The upload made the single-sample backing current. This brings the four-sample one back
        // without a copy, so that the last switch has it as its source.
        runtime->SetBackingSamples(image, 4, false);
        runtime->SetBackingSamples(image, 1, true);
        EXPECT_EQ(Download(image), texels);
    }
}

// The statement runs in a child process, which is expected to end with this exit code and message;
// the image is made inside it and the fixture of this process is left as it was.
TEST_F(RuntimeSamplesTest, ImpossibleSwitchesStop) {
    EXPECT_EXIT(
        {
            VideoCore::Image* image = MakeImage(vk::Format::eD32Sfloat, 4, 4, 1);
            runtime->SetBackingSamples(image, 4, true);
        },
        testing::ExitedWithCode(23), "Swapping samples is only valid for color images");
}

// Only a single-layer image carries its texels to the new backing; a layered
// one switches without a blit.
TEST_F(RuntimeSamplesTest, LayeredImageSwitchesWithoutACopy) {
    VideoCore::Image* image = MakeImage(vk::Format::eR8G8B8A8Unorm, 4, 4, 1, 2);
    const uint32_t epoch = runtime->Epoch();
    runtime->SetBackingSamples(image, 4, true);
    ASSERT_EQ(image->backings.size(), 2u);
    EXPECT_EQ(image->backing->num_samples, 4u);
    // The new backing has had no transition yet, so its contents are undefined and must be written
    // before they are read.
    EXPECT_EQ(image->backing->last_state.layout, vk::ImageLayout::eUndefined);
    EXPECT_EQ(runtime->Epoch(), epoch) << "no barrier, no blit";
}

TEST_F(RuntimeSamplesTest, DepthStencilCopyStaysInsideBothImagesAndTheLayerRange) {
    VideoCore::Image* src = MakeImage(vk::Format::eD32Sfloat, 4, 4, 1, 2);
    VideoCore::Image* dst = MakeImage(vk::Format::eD32Sfloat, 8, 8, 1, 2);
    // Two layers of 16 texels here and of 64 in the destination; `DepthTexels` makes four bytes
    // for each.
    const Bytes src_texels = DepthTexels(4 * 4 * 2, 1);
    const Bytes dst_texels = DepthTexels(8 * 8 * 2, 100);
    Upload(src, src_texels);
    Upload(dst, dst_texels);
    // Other bits are set first, so that the exact comparison below shows them replaced and not
    // merely added to.
    dst->flags = 0x7;

    // Layer 1 only; the extent is the smaller source's.
    runtime->CopyDepthStencil(src, dst, {0, 1, 1, 1});
    EXPECT_EQ(dst->flags, VideoCore::Image::kGpuModified);
    const Bytes got = Download(dst);
    // Starts from the full old contents, so a write to layer 0 or outside the 4x4 corner shows as
    // a difference.
    Bytes expected = dst_texels;
    for (uint32_t y = 0; y < 4; ++y) {
        // Layer 1 starts at texel 64 in the destination and at texel 16 in the source. Row 3 goes
        // from source texel 28 to destination texel 88, and 16 bytes are its four texels.
        std::memcpy(&expected[(64 + y * 8) * 4], &src_texels[(16 + y * 4) * 4], 16);
    }
    EXPECT_EQ(got, expected);
}

} // namespace

namespace {

// The destination's texel for a source texel: D16 keeps the low 16 bits of an
// integer texel, every other pair the 4 bytes as they are.
void PutConverted(Bytes& out, size_t out_index, vk::Format dst_format, const uint8_t* texel) {
    const size_t size = vk::blockSize(dst_format);
    // Keeping the low bits by copying the first bytes relies on a little-endian host: 0xABCD03D2
    // is stored as D2 03 CD AB, so D16 gets 0x03D2.
    std::memcpy(&out[out_index * size], texel, size);
}

// dst_initial with the common top-left rectangle taken from src.
Bytes Overlaid(const Bytes& dst_initial, const VideoCore::ImageInfo& dst, const Bytes& src_bytes,
               const VideoCore::ImageInfo& src) {
    Bytes expected = dst_initial;
    const size_t src_size = vk::blockSize(src.pixel_format);
    for (uint32_t y = 0; y < std::min(src.height, dst.height); ++y) {
        for (uint32_t x = 0; x < std::min(src.width, dst.width); ++x) {
            // Each index uses the width of its own image. From 16 wide to 8 wide, the texel at x =
            // 1, y = 2 goes from index 33 to index 17.
            PutConverted(expected, size_t{y} * dst.width + x, dst.pixel_format,
                         &src_bytes[(size_t{y} * src.width + x) * src_size]);
        }
    }
    return expected;
}

// Texels valid in both formats: floats inside [0, 1] for float and depth
// formats; for R32Uint into D16, high bits that the conversion must drop.
Bytes TexelsFor(vk::Format format, vk::Format other, size_t count, uint32_t seed) {
    if (format == vk::Format::eR32Uint && other == vk::Format::eD16Unorm) {
        Bytes bytes(count * 4);
        for (size_t i = 0; i < count; ++i) {
            // With seed 1, texel 1 is 0xABCD03D2. The high half is the same in each texel and far
            // from zero, so a conversion that scaled or clamped the whole number would not give
            // the expected low half.
            const uint32_t value = 0xABCD0000u | static_cast<uint32_t>((i * 977 + seed) & 0xFFFF);
            std::memcpy(&bytes[i * 4], &value, 4);
        }
        return bytes;
    }
    // Each 16-bit pattern is a valid D16 depth, so plain bytes will do.
    if (vk::blockSize(format) == 2) {
        return Pattern(count * 2, seed);
    }
    return DepthTexels(count, seed);
}

// Images are square and the sizes are their sides in texels. `dst_samples` is the count the host
// image is made with and `dst_guest_samples` the count the guest asked for; either one above 1
// takes the copy to the drawn path.
struct ColorDepthCase {
    const char* name;
    vk::Format src_format, dst_format;
    uint32_t src_size, dst_size;
    uint32_t dst_samples, dst_guest_samples;
    bool ignore_maintenance8;
};

// GoogleTest finds this by argument lookup when it prints a parameter; without it, a failure would
// show the raw bytes of the struct.
void PrintTo(const ColorDepthCase& c, std::ostream* os) {
    *os << c.name;
}

// The fixture is already a GoogleTest test class, so the parameter comes from the interface alone;
// `TestWithParam` would bring in a second test base.
class ColorAndDepthCopyTest : public RuntimeSamplesTest,
                              public testing::WithParamInterface<ColorDepthCase> {};

TEST_P(ColorAndDepthCopyTest, WritesTheCommonRectangleOnly) {
    const ColorDepthCase& c = GetParam();
    runtime->ignore_maintenance8 = c.ignore_maintenance8;
    // The messages are allowed just for the cases that take the direct path, so that in the others
    // they still count as failures.
    if (!c.ignore_maintenance8 && c.dst_samples == 1 && c.dst_guest_samples == 1) {
        // The direct copy: lavapipe has VK_KHR_maintenance8, which allows
        // colour/depth copies; the installed layer predates it.
        ASSERT_TRUE(instance->GetCapabilities().maintenance8);
        watch.AllowForThisTest("VUID-vkCmdCopyImage-srcImage-01548");
        watch.AllowForThisTest("VUID-vkCmdCopyImage-srcImage-01551");
    }
    VideoCore::Image* src = MakeImage(c.src_format, c.src_size, c.src_size, 1);
    VideoCore::Image* dst = MakeImage(c.dst_format, c.dst_size, c.dst_size, c.dst_samples, 1, 1,
                                      c.dst_guest_samples);
    const Bytes src_bytes = TexelsFor(c.src_format, c.dst_format, c.src_size * c.src_size, 1);
    Upload(src, src_bytes);
    // A multisampled destination cannot be filled from a buffer, so the expected bytes start as
    // zeros. Such a case needs a source at least as large as the destination, or texels outside
    // the rectangle would be compared with unknown contents.
    Bytes dst_initial(Mip0Bytes(dst));
    if (c.dst_samples == 1) {
        dst_initial = TexelsFor(c.dst_format, c.src_format, c.dst_size * c.dst_size, 50);
        Upload(dst, dst_initial);
    }

    runtime->CopyColorAndDepth(src, dst);
    // A multisampled image cannot be copied to a buffer, so its samples are averaged into a
    // single-sampled one first.
    const Bytes got = c.dst_samples == 1 ? Download(dst) : AverageOfDepthSamples(dst);
    EXPECT_EQ(got, Overlaid(dst_initial, dst->info, src_bytes, src->info));
}

constexpr auto R32F = vk::Format::eR32Sfloat;
constexpr auto R32U = vk::Format::eR32Uint;
constexpr auto D32 = vk::Format::eD32Sfloat;
constexpr auto D16 = vk::Format::eD16Unorm;

// Equal sizes cover the whole image, 16 to 8 clips the source, and 4 to 8 must change 16 of the 64
// texels and leave the other 48 alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, ColorAndDepthCopyTest,
    testing::Values(
        // Single-sampled pairs: through a scratch buffer, or one copy with maintenance8.
        ColorDepthCase{"ColorToDepthThroughBuffer", R32F, D32, 8, 8, 1, 1, true},
        ColorDepthCase{"ColorToSmallerDepthThroughBuffer", R32F, D32, 16, 8, 1, 1, true},
        ColorDepthCase{"DepthToSmallerColorThroughBuffer", D32, R32F, 16, 8, 1, 1, true},
        ColorDepthCase{"ColorToLargerDepthThroughBuffer", R32F, D32, 4, 8, 1, 1, true},
        ColorDepthCase{"ColorToDepthDirect", R32F, D32, 8, 8, 1, 1, false},
        ColorDepthCase{"ColorToSmallerDepthDirect", R32F, D32, 16, 8, 1, 1, false},
        // Multisampled depth: drawn by the blit helper, every sample.
        ColorDepthCase{"FloatToFourSampleD32", R32F, D32, 8, 8, 4, 4, false},
        ColorDepthCase{"UintToFourSampleD16", R32U, D16, 8, 8, 4, 4, false},
        // Guest multisampling with the host count forced to 1: drawn too.
        ColorDepthCase{"FloatToGuestMsaaD32", R32F, D32, 8, 8, 1, 4, false},
        ColorDepthCase{"SmallerFloatToGuestMsaaD32", R32F, D32, 4, 8, 1, 4, false}),
    [](const testing::TestParamInfo<ColorDepthCase>& param_info) {
        // Becomes the end of the test's name, so each case needs its own name made of letters,
        // digits or underscores.
        return param_info.param.name;
    });

// The source is left unwritten, as its texels must not matter: the call has to return before it
// queues a transition for either image.
TEST_F(RuntimeSamplesTest, ColorAndDepthCopyFromAMultisampledSourceCopiesNothing) {
    VideoCore::Image* src = MakeImage(R32F, 4, 4, 4);
    VideoCore::Image* dst = MakeImage(D32, 4, 4, 1);
    const Bytes before = DepthTexels(16, 9);
    Upload(dst, before);
    runtime->CopyColorAndDepth(src, dst);
    EXPECT_EQ(runtime->PendingImageBarriers(), 0u) << "nothing queued";
    EXPECT_EQ(Download(dst), before);
}

// The scratch buffer holds the common rectangle once, written in the source's texel size and read
// in the destination's, so it must fit the larger of the two.
TEST(ColorDepthScratchSize, IsTheCopyInTheLargerLayout) {
    struct Case {
        const char* name;
        VideoCore::ImageInfo src, dst;
        uint64_t expected;
    };
    const auto info = [](vk::Format format, uint32_t size, uint32_t layers = 1) {
        return VulkanTest::MakeImageInfo(format, AmdGpu::ImageType::Color2D, size, size, 1,
                                         layers);
    };
    // For 16 and 8 the side is the smaller one, 8. R16 has 2 bytes against 4 for D32, so 64 texels
    // need 256 bytes, and the same holds the other way round with D16. In the last case 8192 *
    // 8192 texels at the source's 8 bytes make 2^29 bytes, which is 512 MiB.
    const Case cases[] = {
        {"same size", info(R32F, 8), info(D32, 8), 8 * 8 * 4},
        {"smaller destination", info(R32F, 16), info(D32, 8), 8 * 8 * 4},
        {"smaller source", info(R32F, 4), info(D32, 8), 4 * 4 * 4},
        {"wider destination texels", info(vk::Format::eR16Unorm, 8), info(D32, 8), 8 * 8 * 4},
        {"wider source texels", info(R32F, 8), info(D16, 8), 8 * 8 * 4},
        {"two layers", info(R32F, 8, 2), info(D32, 8, 2), 2 * 8 * 8 * 4},
        // Past a fixed 128 MiB scratch.
        {"512 MiB", info(vk::Format::eR32G32Sfloat, 8192), info(D32, 8192), 512ull << 20},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Vulkan::ColorDepthScratchSize(c.src, c.dst), c.expected) << c.name;
    }
}

} // namespace
