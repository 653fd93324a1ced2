/*
 * Draws offscreen and hands the pixels back as bytes, so a test can check them without a window. A
 * test asks the fixture for a target; each frame on it records clear, drawing and copy into one
 * command buffer, submits that and blocks on a fence before returning. Because a target's frames
 * run strictly one after another, a single command buffer, fence and readback buffer can be
 * reused. The device belongs to the fixture's instance, so teardown releases targets and overlays
 * before it and reads the validation messages last.
 */
#pragma once
// Lavapipe with validation, one RGBA8 target image cleared to a known colour, and frames that
// record the overlay (or any drawing) into a command buffer, submit it and read the target back.
// Each frame's tick is its submission number; the GPU is known to be done with it once read.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <vk_mem_alloc.h>

#include "gpu/shim/overlay/overlay_state.h"
#include "tests/overlay/overlay_fixture.h"
#include "tests/vulkan/harness/picture_files.h"
#include "tests/vulkan/harness/vulkan_harness.h"
#include "tests/vulkan/host_buffer.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "tests/support/hang_bound.h"

namespace OverlayTest {

// In the byte order of an RGBA8 pixel, so a pixel the drawing left alone can be compared with it
// directly.
inline constexpr std::array<uint8_t, 4> kBackground{0, 0, 64, 255};

// Keeps plain Vulkan handles that its destructor frees, so the instance passed in must outlive it.
class GpuTarget {
public:
    // The format must take 4 bytes per texel, since the readback buffer is sized for that: a 64 x
    // 32 target gets 8192 bytes.
    GpuTarget(const Vulkan::Instance& instance, uint32_t width, uint32_t height,
              vk::Format format = vk::Format::eR8G8B8A8Unorm)
        : device(instance.GetDevice()), allocator(instance.GetAllocator()), width_(width),
          height_(height), readback(allocator, vk::DeviceSize{width} * height * 4) {
        // The frame needs all three usages: the attachment for drawing, the transfer destination
        // for the clear and the transfer source for the copy.
        const VkImageCreateInfo image_info = VulkanTest::Image2DInfo(
            format, width, height,
            VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                VK_IMAGE_USAGE_TRANSFER_DST_BIT);
        const VmaAllocationCreateInfo alloc_info{.usage = VMA_MEMORY_USAGE_AUTO};
        VkImage raw = VK_NULL_HANDLE;
        EXPECT_EQ(vmaCreateImage(allocator, &image_info, &alloc_info, &raw, &allocation, nullptr),
                  VK_SUCCESS);
        image = raw;
        view = device.createImageView(vk::ImageViewCreateInfo{
                                          .image = image,
                                          .viewType = vk::ImageViewType::e2D,
                                          .format = format,
                                          .subresourceRange = kRange,
                                      })
                   .value;
        // The reset flag lets begin() in Frame reset the one command buffer implicitly; without it
        // a second frame could not record into it.
        pool = device
                   .createCommandPool(vk::CommandPoolCreateInfo{
                       .flags = vk::CommandPoolCreateFlagBits::eResetCommandBuffer,
                       .queueFamilyIndex = instance.GetGraphicsQueueFamilyIndex()})
                   .value;
        cmd = device
                  .allocateCommandBuffers(vk::CommandBufferAllocateInfo{
                      .commandPool = pool, .commandBufferCount = 1})
                  .value.front();
        // Starts unsignalled, as a submission requires; Frame resets it after each wait to restore
        // that state.
        fence = device.createFence({}).value;
        queue = instance.GetGraphicsQueue();
    }
    // Nothing may be destroyed while the GPU uses it, hence the wait. The command buffer is freed
    // with its pool, and the view goes before its image.
    ~GpuTarget() {
        (void)device.waitIdle();
        device.destroyFence(fence);
        device.destroyCommandPool(pool);
        device.destroyImageView(view);
        vmaDestroyImage(allocator, image, allocation);
    }

    uint32_t Width() const { return width_; }
    uint32_t Height() const { return height_; }
    uint64_t Tick() const { return tick; }

    // Clears the target, runs `draw` with the image in COLOR_ATTACHMENT_OPTIMAL, reads it back.
    // `gpu_done` is the tick the drawing may assume the GPU has reached.
    std::vector<uint8_t> Frame(const std::function<void(vk::CommandBuffer, vk::ImageView,
                                                        Overlay::FrameTicks)>& draw,
                               uint64_t gpu_done) {
        // Raised before recording, so the first frame is tick 1 and Tick() afterwards names the
        // frame just read.
        ++tick;
        (void)cmd.begin(vk::CommandBufferBeginInfo{
            .flags = vk::CommandBufferUsageFlagBits::eOneTimeSubmit});
        // Starting from the undefined layout discards the old contents, which the clear replaces
        // anyway. It also fits both a new image and one that the last frame left as a transfer
        // source.
        Barrier(vk::ImageLayout::eUndefined, vk::ImageLayout::eTransferDstOptimal,
                vk::PipelineStageFlagBits2::eAllCommands, vk::AccessFlagBits2::eNone,
                vk::PipelineStageFlagBits2::eClear, vk::AccessFlagBits2::eTransferWrite);
        vk::ClearColorValue clear;
        for (int i = 0; i < 4; ++i) {
            // A UNORM format turns 64 / 255 back into byte 64.
            clear.float32[i] = kBackground[i] / 255.0f;
        }
        cmd.clearColorImage(image, vk::ImageLayout::eTransferDstOptimal, clear, kRange);
        // Attachment reads are included because blending, or a pass that loads the target, must
        // see the finished clear.
        Barrier(vk::ImageLayout::eTransferDstOptimal, vk::ImageLayout::eColorAttachmentOptimal,
                vk::PipelineStageFlagBits2::eClear, vk::AccessFlagBits2::eTransferWrite,
                vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                vk::AccessFlagBits2::eColorAttachmentRead | vk::AccessFlagBits2::eColorAttachmentWrite);
        // The callback only records. It must end any rendering it begins and leave the image in
        // the attachment layout, which the next barrier names as the old one.
        draw(cmd, view, {tick, gpu_done});
        Barrier(vk::ImageLayout::eColorAttachmentOptimal, vk::ImageLayout::eTransferSrcOptimal,
                vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                vk::AccessFlagBits2::eColorAttachmentWrite, vk::PipelineStageFlagBits2::eCopy,
                vk::AccessFlagBits2::eTransferRead);
        // With no row length given, the rows are packed tightly, which the offsets in PixelAt rely
        // on.
        cmd.copyImageToBuffer(image, vk::ImageLayout::eTransferSrcOptimal, readback.buffer,
                              vk::BufferImageCopy{
                                  .imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                  .imageExtent = {width_, height_, 1}});
        // The fence tells that the copy has finished but does not make its writes visible to the
        // host; this barrier does.
        const vk::BufferMemoryBarrier2 to_host{
            .srcStageMask = vk::PipelineStageFlagBits2::eCopy,
            .srcAccessMask = vk::AccessFlagBits2::eTransferWrite,
            .dstStageMask = vk::PipelineStageFlagBits2::eHost,
            .dstAccessMask = vk::AccessFlagBits2::eHostRead,
            .buffer = readback.buffer,
            .size = VK_WHOLE_SIZE,
        };
        cmd.pipelineBarrier2(
            vk::DependencyInfo{.bufferMemoryBarrierCount = 1, .pBufferMemoryBarriers = &to_host});
        (void)cmd.end();
        const vk::CommandBufferSubmitInfo command_info{.commandBuffer = cmd};
        EXPECT_EQ(queue.submit2(vk::SubmitInfo2{.commandBufferInfoCount = 1,
                                                .pCommandBufferInfos = &command_info},
                                fence),
                  vk::Result::eSuccess);
        // The bound turns a GPU hang into a test failure instead of an endless wait.
        EXPECT_EQ(device.waitForFences(fence, true, TestSupport::kHangBoundNanoseconds), vk::Result::eSuccess);
        (void)device.resetFences(fence);
        // Needed where the mapped memory is not host coherent: the CPU could otherwise read stale
        // cached bytes.
        vmaInvalidateAllocation(allocator, readback.allocation, 0, VK_WHOLE_SIZE);
        // Returns a copy, so frames can be compared after the next one overwrites the buffer.
        return {readback.mapped, readback.mapped + readback.size};
    }

    // The tick argument is read before Frame raises it, so it names the previous frame, already
    // waited for. On the third call the overlay gets tick 3 with 2 as done.
    std::vector<uint8_t> DrawOverlay(Overlay::OverlayState& overlay) {
        return Frame(
            [&](vk::CommandBuffer command, vk::ImageView target, Overlay::FrameTicks ticks) {
                overlay.Draw(command, target, {width_, height_}, ticks);
            },
            tick);
    }

private:
    static constexpr vk::ImageSubresourceRange kRange{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};

    // Works on the command buffer being recorded, so it is valid only between begin and end.
    void Barrier(vk::ImageLayout from, vk::ImageLayout to, vk::PipelineStageFlags2 src_stage,
                 vk::AccessFlags2 src_access, vk::PipelineStageFlags2 dst_stage,
                 vk::AccessFlags2 dst_access) {
        const vk::ImageMemoryBarrier2 barrier{
            .srcStageMask = src_stage,
            .srcAccessMask = src_access,
            .dstStageMask = dst_stage,
            .dstAccessMask = dst_access,
            .oldLayout = from,
            .newLayout = to,
            .image = image,
            .subresourceRange = kRange,
        };
        cmd.pipelineBarrier2(
            vk::DependencyInfo{.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &barrier});
    }

    vk::Device device;
    VmaAllocator allocator;
    uint32_t width_, height_;
    // Must stay declared after the allocator, which its initializer uses.
    VulkanTest::HostBuffer readback;
    vk::Image image;
    VmaAllocation allocation = nullptr;
    vk::ImageView view;
    vk::CommandPool pool;
    vk::CommandBuffer cmd;
    vk::Fence fence;
    vk::Queue queue;
    uint64_t tick = 0;
};

class OverlayGpuTest : public VulkanTest::LavapipeTest {
protected:
    void SetUpOnLavapipe() override {
        // Keeps what instance creation prints out of the test's output.
        testing::internal::CaptureStdout();
        instance = std::make_unique<Vulkan::Instance>(-1, true);
        testing::internal::GetCapturedStdout();
    }
    void TearDownOnLavapipe() override {
        // The instance is still null if setup did not get as far as creating it.
        if (instance) {
            (void)instance->GetDevice().waitIdle();
        }
        targets.clear();
        rigs.clear();
        instance.reset();
        // Checked after the instance is gone, so messages raised by the destruction above count
        // too.
        EXPECT_THAT(watch.Unexpected(), testing::ElementsAre());
    }

    // Each target is allocated separately, so the returned reference stays valid when a later call
    // grows the vector. It lasts until teardown.
    GpuTarget& Target(uint32_t width, uint32_t height,
                      vk::Format format = vk::Format::eR8G8B8A8Unorm) {
        targets.push_back(std::make_unique<GpuTarget>(*instance, width, height, format));
        return *targets.back();
    }

    VulkanTest::ValidationWatch watch;
    std::unique_ptr<Vulkan::Instance> instance;
    std::vector<std::unique_ptr<GpuTarget>> targets;
    std::vector<std::unique_ptr<OverlayRig>> rigs;  // destroyed before the instance
};

// Does no bounds check: x and y must lie inside the image. In a 4 pixel wide image, x 1 and y 2
// give byte offset (2 * 4 + 1) * 4 = 36.
inline std::array<uint8_t, 4> PixelAt(const std::vector<uint8_t>& pixels, uint32_t width,
                                      uint32_t x, uint32_t y) {
    const size_t at = (size_t{y} * width + x) * 4;
    return {pixels[at], pixels[at + 1], pixels[at + 2], pixels[at + 3]};
}

} // namespace OverlayTest
