/*
 * Shows display buffers by copying them whole from guest memory, and stands in for the pipeline
 * start steps with functions that only log. FindImage returns the image for a description, making
 * it on first use; PrepareImage then reads the guest bytes into staging memory and has the runtime
 * upload them into that image. The start steps are reached through one process-wide pointer, which
 * SetPipelineStartSteps can swap. Once flags keep each warning to a single line.
 */
#include "video_core/renderer_vulkan/pending_presenter_neighbours.h"

#include <cstring>
#include <mutex>
#include <span>
#include <vector>

#include "common/assert.h"
#include "core/libraries/videoout/buffer.h"
#include "video_core/renderer_vulkan/runtime_core_seam.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_staging_buffer_pool.h"

namespace Vulkan {

namespace {

void AnnounceDisplayImages() {
    static std::once_flag once;
    std::call_once(once, [] {
        LOG_WARNING("Render.Vulkan", "Texture cache not built yet: display buffers are uploaded "
                                     "whole from their linear guest bytes");
    });
}

PendingPipelineStart g_default_steps;
PendingPipelineStart* g_steps = &g_default_steps;

} // namespace

PendingDisplayImages::PendingDisplayImages(const Instance& instance_, Runtime& runtime_)
    : instance(instance_), runtime(runtime_) {}

PendingDisplayImages::~PendingDisplayImages() {
    // The images were built with view_slots and the runtime, so they are destroyed while both
    // still exist.
    images.clear();
}

VideoCore::Image& PendingDisplayImages::FindImage(
    const Libraries::VideoOut::BufferAttributeGroup& attribute, uint64_t address) {
    AnnounceDisplayImages();
    const auto& a = attribute.attrib;
    // The whole description is part of the key: the same address seen as 1280x720 and later as
    // 1920x1080 gives two images, and the first stays until destruction.
    const Key key{address, a.pixel_format, a.tiling_mode, a.width, a.height};
    auto it = images.find(key);
    if (it == images.end()) {
        const VideoCore::DisplayBufferAttributes display{
            .pixel_format = a.pixel_format,
            .tiling_mode = a.tiling_mode,
            .width = a.width,
            .height = a.height,
        };
        const VideoCore::ImageInfo info(display, address);
        ASSERT_MSG(info.IsUsable(), "Display buffer at {:#x} cannot be described", address);
        it = images
                 .emplace(key, std::make_unique<VideoCore::Image>(instance, runtime, view_slots,
                                                                  info))
                 .first;
        it->second->flags |= 0x10;  // a display buffer
    }
    return *it->second;
}

void PendingDisplayImages::PrepareImage(VideoCore::Image& image) {
    const VideoCore::ImageInfo& info = image.info;
    // The pitch counts texels of 4 bytes: 1920 by 1080 rows gives 7680 bytes a row and 8,294,400
    // in all. Starting from a 64-bit 4-byte product keeps large sizes from wrapping.
    const uint64_t row_bytes = uint64_t{info.pitch} * 4;
    const uint64_t size = row_bytes * info.height;
    const StagingBufferRef staging =
        runtime.GetStagingPool().Request(size, VideoCore::MemoryUsage::HostUncached);
    if (!gpu_read_guest_memory(info.guest_address, staging.mapped_data, size)) {
        LOG_ERROR("Render.Vulkan", "Display buffer at {:#x} ({} bytes) cannot be read",
                  info.guest_address, size);
        // Staging memory can still hold the bytes of an earlier request, so it is cleared rather
        // than uploaded as it is.
        std::memset(staging.mapped_data, 0, size);
    }
    const vk::BufferImageCopy region{
        .bufferOffset = staging.offset,
        .bufferRowLength = info.pitch,
        .bufferImageHeight = info.height,
        .imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
        .imageExtent = {info.width, info.height, 1},
    };
    runtime.UploadImage(&image, staging.buffer, std::span(&region, 1));
}

void PendingDisplayImages::TouchImage(VideoCore::Image&) {}

void PendingPipelineStart::StartupDiskCache() {
    static std::once_flag once;
    std::call_once(once, [] {
        LOG_WARNING("Render.Vulkan", "Pipeline cache not built yet: no disk shader cache start");
    });
}

bool PendingPipelineStart::StartBackgroundWarmUp() {
    static std::once_flag once;
    std::call_once(once, [] {
        LOG_WARNING("Render.Vulkan", "Pipeline cache not built yet: no pipeline warm-up");
    });
    return true;
}

void PendingPipelineStart::WarmUp(const std::function<void(uint32_t, uint32_t)>&) {
    static std::once_flag once;
    std::call_once(once, [] {
        LOG_WARNING("Render.Vulkan", "Pipeline cache not built yet: no pipeline warm-up");
    });
}

PendingPipelineStart& PipelineStartSteps() {
    return *g_steps;
}

// Only the pointer is kept: the object must outlive its use, or be replaced before it goes. The
// pointer is a plain variable, with no lock around the swap.
void SetPipelineStartSteps(PendingPipelineStart* steps) {
    g_steps = steps ? steps : &g_default_steps;
}

PendingRasterizer::PendingRasterizer(const Instance& instance, Runtime& runtime)
    : texture_cache(instance, runtime) {
    static std::once_flag once;
    std::call_once(once, [] {
        LOG_WARNING("Render.Vulkan",
                    "Rasterizer not built yet: the game's draws and dispatches are not drawn");
    });
}

} // namespace Vulkan
