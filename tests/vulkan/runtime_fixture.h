#pragma once
// The fixture of the Vulkan::Runtime tests: lavapipe with synchronisation
// validation, one recorder-thread scheduler whose submissions flush the
// runtime's barriers (as the rasterizer's callback does), and helpers for
// host-visible buffers and images.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <vulkan/vulkan_format_traits.hpp>

#include "tests/vulkan/harness/vulkan_harness.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/device/runtime_settings_bridge.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/texture_cache/image.h"

namespace VulkanTest {

// The bytes of [address, address + size) that a fake guest memory of [begin, end) holds, counted
// from the address: what a test cache answers for its mapped memory.
inline uint64_t MappedBytesIn(uint64_t begin, uint64_t end, uint64_t address, uint64_t size) {
    return address >= begin && address < end ? std::min(size, end - address) : 0;
}

// A linear guest image of the format's own texel size, its layout sized by the
// description's rules; depth and stencil follow the format.
inline VideoCore::ImageInfo MakeImageInfo(vk::Format format, AmdGpu::ImageType type,
                                          uint32_t width, uint32_t height, uint32_t depth = 1,
                                          uint32_t layers = 1, uint32_t levels = 1,
                                          uint32_t samples = 1, uint32_t guest_samples = 0) {
    VideoCore::ImageInfo info;
    info.pixel_format = format;
    info.type = type;
    info.width = width;
    info.height = height;
    info.depth = depth;
    info.layers = layers;
    info.levels = levels;
    info.samples = samples;
    info.guest_samples = guest_samples ? guest_samples : samples;
    info.pitch = width;
    info.bits_per_block = vk::blockSize(format) * 8;
    if (vk::isCompressed(format)) {
        info.flags |= VideoCore::BlockCompressed;
    }
    const std::string_view first = vk::componentName(format, 0);
    if (first == "D" || first == "S") {
        info.flags |= VideoCore::Depth;
        if (vk::componentCount(format) == 2) {
            info.flags |= VideoCore::Stencil;
        }
    }
    if (type == AmdGpu::ImageType::Color3D) {
        info.flags |= VideoCore::Volume;
    }
    info.UpdateSize();
    // A guest descriptor names the pitch its layout aligns to.
    info.pitch = info.mips[0].pitch;
    info.UpdateSize();
    return info;
}

class RuntimeTest : public LavapipeTest {
protected:
    void SetUpOnLavapipe() override {
        // Read once per process, at its first instance; not left set for the tests after this
        // one (tests that must run without it run in a fresh process).
        setenv("DUSKREND_VK_VALIDATION_SYNC", "1", 1);
        testing::internal::CaptureStdout();
        instance = std::make_unique<Vulkan::Instance>(-1, true);
        testing::internal::GetCapturedStdout();
        unsetenv("DUSKREND_VK_VALIDATION_SYNC");
        scheduler = std::make_unique<Vulkan::Scheduler>(*instance, true);
        runtime = std::make_unique<Vulkan::Runtime>(*instance, *scheduler);
        // As the rasterizer does: no pending access crosses a submission.
        scheduler->SetOnSubmit([this](Vulkan::SubmitInfo&) { runtime->FlushBarriers(); });
    }
    void TearDownOnLavapipe() override {
        scheduler->Finish();
        images.clear();
        view_slots = {};
        runtime.reset();
        scheduler.reset();
        instance.reset();
        set_gpu_disabled_optimizations_mask(0);
        EXPECT_THAT(watch.Unexpected(), testing::ElementsAre());
    }

    // Host-visible and mapped: the tests write and read it directly.
    std::unique_ptr<VideoCore::Buffer> MakeBuffer(uint64_t size) {
        return std::make_unique<VideoCore::Buffer>(*instance, 0, size,
                                                   VideoCore::MemoryUsage::HostCached);
    }
    static uint32_t* MappedWords(VideoCore::Buffer& buffer) {
        return reinterpret_cast<uint32_t*>(buffer.MappedData().data());
    }
    static std::vector<uint32_t> Words(VideoCore::Buffer& buffer) {
        buffer.Invalidate(0, VK_WHOLE_SIZE);
        const std::span<const uint8_t> bytes = buffer.MappedData();
        std::vector<uint32_t> words(bytes.size() / 4);
        std::memcpy(words.data(), bytes.data(), words.size() * 4);
        return words;
    }
    VideoCore::Image* MakeImage(const VideoCore::ImageInfo& info) {
        images.push_back(
            std::make_unique<VideoCore::Image>(*instance, *runtime, view_slots, info));
        return images.back().get();
    }
    // An RGBA8 2D image, multisampled when samples > 1.
    VideoCore::Image* MakeImage(uint32_t width, uint32_t height, uint32_t mips, uint32_t samples) {
        return MakeImage(MakeImageInfo(vk::Format::eR8G8B8A8Unorm, AmdGpu::ImageType::Color2D,
                                       width, height, 1, 1, mips, samples));
    }
    // One tightly packed RGBA8 region per mip, one after another in the buffer.
    static std::vector<vk::BufferImageCopy> MipRegions(uint32_t width, uint32_t height,
                                                       uint32_t mips, uint32_t layers = 1) {
        std::vector<vk::BufferImageCopy> regions;
        uint64_t offset = 0;
        for (uint32_t mip = 0; mip < mips; ++mip) {
            const uint32_t w = std::max(width >> mip, 1u), h = std::max(height >> mip, 1u);
            regions.push_back({.bufferOffset = offset,
                               .imageSubresource = {vk::ImageAspectFlagBits::eColor, mip, 0,
                                                    layers},
                               .imageExtent = {w, h, 1}});
            offset += uint64_t{w} * h * 4 * layers;
        }
        return regions;
    }
    // The host reads what the transfers (or the given stage) wrote once the submission is done.
    void FinishForHost(vk::PipelineStageFlags2 stage = vk::PipelineStageFlagBits2::eAllTransfer,
                       vk::AccessFlags2 access = vk::AccessFlagBits2::eTransferWrite) {
        runtime->FlushBarriers();
        scheduler->Record([stage, access](vk::CommandBuffer cmd) {
            const vk::MemoryBarrier2 barrier{
                .srcStageMask = stage,
                .srcAccessMask = access,
                .dstStageMask = vk::PipelineStageFlagBits2::eHost,
                .dstAccessMask = vk::AccessFlagBits2::eHostRead,
            };
            cmd.pipelineBarrier2({.memoryBarrierCount = 1, .pMemoryBarriers = &barrier});
        });
        scheduler->Finish();
    }
    static void FillPattern(VideoCore::Buffer& buffer) {
        uint32_t* words = MappedWords(buffer);
        for (uint64_t i = 0; i < buffer.SizeBytes() / 4; ++i) {
            words[i] = 0x5A00'0000u ^ static_cast<uint32_t>(i * 2654435761u);
        }
        buffer.Flush(0, VK_WHOLE_SIZE);
    }

    ValidationWatch watch;
    std::unique_ptr<Vulkan::Instance> instance;
    std::unique_ptr<Vulkan::Scheduler> scheduler;
    std::unique_ptr<Vulkan::Runtime> runtime;
    VideoCore::ImageViewSlots view_slots;
    std::vector<std::unique_ptr<VideoCore::Image>> images;
};

} // namespace VulkanTest
