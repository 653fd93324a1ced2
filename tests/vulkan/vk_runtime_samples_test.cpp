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

#include "tests/vulkan/harness/vulkan_harness.h"
#include "tests/vulkan/host_buffer.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/blit_helper.h"

namespace {

using Bytes = std::vector<uint8_t>;

bool IsDepthFormat(vk::Format format) {
    return std::string_view{vk::componentName(format, 0)} == "D";
}

class RuntimeSamplesTest : public VulkanTest::LavapipeTest {
protected:
    void SetUp() override {
        LavapipeTest::SetUp();
        // Read once per process; ctest runs every test in a process of its own.
        setenv("DUSKREND_VK_VALIDATION_SYNC", "1", 1);
        testing::internal::CaptureStdout();
        instance = std::make_unique<Vulkan::Instance>(-1, true);
        testing::internal::GetCapturedStdout();
        scheduler = std::make_unique<Vulkan::Scheduler>(*instance, true);
        runtime = std::make_unique<Vulkan::Runtime>(*instance, *scheduler);
        scheduler->SetOnSubmit([this](Vulkan::SubmitInfo&) { runtime->FlushBarriers(); });
    }
    void TearDown() override {
        scheduler->Finish();
        for (const vk::ImageView view : views) {
            instance->GetDevice().destroyImageView(view);
        }
        images.clear();
        buffers.clear();
        runtime.reset();
        scheduler.reset();
        instance.reset();
        EXPECT_THAT(watch.Unexpected(), testing::ElementsAre());
    }

    VideoCore::Image* MakeImage(vk::Format format, uint32_t width, uint32_t height,
                                uint32_t samples, uint32_t layers = 1, uint32_t mips = 1,
                                uint32_t guest_samples = 0) {
        const bool depth = IsDepthFormat(format);
        VideoCore::ImageInfo info{
            .flags = depth ? VideoCore::ImageInfo::kDepth : uint8_t{0},
            .format = format,
            .type = samples > 1  ? VideoCore::ImageType::Color2DMsaa
                    : layers > 1 ? VideoCore::ImageType::Color2DArray
                                 : VideoCore::ImageType::Color2D,
            .mips = mips,
            .layers = layers,
            .width = width,
            .height = height,
            .samples = samples,
            .guest_samples = guest_samples ? guest_samples : samples};
        const vk::ImageUsageFlags attachment = depth
                                                   ? vk::ImageUsageFlagBits::eDepthStencilAttachment
                                                   : vk::ImageUsageFlagBits::eColorAttachment;
        images.push_back(std::make_unique<VideoCore::Image>(
            instance->GetAllocator(), info,
            attachment | vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eTransferSrc |
                vk::ImageUsageFlagBits::eTransferDst));
        return images.back().get();
    }
    static vk::BufferImageCopy WholeMip0(const VideoCore::Image* image) {
        const vk::ImageAspectFlags aspect = image->info.IsDepth()
                                                ? vk::ImageAspectFlagBits::eDepth
                                                : vk::ImageAspectFlagBits::eColor;
        return {.imageSubresource = {aspect, 0, 0, image->info.layers},
                .imageExtent = {image->info.width, image->info.height, 1}};
    }
    static uint64_t Mip0Bytes(const VideoCore::Image* image) {
        return uint64_t{image->info.width} * image->info.height * image->info.layers *
               vk::blockSize(image->info.format);
    }
    VulkanTest::HostBuffer& MakeBuffer(uint64_t size) {
        buffers.push_back(std::make_unique<VulkanTest::HostBuffer>(instance->GetAllocator(), size));
        return *buffers.back();
    }
    void Upload(VideoCore::Image* image, const Bytes& bytes) {
        ASSERT_EQ(bytes.size(), Mip0Bytes(image));
        VulkanTest::HostBuffer& buffer = MakeBuffer(bytes.size());
        std::memcpy(buffer.mapped, bytes.data(), bytes.size());
        vmaFlushAllocation(buffer.allocator, buffer.allocation, 0, VK_WHOLE_SIZE);
        const VideoCore::Buffer handle(buffer.buffer);
        const vk::BufferImageCopy region = WholeMip0(image);
        runtime->UploadImage(image, &handle, {&region, 1});
    }
    Bytes Download(VideoCore::Image* image) {
        VulkanTest::HostBuffer& buffer = MakeBuffer(Mip0Bytes(image));
        const VideoCore::Buffer handle(buffer.buffer);
        const vk::BufferImageCopy region = WholeMip0(image);
        runtime->DownloadImage(image, &handle, {&region, 1});
        FinishForHost();
        vmaInvalidateAllocation(buffer.allocator, buffer.allocation, 0, VK_WHOLE_SIZE);
        return Bytes(buffer.mapped, buffer.mapped + buffer.size);
    }
    void FinishForHost() {
        runtime->FlushBarriers();
        scheduler->Record([](vk::CommandBuffer cmd) {
            const vk::MemoryBarrier2 barrier{
                .srcStageMask = vk::PipelineStageFlagBits2::eAllTransfer,
                .srcAccessMask = vk::AccessFlagBits2::eTransferWrite,
                .dstStageMask = vk::PipelineStageFlagBits2::eHost,
                .dstAccessMask = vk::AccessFlagBits2::eHostRead,
            };
            cmd.pipelineBarrier2({.memoryBarrierCount = 1, .pMemoryBarriers = &barrier});
        });
        scheduler->Finish();
    }
    vk::ImageView MakeView(VideoCore::Image* image, vk::ImageAspectFlags aspect) {
        const auto [result, view] = instance->GetDevice().createImageView(
            {.image = image->Handle(),
             .viewType = vk::ImageViewType::e2D,
             .format = image->info.format,
             .subresourceRange = {aspect, 0, 1, 0, 1}});
        EXPECT_EQ(result, vk::Result::eSuccess);
        views.push_back(view);
        return view;
    }
    // The average of every sample of a multisampled depth image, read back.
    Bytes AverageOfDepthSamples(VideoCore::Image* ms_depth) {
        VideoCore::Image* single =
            MakeImage(ms_depth->info.format, ms_depth->info.width, ms_depth->info.height, 1);
        // Resolves read and write in the colour-output stage, depth ones too.
        const uint64_t fragment_tests = VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT |
                                        VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT;
        const uint64_t color_output = VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
        runtime->TransitionImage(ms_depth, vk::ImageLayout::eDepthStencilAttachmentOptimal,
                                 fragment_tests | color_output,
                                 VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT |
                                     VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT |
                                     VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT);
        runtime->TransitionImage(single, vk::ImageLayout::eDepthStencilAttachmentOptimal,
                                 color_output, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
        runtime->FlushBarriers();
        const vk::ImageView ms_view = MakeView(ms_depth, vk::ImageAspectFlagBits::eDepth);
        const vk::ImageView single_view = MakeView(single, vk::ImageAspectFlagBits::eDepth);
        const vk::Extent2D extent{ms_depth->info.width, ms_depth->info.height};
        scheduler->Record([ms_view, single_view, extent](vk::CommandBuffer cmd) {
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

    VulkanTest::ValidationWatch watch;
    std::unique_ptr<Vulkan::Instance> instance;
    std::unique_ptr<Vulkan::Scheduler> scheduler;
    std::unique_ptr<Vulkan::Runtime> runtime;
    std::vector<std::unique_ptr<VideoCore::Image>> images;
    std::vector<std::unique_ptr<VulkanTest::HostBuffer>> buffers;
    std::vector<vk::ImageView> views;
};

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
        const float value = static_cast<float>((i * 7 + seed) % 257) / 256.0f;
        std::memcpy(&bytes[i * 4], &value, 4);
    }
    return bytes;
}

TEST_F(RuntimeSamplesTest, SwitchToTheCurrentCountDoesNothing) {
    struct Case {
        vk::Format format;
        bool copy;
    };
    for (const Case c : {Case{vk::Format::eR8G8B8A8Unorm, false}, {vk::Format::eR8G8B8A8Unorm, true},
                         Case{vk::Format::eD32Sfloat, false}, {vk::Format::eD32Sfloat, true}}) {
        VideoCore::Image* image = MakeImage(c.format, 4, 4, 1);
        VideoCore::ImageBacking* first = image->backing;
        const uint32_t epoch = runtime->Epoch();
        runtime->SetBackingSamples(image, 1, c.copy);
        EXPECT_EQ(image->backing, first) << vk::to_string(c.format) << " copy " << c.copy;
        EXPECT_EQ(image->backings.size(), 1u);
        EXPECT_EQ(runtime->Epoch(), epoch) << "nothing recorded";
        EXPECT_EQ(runtime->PendingImageBarriers(), 0u);
    }
    EXPECT_EQ(runtime->Blit().PipelineCount(), 0u);
}

TEST_F(RuntimeSamplesTest, ConvertingSwitchesOneFourOneKeepEverySample) {
    VideoCore::Image* image = MakeImage(vk::Format::eR8G8B8A8Unorm, 8, 8, 1);
    VideoCore::ImageBacking* single = image->backing;
    const Bytes first = Pattern(8 * 8 * 4, 1);
    Upload(image, first);

    const uint32_t epoch = runtime->Epoch();
    runtime->SetBackingSamples(image, 4, true);
    ASSERT_EQ(image->backings.size(), 2u);
    VideoCore::ImageBacking* multi = image->backing;
    EXPECT_EQ(multi->samples, 4u);
    EXPECT_EQ(runtime->Epoch(), epoch + 1) << "one barrier before the draw";
    EXPECT_EQ(runtime->PendingImageBarriers(), 0u);
    EXPECT_EQ(multi->state.layout, vk::ImageLayout::eColorAttachmentOptimal);
    EXPECT_EQ(multi->state.stage, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT);
    EXPECT_EQ(single->state.layout, vk::ImageLayout::eShaderReadOnlyOptimal);
    EXPECT_FALSE(scheduler->IsRendering()) << "the blit's pass is closed";

    // A resolve averages the four samples: each must hold the texel.
    VideoCore::Image* resolved = MakeImage(vk::Format::eR8G8B8A8Unorm, 8, 8, 1);
    runtime->ResolveImage(image, resolved, {0, 0, 1, 1}, {0, 0, 1, 1});
    EXPECT_EQ(Download(resolved), first);

    // Other texels in the single-sample backing; the way back must bring the
    // multisampled ones, not keep these.
    Upload(image, Pattern(8 * 8 * 4, 2));
    EXPECT_EQ(image->backing, single);
    runtime->SetBackingSamples(image, 4, false);
    EXPECT_EQ(image->backing, multi);
    runtime->SetBackingSamples(image, 1, true);
    EXPECT_EQ(image->backing, single);
    EXPECT_EQ(image->backings.size(), 2u) << "both backings reused";
    EXPECT_EQ(runtime->Blit().PipelineCount(), 2u)
        << "one pipeline per destination sample count and source kind";
    EXPECT_EQ(Download(image), first);
}

TEST_F(RuntimeSamplesTest, ConvertingSwitchesOfIntegerImagesCopyTheirBits) {
    for (const vk::Format format : {vk::Format::eR32G32Uint, vk::Format::eR16G16Sint}) {
        SCOPED_TRACE(vk::to_string(format));
        VideoCore::Image* image = MakeImage(format, 4, 4, 1);
        const uint64_t size = 4 * 4 * vk::blockSize(format);
        const Bytes texels = Pattern(size, 3);
        Upload(image, texels);
        runtime->SetBackingSamples(image, 4, true);
        Upload(image, Pattern(size, 4));
        runtime->SetBackingSamples(image, 4, false);
        runtime->SetBackingSamples(image, 1, true);
        EXPECT_EQ(Download(image), texels);
    }
}

TEST_F(RuntimeSamplesTest, ImpossibleSwitchesStop) {
    struct Case {
        const char* name;
        vk::Format format;
        uint32_t mips;
        const char* message;
    };
    for (const Case c : {Case{"depth image", vk::Format::eD32Sfloat, 1,
                              "Swapping samples is only valid for color images"},
                         Case{"converting two mips", vk::Format::eR8G8B8A8Unorm, 2,
                              "Assertion Failed!"}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                VideoCore::Image* image = MakeImage(c.format, 4, 4, 1, 1, c.mips);
                runtime->SetBackingSamples(image, 4, true);
            },
            testing::ExitedWithCode(23), c.message);
    }
}

TEST_F(RuntimeSamplesTest, DepthStencilCopyStaysInsideBothImagesAndTheLayerRange) {
    VideoCore::Image* src = MakeImage(vk::Format::eD32Sfloat, 4, 4, 1, 2);
    VideoCore::Image* dst = MakeImage(vk::Format::eD32Sfloat, 8, 8, 1, 2);
    const Bytes src_texels = DepthTexels(4 * 4 * 2, 1);
    const Bytes dst_texels = DepthTexels(8 * 8 * 2, 100);
    Upload(src, src_texels);
    Upload(dst, dst_texels);
    dst->flags = 0x7;

    // Layer 1 only; the extent is the smaller source's.
    runtime->CopyDepthStencil(src, dst, {0, 1, 1, 1});
    EXPECT_EQ(dst->flags, VideoCore::Image::kGpuModified);
    const Bytes got = Download(dst);
    Bytes expected = dst_texels;
    for (uint32_t y = 0; y < 4; ++y) {
        std::memcpy(&expected[(64 + y * 8) * 4], &src_texels[(16 + y * 4) * 4], 16);
    }
    EXPECT_EQ(got, expected);
}

} // namespace
