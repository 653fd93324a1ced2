/*
 * Builds a Vulkan instance and scheduler for each test and offers helpers that record uploads,
 * clears and copies into the scheduler's command buffer. A test usually calls Source and Target,
 * lets a pass draw from one to the other, and then calls ReadBack, which finishes the scheduler
 * before it reads the mapped bytes. Each helper leaves its image in the layout the next step
 * starts from, so the order of calls matters. Images and staging buffers belong to the fixture
 * until teardown, because recorded commands still refer to them.
 */
#pragma once
// The fixture of the host-pass tests: lavapipe with validation, a scheduler that records on
// the calling thread, and small images that are filled from and read back to the host.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <vk_mem_alloc.h>

#include "tests/vulkan/harness/vulkan_harness.h"
#include "tests/vulkan/host_buffer.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/presenter/vk_presenter_frame.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace VulkanTest {

// An image with its view in a frame record; destroyed with the object.
struct GpuImage {
    // Creates a single-mip, single-layer image whose usage flags cover sampling, drawing and
    // copying both ways, so one type serves as source and as target. A failed step is recorded
    // with EXPECT, as ASSERT contains a return that a constructor does not allow. The image starts
    // in the undefined layout and needs a barrier before its first use.
    GpuImage(vk::Device device_, VmaAllocator allocator_, vk::Format format, uint32_t width,
             uint32_t height)
        : device(device_), allocator(allocator_) {
        const VkImageCreateInfo info = Image2DInfo(
            format, width, height,
            VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT |
                VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT);
        const VmaAllocationCreateInfo alloc{.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE};
        // VMA writes a plain C handle, so it goes through a local before it becomes the frame's
        // vk::Image.
        VkImage raw = VK_NULL_HANDLE;
        EXPECT_EQ(vmaCreateImage(allocator, &info, &alloc, &raw, &frame.allocation, nullptr),
                  VK_SUCCESS);
        frame.image = raw;
        auto [result, view] = device.createImageView({
            .image = frame.image,
            .viewType = vk::ImageViewType::e2D,
            .format = format,
            .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1},
        });
        EXPECT_EQ(result, vk::Result::eSuccess);
        frame.image_view = view;
        frame.width = width;
        frame.height = height;
        frame.format = static_cast<uint32_t>(format);
    }
    // The view goes before the image it refers to. The GPU must be done with both, which the
    // fixture ensures by finishing the scheduler before it clears its images.
    ~GpuImage() {
        device.destroyImageView(frame.image_view);
        vmaDestroyImage(allocator, frame.image, frame.allocation);
    }
    // The destructor frees the handles, so a copy would free them a second time.
    GpuImage(const GpuImage&) = delete;
    GpuImage& operator=(const GpuImage&) = delete;

    // The device and allocator are borrowed from the instance, which has to outlive this object.
    vk::Device device;
    VmaAllocator allocator;
    Vulkan::Frame frame{};
};

// Records a layout change for the one mip and layer that GpuImage has. Passing eUndefined as the
// old layout lets the driver discard the contents, so it suits only images about to be
// overwritten. The ignored queue families mean that no ownership transfer takes place.
inline void Barrier(vk::CommandBuffer cmd, vk::Image image, vk::ImageLayout from, vk::ImageLayout to,
                    vk::PipelineStageFlags2 src_stage, vk::AccessFlags2 src_access,
                    vk::PipelineStageFlags2 dst_stage, vk::AccessFlags2 dst_access) {
    const vk::ImageMemoryBarrier2 barrier{
        .srcStageMask = src_stage,
        .srcAccessMask = src_access,
        .dstStageMask = dst_stage,
        .dstAccessMask = dst_access,
        .oldLayout = from,
        .newLayout = to,
        .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .image = image,
        .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1},
    };
    cmd.pipelineBarrier2(vk::DependencyInfo{.imageMemoryBarrierCount = 1,
                                            .pImageMemoryBarriers = &barrier});
}

class HostPassTest : public LavapipeTest {
protected:
    void SetUpOnLavapipe() override {
        // Whatever the instance prints to standard output while it is built is captured and
        // dropped, which keeps it out of the test log.
        testing::internal::CaptureStdout();
        instance = std::make_unique<Vulkan::Instance>(-1, true);
        testing::internal::GetCapturedStdout();
        // The scheduler is built on the instance, so it is made second and released first.
        scheduler = std::make_unique<Vulkan::Scheduler>(*instance, false);
    }
    // Waits for the GPU first, then releases buffers and images while the instance's device and
    // allocator still exist, then the scheduler and the instance. The validation check comes last
    // so that messages raised during this destruction count too.
    void TearDownOnLavapipe() override {
        scheduler->Finish();
        scheduler->PopPendingOperations();
        buffers.clear();
        images.clear();
        scheduler.reset();
        instance.reset();
        EXPECT_THAT(watch.Unexpected(), testing::ElementsAre());
    }

    vk::Device Device() const { return instance->GetDevice(); }
    // The buffer is asked for at each call and not cached, so code that runs after a Finish does
    // not go on with one fetched earlier.
    vk::CommandBuffer Cmd() const { return scheduler->CommandBuffer(); }

    // The reference stays good when later images make the vector grow, because the vector holds
    // pointers and the image itself does not move.
    GpuImage& MakeImage(vk::Format format, uint32_t width, uint32_t height) {
        images.push_back(std::make_unique<GpuImage>(Device(), instance->GetAllocator(), format,
                                                    width, height));
        return *images.back();
    }

    // A source holding the bytes, left in SHADER_READ_ONLY_OPTIMAL.
    GpuImage& Source(vk::Format format, uint32_t width, uint32_t height,
                     std::span<const uint8_t> bytes) {
        GpuImage& image = MakeImage(format, width, height);
        // The copy below is only recorded here, so the staging buffer is kept in the fixture and
        // not in a local that would be gone before the GPU reads it.
        buffers.push_back(std::make_unique<HostBuffer>(instance->GetAllocator(), bytes.size()));
        std::memcpy(buffers.back()->mapped, bytes.data(), bytes.size());
        // Makes the host's writes visible to the device when the memory is not host-coherent.
        vmaFlushAllocation(instance->GetAllocator(), buffers.back()->allocation, 0, VK_WHOLE_SIZE);
        const vk::CommandBuffer cmd = Cmd();
        // A new image has no earlier work to wait for, hence the empty source stage and access.
        Barrier(cmd, image.frame.image, vk::ImageLayout::eUndefined,
                vk::ImageLayout::eTransferDstOptimal, vk::PipelineStageFlagBits2::eNone, {},
                vk::PipelineStageFlagBits2::eCopy, vk::AccessFlagBits2::eTransferWrite);
        // Row length and image height stay zero, which means tightly packed rows: the bytes must
        // be width * height texels with no padding.
        const vk::BufferImageCopy region{
            .imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
            .imageExtent = {width, height, 1},
        };
        cmd.copyBufferToImage(buffers.back()->buffer, image.frame.image,
                              vk::ImageLayout::eTransferDstOptimal, region);
        // Without this the fragment shader could sample before the copy's writes are visible.
        Barrier(cmd, image.frame.image, vk::ImageLayout::eTransferDstOptimal,
                vk::ImageLayout::eShaderReadOnlyOptimal, vk::PipelineStageFlagBits2::eCopy,
                vk::AccessFlagBits2::eTransferWrite, vk::PipelineStageFlagBits2::eFragmentShader,
                vk::AccessFlagBits2::eShaderRead);
        return image;
    }

    // An RGBA8 target whose old contents are a loud magenta, left in COLOR_ATTACHMENT_OPTIMAL.
    GpuImage& Target(uint32_t width, uint32_t height,
                     vk::Format format = vk::Format::eR8G8B8A8Unorm) {
        GpuImage& image = MakeImage(format, width, height);
        const vk::CommandBuffer cmd = Cmd();
        Barrier(cmd, image.frame.image, vk::ImageLayout::eUndefined,
                vk::ImageLayout::eTransferDstOptimal, vk::PipelineStageFlagBits2::eNone, {},
                vk::PipelineStageFlagBits2::eClear, vk::AccessFlagBits2::eTransferWrite);
        // Pixels that a pass fails to cover keep this colour and so stand out in the comparison.
        cmd.clearColorImage(image.frame.image, vk::ImageLayout::eTransferDstOptimal,
                            vk::ClearColorValue{std::array{1.f, 0.f, 1.f, 1.f}},
                            vk::ImageSubresourceRange{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1});
        Barrier(cmd, image.frame.image, vk::ImageLayout::eTransferDstOptimal,
                vk::ImageLayout::eColorAttachmentOptimal, vk::PipelineStageFlagBits2::eClear,
                vk::AccessFlagBits2::eTransferWrite,
                vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                vk::AccessFlagBits2::eColorAttachmentWrite);
        return image;
    }

    // The bytes of an image a pass left in GENERAL, after the GPU is done.
    std::vector<uint8_t> ReadBack(const GpuImage& image, uint32_t bytes_per_pixel = 4) {
        const uint32_t width = image.frame.width, height = image.frame.height;
        // A local is enough here because Finish is called before the function returns. A 2x2 float
        // target at 16 bytes per pixel needs 64 bytes; the caller must pass the size that fits the
        // image's format.
        HostBuffer buffer(instance->GetAllocator(), uint64_t{width} * height * bytes_per_pixel);
        const vk::CommandBuffer cmd = Cmd();
        // The old layout is stated as GENERAL, so the image must come straight from a pass. It
        // ends in TRANSFER_SRC_OPTIMAL, so a second call needs another pass in between.
        Barrier(cmd, image.frame.image, vk::ImageLayout::eGeneral,
                vk::ImageLayout::eTransferSrcOptimal,
                vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                vk::AccessFlagBits2::eColorAttachmentWrite, vk::PipelineStageFlagBits2::eCopy,
                vk::AccessFlagBits2::eTransferRead);
        const vk::BufferImageCopy region{
            .imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
            .imageExtent = {width, height, 1},
        };
        cmd.copyImageToBuffer(image.frame.image, vk::ImageLayout::eTransferSrcOptimal, buffer.buffer,
                              region);
        scheduler->Finish();
        // Needed after Finish and before the read, so that the host does not see stale cached
        // bytes in memory that is not coherent.
        vmaInvalidateAllocation(instance->GetAllocator(), buffer.allocation, 0, VK_WHOLE_SIZE);
        return {buffer.mapped, buffer.mapped + buffer.size};
    }

    ValidationWatch watch;
    std::unique_ptr<Vulkan::Instance> instance;
    std::unique_ptr<Vulkan::Scheduler> scheduler;
    std::vector<std::unique_ptr<GpuImage>> images;
    std::vector<std::unique_ptr<HostBuffer>> buffers;
};

// A value in [0, 1] as the 8-bit UNORM byte a target stores.
inline uint8_t ToUnorm8(double value) {
    // Clamping first keeps the cast in range, and adding 0.5 rounds to the nearest byte: 0.7354 *
    // 255 + 0.5 is 188.03, stored as 188.
    return static_cast<uint8_t>(std::clamp(value, 0.0, 1.0) * 255.0 + 0.5);
}

} // namespace VulkanTest
