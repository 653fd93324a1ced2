/*
 * Tests copies between images, from the function that builds the copy regions up to commands run
 * on the device. The region and image-type tests need no device and compare returned values,
 * captured log text or the message of a dying process. Most device tests share one path: Fill
 * uploads a pattern and returns its words, a runtime copy is recorded, and Read downloads the
 * result, waits for the GPU and returns words in the same layout, so both ends compare directly.
 * The last two look at barriers and profiler labels instead.
 */
#include <cstdlib>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/gpu_log_capture.h"
#include "tests/vulkan/runtime_fixture.h"
#include "video_core/renderer_vulkan/scheduler/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime_copy.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime_profile_scope.h"

namespace {

using testing::HasSubstr;
using testing::Not;
using VideoCore::ImageInfo;
using AmdGpu::ImageType;

constexpr vk::ImageAspectFlags kColor = vk::ImageAspectFlagBits::eColor;

// Warnings and debug lines of the device layer reach standard error while it lives.
constexpr const char* kRuntimeLog = "Render.Vulkan:debug";

// HasSubstr cannot tell a warning given once from one given twice, so hits are counted here. The
// search resumes one character after each hit, so overlapping hits count too: "aa" is found twice
// in "aaa".
size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// The layer counts differ when one side is 3D: that side has a single layer and its slices are in
// the extent's depth, as in {1, 8, {16, 16, 8}}.
struct RegionShape {
    uint32_t src_layers, dst_layers;
    vk::Extent3D extent;
};

// An entry in warnings stands for one logged line, so a text expected twice is listed twice.
struct RegionCase {
    const char* name;
    ImageInfo src, dst;
    std::vector<RegionShape> regions; // one per mip
    std::vector<std::string> warnings;
};

// The fixed format has 4-byte texels, which the offsets computed in Regions below depend on.
ImageInfo Info(ImageType type, uint32_t width, uint32_t height, uint32_t depth, uint32_t layers,
               uint32_t mips) {
    return VulkanTest::MakeImageInfo(vk::Format::eR8G8B8A8Unorm, type, width, height, depth, layers,
                                     mips);
}

// The smaller mip count sets the number of regions: seven and four give four. Between 3D and
// layered images the slices follow the 3D side's depth at each mip, cut to the layers there are.
// Depth 8 into 8 layers copies 8 slices at mip 0 without a warning, then 8 >> 1 = 4 at mip 1,
// where 8 layers against depth 4 is logged. Between two 3D images the smaller depth is taken
// silently.
TEST(ImageCopyRegions, OneRegionPerCommonMipWithCoercedLayers) {
    const TestSupport::ScopedGpuLogFilter log_filter{kRuntimeLog};
    const RegionCase cases[] = {
        {"seven mips into four",
         Info(ImageType::Color2D, 64, 32, 1, 1, 7),
         Info(ImageType::Color2D, 64, 32, 1, 1, 4),
         {{1, 1, {64, 32, 1}}, {1, 1, {32, 16, 1}}, {1, 1, {16, 8, 1}}, {1, 1, {8, 4, 1}}},
         {}},
        {"six layers into four warn once per mip",
         Info(ImageType::Color2DArray, 8, 8, 1, 6, 2),
         Info(ImageType::Color2DArray, 8, 8, 1, 4, 2),
         {{4, 4, {8, 8, 1}}, {4, 4, {4, 4, 1}}},
         {"Coercing copy source layers 6 and destination layers 4 to minimum.",
          "Coercing copy source layers 6 and destination layers 4 to minimum."}},
        {"3D depth 8 into 8 layers: slices follow the depth of each mip",
         Info(ImageType::Color3D, 16, 16, 8, 1, 2),
         Info(ImageType::Color2DArray, 16, 16, 1, 8, 2),
         {{1, 8, {16, 16, 8}}, {1, 4, {8, 8, 4}}},
         {"Coercing copy 2D destination layers 8 to 3D source depth 4"}},
        {"3D into too few layers copies only the slices that fit",
         Info(ImageType::Color3D, 16, 16, 8, 1, 1),
         Info(ImageType::Color2DArray, 16, 16, 1, 4, 1),
         {{1, 4, {16, 16, 4}}},
         {"Coercing copy 2D destination layers 4 to 3D source depth 8"}},
        {"layers into 3D take the destination's depth",
         Info(ImageType::Color2DArray, 16, 16, 1, 8, 2),
         Info(ImageType::Color3D, 16, 16, 8, 1, 2),
         {{8, 1, {16, 16, 8}}, {4, 1, {8, 8, 4}}},
         {"Coercing copy 2D source layers 8 to 3D destination depth 4"}},
        {"too few layers into 3D copy only the layers there are",
         Info(ImageType::Color2DArray, 16, 16, 1, 6, 1),
         Info(ImageType::Color3D, 16, 16, 8, 1, 1),
         {{6, 1, {16, 16, 6}}},
         {"Coercing copy 2D source layers 6 to 3D destination depth 8"}},
        {"3D into 3D copies the depth of each mip",
         Info(ImageType::Color3D, 8, 8, 4, 1, 3),
         Info(ImageType::Color3D, 8, 8, 4, 1, 3),
         {{1, 1, {8, 8, 4}}, {1, 1, {4, 4, 2}}, {1, 1, {2, 2, 1}}},
         {}},
        {"3D into deeper 3D copies only the source's slices",
         Info(ImageType::Color3D, 8, 8, 4, 1, 2),
         Info(ImageType::Color3D, 8, 8, 8, 1, 2),
         {{1, 1, {8, 8, 4}}, {1, 1, {4, 4, 2}}},
         {}},
        {"3D into shallower 3D copies only the slices that fit",
         Info(ImageType::Color3D, 8, 8, 8, 1, 2),
         Info(ImageType::Color3D, 8, 8, 4, 1, 2),
         {{1, 1, {8, 8, 4}}, {1, 1, {4, 4, 2}}},
         {}},
        {"3D layers other than one are coerced",
         Info(ImageType::Color3D, 8, 8, 2, 3, 1),
         Info(ImageType::Color3D, 8, 8, 2, 1, 1),
         {{1, 1, {8, 8, 2}}},
         {"Coercing copy 3D source layers 3 to 1."}},
        {"1D into 2D keeps both layer counts' minimum",
         Info(ImageType::Color1DArray, 16, 1, 1, 3, 1),
         Info(ImageType::Color2DArray, 16, 1, 1, 2, 1),
         {{2, 2, {16, 1, 1}}},
         {}},
    };
    for (const RegionCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The capture spans this one call, so the count below holds no lines from other cases.
        testing::internal::CaptureStderr();
        const Vulkan::ImageCopyRegions regions =
            Vulkan::MakeImageCopyRegions(c.src, kColor, c.dst, kColor);
        const std::string log = testing::internal::GetCapturedStderr();
        // A mismatch has to end the test here, because the loop indexes c.regions by the length of
        // the returned list.
        ASSERT_EQ(regions.size(), c.regions.size());
        for (uint32_t mip = 0; mip < regions.size(); ++mip) {
            const vk::ImageCopy& r = regions[mip];
            const RegionShape& want = c.regions[mip];
            EXPECT_EQ(r.srcSubresource.mipLevel, mip);
            EXPECT_EQ(r.dstSubresource.mipLevel, mip);
            EXPECT_EQ(r.srcSubresource.layerCount, want.src_layers) << "mip " << mip;
            EXPECT_EQ(r.dstSubresource.layerCount, want.dst_layers) << "mip " << mip;
            EXPECT_EQ(r.extent, want.extent) << "mip " << mip;
        }
        // Catches a missing repeat or an extra warning, which the substring checks would let
        // through: six layers into four over two mips must log two lines.
        EXPECT_EQ(Count(log, "Coercing"), c.warnings.size()) << log;
        for (const std::string& warning : c.warnings) {
            EXPECT_THAT(log, HasSubstr(warning));
        }
    }
}

// The same info is used for both sides, so the aspects are the only thing that can shape the
// region in an unusual way.
TEST(ImageCopyRegions, StencilIsLeftOutOfTheAspects) {
    const ImageInfo info = Info(ImageType::Color2D, 4, 4, 1, 1, 1);
    const auto regions = Vulkan::MakeImageCopyRegions(
        info, vk::ImageAspectFlagBits::eDepth | vk::ImageAspectFlagBits::eStencil, info,
        vk::ImageAspectFlagBits::eDepth | vk::ImageAspectFlagBits::eStencil);
    ASSERT_EQ(regions.size(), 1u);
    EXPECT_EQ(regions[0].srcSubresource.aspectMask, vk::ImageAspectFlagBits::eDepth);
    EXPECT_EQ(regions[0].dstSubresource.aspectMask, vk::ImageAspectFlagBits::eDepth);
}

// Array and multisampled types map to the same Vulkan type as their plain form, since Vulkan
// describes layers and samples outside the image type.
TEST(ConvertImageType, GuestTypesWithAVulkanType) {
    const std::pair<ImageType, vk::ImageType> cases[] = {
        {ImageType::Color1D, vk::ImageType::e1D},      {ImageType::Color1DArray, vk::ImageType::e1D},
        {ImageType::Color2D, vk::ImageType::e2D},      {ImageType::Color2DArray, vk::ImageType::e2D},
        {ImageType::Color2DMsaa, vk::ImageType::e2D}, {ImageType::Color3D, vk::ImageType::e3D},
    };
    for (const auto& [guest, vulkan] : cases) {
        EXPECT_EQ(VideoCore::ConvertImageType(guest), vulkan) << static_cast<uint32_t>(guest);
    }
}

TEST(ConvertImageType, OthersStop) {
    // The threadsafe style starts the test binary again for the child instead of carrying on from
    // a bare fork, which matters once other threads exist. Googletest restores its flags after
    // each test.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The message has to carry the number, so that the log tells which type was refused.
    for (const uint32_t type : {11u, 15u, 0u}) {
        EXPECT_DEATH(VideoCore::ConvertImageType(static_cast<ImageType>(type)),
                     "Unreachable code!\nUnexpected image type " + std::to_string(type));
    }
}

// Adds upload and readback of whole images to the runtime fixture. Upload buffers belong to the
// fixture and not to Fill, because recorded commands still read them after Fill has returned.
class RuntimeCopyTest : public VulkanTest::RuntimeTest {
protected:
    const TestSupport::ScopedGpuLogFilter log_filter{kRuntimeLog}; // before the instance logs

    // The order matters: the GPU must be done with the uploads before they are freed, and they
    // must be freed before the base class tears down. Left to the destructor, they would outlive
    // that teardown.
    void TearDownOnLavapipe() override {
        scheduler->Finish();
        uploads.clear();
        RuntimeTest::TearDownOnLavapipe();
    }
    // Uploads a pattern into every mip and layer of image; the bytes it sent.
    std::vector<uint32_t> Fill(VideoCore::Image* image) {
        const auto regions = Regions(image->info);
        // Regions come in order of rising offset, so the end of the last one, which the loop
        // leaves in bytes, is the size of the whole buffer.
        uint64_t bytes = 0;
        for (const auto& r : regions) {
            bytes = r.bufferOffset + Vulkan::BufferImageCopySize(r, image->info.pixel_format);
        }
        uploads.push_back(MakeBuffer(bytes));
        FillPattern(*uploads.back());
        runtime->UploadImage(image, uploads.back().get(), regions);
        // No wait is needed before reading the pattern back: the host wrote it and the upload only
        // reads it.
        return Words(*uploads.back());
    }
    // Reads every mip and layer of image back, mips one after another.
    std::vector<uint32_t> Read(VideoCore::Image* image) {
        const auto regions = Regions(image->info);
        uint64_t bytes = 0;
        for (const auto& r : regions) {
            bytes = r.bufferOffset + Vulkan::BufferImageCopySize(r, image->info.pixel_format);
        }
        // This buffer is freed on return, so FinishForHost has to come first, both for the words
        // to have arrived and for the GPU to be done with the buffer.
        auto download = MakeBuffer(bytes);
        runtime->DownloadImage(image, download.get(), regions);
        FinishForHost();
        return Words(*download);
    }
    // Tightly packed 4-byte texels, mip after mip; 3D mips hold their slices.
    static std::vector<vk::BufferImageCopy> Regions(const ImageInfo& info) {
        std::vector<vk::BufferImageCopy> regions;
        uint64_t offset = 0;
        // The clamp keeps a side at 1 where the shift would give 0, as 2 >> 2 does. For 16x16 with
        // 4 layers and 2 mips, mip 0 starts at byte 0 and takes 16 * 16 * 4 * 4 = 4096 bytes, and
        // mip 1 starts at 4096 and takes 1024. Starting the product with a 64-bit factor keeps all
        // of it in 64 bits.
        for (uint32_t mip = 0; mip < info.levels; ++mip) {
            const uint32_t w = std::max(info.width >> mip, 1u), h = std::max(info.height >> mip, 1u);
            const uint32_t d = std::max(info.depth >> mip, 1u);
            regions.push_back({.bufferOffset = offset,
                               .imageSubresource = {kColor, mip, 0, info.layers},
                               .imageExtent = {w, h, d}});
            offset += uint64_t{w} * h * d * info.layers * 4;
        }
        return regions;
    }

    std::vector<std::unique_ptr<VideoCore::Buffer>> uploads;
};

// A width of 512 gives ten mips down to 1x1, and the destination has nine of them. Mips follow one
// another in the readback, so the expected words are those sent, less the single texel of the last
// mip.
TEST_F(RuntimeCopyTest, CopyImageCopiesEveryCommonMip) {
    // Nine regions: more than the command keeps inline.
    VideoCore::Image* src = MakeImage(512, 2, 10, 1);
    VideoCore::Image* dst = MakeImage(512, 2, 9, 1);
    const std::vector<uint32_t> sent = Fill(src);
    src->flags = VideoCore::Image::kGpuModified;
    // Set after Fill, so the upload cannot alter the bits that the copy is expected to replace.
    dst->flags = 0x7;
    testing::internal::CaptureStderr();
    runtime->CopyImage(src, dst);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), Not(HasSubstr("different formats")));
    EXPECT_EQ(dst->flags, VideoCore::Image::kGpuModified) << "clean, and GPU-modified as src";
    const std::vector<uint32_t> got = Read(dst);
    // Guards the comparison below, which walks through sent for as many words as got holds.
    ASSERT_EQ(got.size(), sent.size() - 1) << "all but the last 1x1 mip";
    EXPECT_TRUE(std::equal(got.begin(), got.end(), sent.begin()));
}

// An image copy moves raw texel bytes, so the sRGB destination reads back the very words sent,
// with no colour conversion. Differing formats are logged but do not stop the copy.
TEST_F(RuntimeCopyTest, CopyImageBetweenFormatsSaysSoAndCopies) {
    VideoCore::Image* src = MakeImage(8, 8, 1, 1);
    ImageInfo info = src->info;
    info.pixel_format = vk::Format::eR8G8B8A8Srgb;
    VideoCore::Image* dst = MakeImage(info);
    const std::vector<uint32_t> sent = Fill(src);
    dst->flags = VideoCore::Image::kGpuModified | 0x1;
    testing::internal::CaptureStderr();
    runtime->CopyImage(src, dst);
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("Copy between different formats: src=R8G8B8A8Unorm, "
                          "dst=R8G8B8A8Srgb. Result may be undefined."));
    EXPECT_EQ(dst->flags, VideoCore::Image::kGpuModified) << "its own GPU-modified bit stays";
    EXPECT_EQ(Read(dst), sent);
}

// Eight slices of one layer and eight layers of one slice have the same layout in Regions, 32
// texels each, so the two buffers compare without reordering.
TEST_F(RuntimeCopyTest, CopyImageFromThreeDimensionsIntoLayers) {
    VideoCore::Image* src = MakeImage(Info(ImageType::Color3D, 8, 4, 8, 1, 1));
    VideoCore::Image* dst = MakeImage(Info(ImageType::Color2DArray, 8, 4, 1, 8, 1));
    const std::vector<uint32_t> sent = Fill(src);
    runtime->CopyImage(src, dst);
    EXPECT_EQ(Read(dst), sent) << "slice i lands in layer i";
}

// Between 3D images of different depths only the common slices are copied; the deeper
// destination keeps its other slices.
TEST_F(RuntimeCopyTest, CopyImageBetweenThreeDimensionalImagesOfOtherDepths) {
    // Texels in one 8x4 slice, which is also its count of words.
    constexpr uint64_t kSlice = 8 * 4;
    {
        VideoCore::Image* src = MakeImage(Info(ImageType::Color3D, 8, 4, 4, 1, 1));
        VideoCore::Image* dst = MakeImage(Info(ImageType::Color3D, 8, 4, 8, 1, 1));
        const std::vector<uint32_t> sent = Fill(src);
        // The destination is filled as well, so that the slices past the copy have known contents:
        // words 0 to 127 are replaced by the source's and words 128 to 255 have to stay.
        std::vector<uint32_t> want = Fill(dst);
        std::copy(sent.begin(), sent.end(), want.begin());
        runtime->CopyImage(src, dst);
        EXPECT_EQ(Read(dst), want) << "into a deeper image";
    }
    {
        VideoCore::Image* src = MakeImage(Info(ImageType::Color3D, 8, 4, 8, 1, 1));
        VideoCore::Image* dst = MakeImage(Info(ImageType::Color3D, 8, 4, 4, 1, 1));
        const std::vector<uint32_t> sent = Fill(src);
        Fill(dst);
        runtime->CopyImage(src, dst);
        // Four slices of 32 words: the first 128 of the 256 words sent.
        EXPECT_EQ(Read(dst), std::vector<uint32_t>(sent.begin(), sent.begin() + 4 * kSlice))
            << "into a shallower image";
    }
}

TEST_F(RuntimeCopyTest, CopyMipPutsAWholeImageIntoOneMipAndSlice) {
    VideoCore::Image* src = MakeImage(8, 8, 1, 1);
    VideoCore::Image* dst = MakeImage(Info(ImageType::Color2DArray, 16, 16, 1, 4, 2));
    const std::vector<uint32_t> sent = Fill(src);
    const std::vector<uint32_t> before = Fill(dst);
    src->flags = VideoCore::Image::kGpuModified;
    dst->flags = 0x4;
    // The last two arguments are the destination's mip and layer. Mip 1 of a 16x16 image is 8x8,
    // the size of the source, and its layer 2 takes up words 1152 to 1215 of the readback.
    runtime->CopyMip(src, dst, 1, 2);
    EXPECT_EQ(dst->flags, VideoCore::Image::kGpuModified);
    std::vector<uint32_t> want = before;
    // Mip 0 holds 4 layers of 256 texels; mip 1's layers hold 64 each.
    std::copy(sent.begin(), sent.end(), want.begin() + 4 * 256 + 2 * 64);
    EXPECT_EQ(Read(dst), want);
}

// The chosen mip must have the size of the whole source: 256 >> 1 = 128 passes at mip 1, while mip
// 0 is still 256 and stops. The block-compressed pair has the same sizes in texels, so the check
// has to work for 4x4 blocks too.
TEST_F(RuntimeCopyTest, CopyMipChecksSizesAndPitch) {
    struct Case {
        const char* name;
        ImageInfo src, dst;
        uint32_t mip;
        bool passes;
    };
    const ImageInfo small = Info(ImageType::Color2D, 128, 128, 1, 1, 1);
    const ImageInfo large = Info(ImageType::Color2D, 256, 256, 1, 1, 2);
    ImageInfo padded = large;
    // Only the pitch differs from large. Mip 1 is still 128x128, so the size agrees and the pitch
    // alone has to stop the copy.
    padded.mips[1].pitch = 192;
    const ImageInfo bc_small = VulkanTest::MakeImageInfo(vk::Format::eBc1RgbaUnormBlock,
                                                         ImageType::Color2D, 128, 128);
    const ImageInfo bc_large = VulkanTest::MakeImageInfo(vk::Format::eBc1RgbaUnormBlock,
                                                         ImageType::Color2D, 256, 256, 1, 1, 2);
    const Case cases[] = {
        {"128 into mip 1 of 256", small, large, 1, true},
        {"block-compressed 128 into mip 1 of 256", bc_small, bc_large, 1, true},
        {"128 into mip 0 of 256", small, large, 0, false},
        {"a mip pitch other than the source's", small, padded, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VideoCore::Image* src = MakeImage(c.src);
        VideoCore::Image* dst = MakeImage(c.dst);
        if (c.passes) {
            runtime->CopyMip(src, dst, c.mip, 0);
            scheduler->Finish();
        } else {
            // The assertion ends a child process, so the failed call leaves this process's runtime
            // as it was and the next case can run.
            EXPECT_DEATH(runtime->CopyMip(src, dst, c.mip, 0), "Assertion Failed!");
        }
    }
}

// Layer counts of 2 and 3 have 2 in common, and the extent limits the copy to 4x2 texels in each.
// The rest of the destination, its third layer included, must keep what Fill put there.
TEST_F(RuntimeCopyTest, CopyAliasImageCopiesMipZeroOfTheCommonLayersOverTheExtent) {
    VideoCore::Image* src = MakeImage(Info(ImageType::Color2DArray, 8, 8, 1, 2, 1));
    VideoCore::Image* dst = MakeImage(Info(ImageType::Color2DArray, 8, 8, 1, 3, 1));
    const std::vector<uint32_t> sent = Fill(src);
    std::vector<uint32_t> want = Fill(dst);
    src->flags = VideoCore::Image::kGpuModified;
    // A value that would change if the alias copy updated flags the way CopyImage and CopyMip do.
    dst->flags = 0x2;
    runtime->CopyAliasImage(src, dst, {4, 2, 1});
    EXPECT_EQ(dst->flags, 0x2u) << "flags stay";
    for (uint32_t layer = 0; layer < 2; ++layer) {
        for (uint32_t y = 0; y < 2; ++y) {
            for (uint32_t x = 0; x < 4; ++x) {
                // A layer has 64 texels and a row 8: layer 1, y 1, x 3 is word 64 + 8 + 3 = 75,
                // the last one replaced.
                const size_t at = layer * 64 + y * 8 + x;
                want[at] = sent[at];
            }
        }
    }
    EXPECT_EQ(Read(dst), want);
}

// Both formats have 4-byte texels, so the bytes pass through the buffer and come out as the same
// words under the other format.
TEST_F(RuntimeCopyTest, CopyImageWithBufferReinterpretsTheBytes) {
    VideoCore::Image* src = MakeImage(Info(ImageType::Color2DArray, 16, 8, 1, 2, 1));
    ImageInfo info = src->info;
    info.pixel_format = vk::Format::eR32Uint;
    VideoCore::Image* dst = MakeImage(info);
    const std::vector<uint32_t> sent = Fill(src);
    src->flags = VideoCore::Image::kGpuModified;
    dst->flags = 0x7;
    // Scratch as the depth-colour copies take it: from the staging pool.
    const Vulkan::StagingBufferRef scratch =
        runtime->GetStagingPool().Request(16 * 8 * 2 * 4 + 256, VideoCore::MemoryUsage::DeviceLocal);
    // The texels take 16 * 8 * 2 * 4 = 1024 bytes. The request asks for 256 more, so the copy can
    // start 256 bytes into the allocation and still end inside it. The offset of the allocation
    // within its buffer has to be added by the caller.
    runtime->CopyImageWithBuffer(src, dst, scratch.buffer, scratch.offset + 256);
    EXPECT_EQ(dst->flags, VideoCore::Image::kGpuModified);
    EXPECT_EQ(Read(dst), sent);
}

// The first pair differs in layers, 2 against 3; the second agrees in layers but has two mips. The
// largest image takes 8 * 8 * 3 * 4 = 768 bytes, so the 4096-byte scratch is not what stops the
// call.
TEST_F(RuntimeCopyTest, CopyImageWithBufferNeedsEqualLayersAndOneMip) {
    auto scratch = MakeBuffer(4096);
    const VideoCore::Buffer& buffer = *scratch;
    const struct {
        ImageInfo src, dst;
    } cases[] = {
        {Info(ImageType::Color2DArray, 8, 8, 1, 2, 1), Info(ImageType::Color2DArray, 8, 8, 1, 3, 1)},
        {Info(ImageType::Color2D, 8, 8, 1, 1, 2), Info(ImageType::Color2D, 8, 8, 1, 1, 2)},
    };
    for (const auto& c : cases) {
        VideoCore::Image* src = MakeImage(c.src);
        VideoCore::Image* dst = MakeImage(c.dst);
        EXPECT_DEATH(runtime->CopyImageWithBuffer(src, dst, &buffer, 0), "Assertion Failed!");
    }
}

// A download writes its buffer range: it waits for pending reads and writes
// of that range, and for nothing else.
TEST_F(RuntimeCopyTest, DownloadFlushesOnlyForAccessesOfItsBufferRange) {
    VideoCore::Image* image = MakeImage(8, 8, 1, 1);
    Fill(image);
    auto target = MakeBuffer(4 * 4096);
    const VideoCore::Buffer& buffer = *target;
    // The download writes 8 * 8 * 4 = 256 bytes. A tracked read counts for its whole page, so one
    // at 3000 meets a download to bytes 0 to 255, while one at 64 does not reach 8192. A tracked
    // write keeps its exact range: 8200 lies within 8192 to 8447, and 8448 is the first byte past
    // it.
    const struct {
        const char* name;
        uint64_t pending_access;
        uint64_t pending_offset;
        uint64_t download_offset;
        bool flushes;
    } cases[] = {
        {"a pending read of the range", VK_ACCESS_2_SHADER_READ_BIT, 64, 0, true},
        {"a pending read in the range's page", VK_ACCESS_2_SHADER_READ_BIT, 3000, 0, true},
        {"a pending read of another page", VK_ACCESS_2_SHADER_READ_BIT, 64, 8192, false},
        {"a pending write of the range", VK_ACCESS_2_SHADER_WRITE_BIT, 8200, 8192, true},
        {"a pending write next to the range", VK_ACCESS_2_SHADER_WRITE_BIT, 8192 + 256, 8192,
         false},
    };
    const auto regions = MipRegions(8, 8, 1);
    // A layout change in the first case could otherwise be mistaken for a flush caused by the
    // buffer.
    runtime->DownloadImage(image, &buffer, regions); // the image's layout is settled
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the write that the previous download left pending on the buffer. The epoch is
        // read afterwards, so only the download being checked can move it.
        runtime->FlushBarriers();
        runtime->TrackBufferAccess(&buffer, c.pending_offset, 4, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                                   c.pending_access);
        const uint32_t epoch = runtime->Epoch();
        std::vector<vk::BufferImageCopy> at = regions;
        at[0].bufferOffset = c.download_offset;
        runtime->DownloadImage(image, &buffer, at);
        EXPECT_EQ(runtime->Epoch() != epoch, c.flushes);
    }
    FinishForHost();
}

// A scope writes a timestamp under its own label when it opens and, if another label was current,
// one under that label when it closes. The query counts follow from this: 1 after the first scope,
// 2 after the timestamp for 42 and 4 after the second scope.
TEST_F(RuntimeCopyTest, ProfileScopeLabelsTheTransferAndGivesTheTimeBack) {
    Vulkan::GpuProfiler profiler(*instance, *scheduler);
    VideoCore::Image* image = MakeImage(16, 8, 1, 1);
    // The key depends on the kind of transfer as well as on the image, so uploads, downloads and
    // alias copies of one image are told apart.
    const uint64_t key = Vulkan::RuntimeProfileScope::LabelKey(Vulkan::kImageUploadLabel, *image);
    EXPECT_NE(key, Vulkan::RuntimeProfileScope::LabelKey(Vulkan::kImageDownloadLabel, *image));
    EXPECT_NE(key, Vulkan::RuntimeProfileScope::LabelKey(Vulkan::kImageAliasCopyLabel, *image));
    {
        // Nothing current before it: nothing to give back.
        const Vulkan::RuntimeProfileScope scope(*runtime, Vulkan::kImageUploadLabel, *image,
                                                &profiler);
    }
    EXPECT_EQ(profiler.QueryCount(0), 1u);
    // Ends the test on null, because the next line dereferences the pointer.
    ASSERT_NE(profiler.LabelName(key), nullptr);
    EXPECT_EQ(*profiler.LabelName(key), "image upload R8G8B8A8Unorm 16x8");

    profiler.WriteTimestamp(42);
    {
        const Vulkan::RuntimeProfileScope scope(*runtime, Vulkan::kImageUploadLabel, *image,
                                                &profiler);
        EXPECT_EQ(profiler.CurrentLabel(), key);
    }
    EXPECT_EQ(profiler.CurrentLabel(), 42u) << "the enclosing label is current again";
    EXPECT_EQ(profiler.QueryCount(0), 4u);

    // A profiler of another scheduler is left alone.
    Vulkan::Scheduler other(*instance, false);
    // This profiler belongs to other, while the runtime records into scheduler, so the scope must
    // write no timestamps through it. It is declared after other and is therefore destroyed before
    // it.
    Vulkan::GpuProfiler elsewhere(*instance, other);
    {
        const Vulkan::RuntimeProfileScope scope(*runtime, Vulkan::kImageUploadLabel, *image,
                                                &elsewhere);
    }
    EXPECT_EQ(elsewhere.QueryCount(0), 0u);
    // The recorded timestamps use queries of profiler, a local that is destroyed when this body
    // ends, so the GPU has to finish before that.
    scheduler->Finish();
}

} // namespace
