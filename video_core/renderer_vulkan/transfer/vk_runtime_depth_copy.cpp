// Copies that involve depth images: depth-stencil to depth-stencil, and
// between a colour image and a depth image that share guest memory.
#include <algorithm>

#include <vulkan/vulkan_format_traits.hpp>

#include "common/assert.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/texture_cache/blit_helper.h"

namespace Vulkan {
vk::Extent3D ClampedCopyExtent(const VideoCore::ImageInfo& src, const VideoCore::ImageInfo& dst) {
    return {std::min(src.width, dst.width), std::min(src.height, dst.height),
            std::min(src.depth, dst.depth)};
}

uint64_t ColorDepthScratchSize(const VideoCore::ImageInfo& src, const VideoCore::ImageInfo& dst) {
    const vk::BufferImageCopy region{
        .imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, src.layers},
        .imageExtent = ClampedCopyExtent(src, dst)};
    // The bytes are written in the source's layout and read in the destination's.
    return std::max(BufferImageCopySize(region, src.pixel_format),
                    BufferImageCopySize(region, dst.pixel_format));
}

void Runtime::CopyDepthStencil(VideoCore::Image* src, VideoCore::Image* dst,
                               const VideoCore::SubresourceRange& range) {
    scheduler.EndRendering();
    if (QueueTransferPair(src, dst, kCopyStage)) {
        FlushBarriers();
    }
    // Neither image is read or written outside its own extent and layers.
    const uint32_t common = std::min(src->info.layers, dst->info.layers);
    const uint32_t layers =
        std::min(range.layer_count, common - std::min(range.base_layer, common));
    if (layers == 0) {
        return;
    }
    const vk::ImageSubresourceLayers subresource{src->aspect_mask & dst->aspect_mask, 0,
                                                 range.base_layer, layers};
    vk::Extent3D extent = ClampedCopyExtent(src->info, dst->info);
    extent.depth = 1;
    const vk::ImageCopy region{subresource, {}, subresource, {}, extent};
    scheduler.Record([source = src->Handle(), target = dst->Handle(),
                      region](vk::CommandBuffer cmd) {
        cmd.copyImage(source, vk::ImageLayout::eTransferSrcOptimal, target,
                      vk::ImageLayout::eTransferDstOptimal, region);
    });
    dst->flags = (dst->flags & ~VideoCore::Image::kDirtyBits) | VideoCore::Image::kGpuModified;
}

void Runtime::CopyColorAndDepth(VideoCore::Image* src, VideoCore::Image* dst) {
    const bool dst_depth = dst->info.IsDepth();
    const bool dst_ms = dst_depth && dst->info.guest_samples >= 2;
    if (src->info.samples == 1) {
        if (dst->info.samples == 1 && !dst_ms) {
            const bool direct = (instance.GetCapabilities().maintenance8 && !ignore_maintenance8) ||
                                src->info.IsDepth() == dst_depth;
            if (direct) {
                CopyImage(src, dst);
                return;
            }
            // Scratch for exactly this copy; the pool keeps it from other
            // requests until the GPU has passed it. Buffer offsets of image
            // copies are whole texels, and of depth copies multiples of 4.
            const uint64_t alignment =
                std::max({4u, uint32_t{vk::blockSize(src->info.pixel_format)},
                          uint32_t{vk::blockSize(dst->info.pixel_format)}});
            const StagingBufferRef scratch =
                staging_pool.Request(ColorDepthScratchSize(src->info, dst->info),
                                     VideoCore::MemoryUsage::DeviceLocal, alignment, false);
            CopyImageWithBuffer(src, dst, scratch.buffer, scratch.offset);
            return;
        }
        if (dst_depth) {
            // The blit reads the source's own single-sample backing.
            SetBackingSamples(src, 1, true);
            scheduler.EndRendering();
            const bool src_queued = QueueTransition(src, vk::ImageLayout::eShaderReadOnlyOptimal,
                                                    VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                                                    VK_ACCESS_2_SHADER_READ_BIT);
            const bool dst_queued = QueueTransition(
                dst, vk::ImageLayout::eDepthStencilAttachmentOptimal,
                VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT |
                    VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT,
                VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT);
            if (src_queued || dst_queued) {
                FlushBarriers();
            }
            // Only texels both images have: the source is never read past its end.
            const vk::Extent3D extent = ClampedCopyExtent(src->info, dst->info);
            blit->ReinterpretColorAsMsDepth(extent.width, extent.height,
                                            static_cast<uint32_t>(dst->backing->image.create_info.samples),
                                            src->info.pixel_format, dst->info.pixel_format, src->Handle(),
                                            dst->Handle());
            return;
        }
    }
    LOG_WARNING("Render.Vulkan", "Unimplemented depth overlap copy");
}

} // namespace Vulkan
