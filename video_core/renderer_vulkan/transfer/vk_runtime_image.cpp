// Image side of the runtime: layout transitions, uploads, downloads, clears,
// resolves and the switch between an image's sample-count backings.
#include <vulkan/vulkan_format_traits.hpp>

#include "common/assert.h"
#include "video_core/renderer_vulkan/formats/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/transfer/vk_placed_arrays.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime_profile_scope.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/texture_cache/blit_helper.h"

namespace Vulkan {
namespace {

// These masks are uint64_t, the type in which QueueTransition takes its stage and access. Clears
// and resolves have stages of their own, apart from the kCopyStage used for plain copies.
constexpr uint64_t kResolveStage = VK_PIPELINE_STAGE_2_RESOLVE_BIT;
constexpr uint64_t kClearStage = VK_PIPELINE_STAGE_2_CLEAR_BIT;
constexpr uint64_t kTransferRead = VK_ACCESS_2_TRANSFER_READ_BIT;
constexpr uint64_t kTransferWrite = VK_ACCESS_2_TRANSFER_WRITE_BIT;
// The next four masks describe the draw in SetBackingSamples, which samples the old backing in the
// fragment shader and writes the new one as a colour attachment.
constexpr uint64_t kFragmentStage = VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT;
constexpr uint64_t kShaderRead = VK_ACCESS_2_SHADER_READ_BIT;
constexpr uint64_t kColorOutputStage = VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
constexpr uint64_t kColorAttachmentAccess =
    VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT;

// Rounds up, so a partly covered block counts as a whole one: 17 texels in blocks of 4 give (17 +
// 3) / 4 = 5. The divisor must not be 0.
uint32_t CeilDiv(uint32_t value, uint32_t divisor) {
    return (value + divisor - 1) / divisor;
}

} // namespace

// Returns the bytes from bufferOffset to the end of the last block the region touches, which is
// the range the callers check and track for hazards. Padding after the last row is not counted. A
// format without a block size gives 0, which the callers take as nothing to track.
uint32_t BufferImageCopySize(const vk::BufferImageCopy& region, vk::Format format) {
    const uint32_t block_size = vk::blockSize(format);
    if (block_size == 0) {
        return 0;
    }
    const auto extent = vk::blockExtent(format);
    const uint32_t bw = extent[0], bh = extent[1];
    const uint32_t w = region.imageExtent.width, h = region.imageExtent.height;
    // Zero in bufferRowLength or bufferImageHeight means tightly packed in Vulkan, so the image
    // extent stands in for it.
    const uint32_t row = region.bufferRowLength ? region.bufferRowLength : w;
    const uint32_t rows = region.bufferImageHeight ? region.bufferImageHeight : h;
    // Array layers and depth slices both follow one another in the buffer, so they are counted
    // alike. Vulkan requires both counts to be at least 1, which keeps slices - 1 from wrapping.
    const uint32_t slices = region.imageSubresource.layerCount * region.imageExtent.depth;
    // Every row before the last counts with its full pitch, the last only with its copied width.
    // With 8-byte 4x4 blocks, a 16x16 region and a row length of 32 texels, this is 8 * (4 + 8 *
    // (4 - 1 + 4 * 0)) = 224 bytes, not the 256 of four full rows.
    return block_size * (CeilDiv(w, bw) +
                         CeilDiv(row, bw) * (CeilDiv(h, bh) - 1 + CeilDiv(rows, bh) * (slices - 1)));
}

// Queues both sides of an image-to-image transfer. The caller must flush when this returns true,
// before it records the command. The stage has to match that command, as ResolveImage shows with
// its two cases.
bool Runtime::QueueTransferPair(VideoCore::Image* src, VideoCore::Image* dst, uint64_t stage) {
    // Both results go into locals first: calling the second transition inside the || would skip it
    // whenever the first had queued something.
    const bool src_queued =
        QueueTransition(src, vk::ImageLayout::eTransferSrcOptimal, stage, kTransferRead);
    const bool dst_queued =
        QueueTransition(dst, vk::ImageLayout::eTransferDstOptimal, stage, kTransferWrite);
    return src_queued || dst_queued;
}

// Only appends to image_barriers and records nothing itself. The result says whether this call
// added a barrier, so callers can join several transitions and buffer checks into one
// FlushBarriers.
bool Runtime::QueueTransition(VideoCore::Image* image, vk::ImageLayout layout, uint64_t stage,
                              uint64_t access, std::optional<VideoCore::SubresourceRange> range) {
    CallBarrierGuard();
    // The list may already hold barriers from earlier calls, so the result comes from its growth
    // and not from whether it is empty.
    const size_t before = image_barriers.size();
    // A call that queues nothing may still move the recorded stage or fold the subresources.
    if (image->GetBarriers(image_barriers, layout, access, stage, range)) {
        ++layout_serial;
    }
    return image_barriers.size() > before;
}

// Despite the different name this does the same as QueueTransition: the barrier is queued, and the
// caller still has to flush it.
bool Runtime::TransitionImage(VideoCore::Image* image, vk::ImageLayout layout, uint64_t stage,
                              uint64_t access, std::optional<VideoCore::SubresourceRange> range) {
    return QueueTransition(image, layout, stage, access, range);
}

// Copies buffer regions into the backing that has the image's own sample count. Barriers are
// settled for all regions first, then the copies are recorded, and the buffer reads are tracked
// last, so that the upload's own reads do not show up in its hazard checks.
void Runtime::UploadImage(VideoCore::Image* image, const VideoCore::Buffer* buffer,
                          std::span<const vk::BufferImageCopy> regions) {
    // With copy false, texels held by another backing are not carried over. The switch comes first
    // because the transition and the handle below must refer to the backing that receives the
    // upload.
    SetBackingSamples(image, image->info.samples, false);
    // Vulkan allows neither the copy nor its layout transition inside a rendering instance.
    scheduler.EndRendering();
    // The scope lives until the function returns, so barriers and copies both fall under its
    // label.
    const RuntimeProfileScope profile(*this, kImageUploadLabel, *image);
    bool flush = QueueTransition(image, vk::ImageLayout::eTransferDstOptimal, kCopyStage,
                                 kTransferWrite);
    for (const vk::BufferImageCopy& region : regions) {
        const uint32_t n = BufferImageCopySize(region, image->info.pixel_format);
        // Pending takes an inclusive last byte. The test of n keeps a zero size from making that
        // end one less than the start. Once a flush is certain, the remaining regions need no
        // check.
        flush = flush || (n && Pending(buffer, region.bufferOffset, region.bufferOffset + n - 1, false));
    }
    if (flush) {
        FlushBarriers();
    }
    // The regions may arrive in several pieces, so the copy uses the pointer and count passed in
    // and not the caller's span. Handles are captured by value, which keeps the command
    // independent of a later backing switch.
    RecordInPieces(scheduler, regions, [&](const vk::BufferImageCopy* placed, uint32_t count) {
        scheduler.Record([handle = buffer->Handle(), target = image->Handle(), placed,
                          count](vk::CommandBuffer cmd) {
            cmd.copyBufferToImage(handle, target, vk::ImageLayout::eTransferDstOptimal, count,
                                  placed);
        });
    });
    for (const vk::BufferImageCopy& region : regions) {
        const uint32_t n = BufferImageCopySize(region, image->info.pixel_format);
        if (n) {
            TrackBufferAccess(buffer, region.bufferOffset, n, kCopyStage, kTransferRead);
        }
    }
    // The dirty bits go, but kGpuModified is not set here, unlike after a clear or a resolve.
    image->flags &= ~VideoCore::Image::kDirtyBits;
}

// The mirror of UploadImage: same order of switch, barriers, copies and tracking, with the image
// as source and the buffer as destination.
void Runtime::DownloadImage(VideoCore::Image* image, const VideoCore::Buffer* buffer,
                            std::span<const vk::BufferImageCopy> regions) {
    // Here copy is true, because the texels to be read may still lie in a backing with another
    // sample count.
    SetBackingSamples(image, image->info.samples, true);
    scheduler.EndRendering();
    const RuntimeProfileScope profile(*this, kImageDownloadLabel, *image);
    bool flush = QueueTransition(image, vk::ImageLayout::eTransferSrcOptimal, kCopyStage,
                                 kTransferRead);
    for (const vk::BufferImageCopy& region : regions) {
        const uint32_t n = BufferImageCopySize(region, image->info.pixel_format);
        // The last argument is true because this copy writes the buffer, where an upload only
        // reads it. The tracking below records kTransferWrite to match.
        flush = flush || (n && Pending(buffer, region.bufferOffset, region.bufferOffset + n - 1, true));
    }
    if (flush) {
        FlushBarriers();
    }
    RecordInPieces(scheduler, regions, [&](const vk::BufferImageCopy* placed, uint32_t count) {
        scheduler.Record([handle = buffer->Handle(), source = image->Handle(), placed,
                          count](vk::CommandBuffer cmd) {
            cmd.copyImageToBuffer(source, vk::ImageLayout::eTransferSrcOptimal, handle, count,
                                  placed);
        });
    });
    for (const vk::BufferImageCopy& region : regions) {
        const uint32_t n = BufferImageCopySize(region, image->info.pixel_format);
        if (n) {
            TrackBufferAccess(buffer, region.bufferOffset, n, kCopyStage, kTransferWrite);
        }
    }
}

// Clears the backing in use, whatever its sample count, since no switch happens here. Only the
// colour aspect is cleared, and only the given range is transitioned.
void Runtime::ClearImage(VideoCore::Image* image, const VideoCore::SubresourceRange& range,
                         const vk::ClearValue& value) {
    scheduler.EndRendering();
    if (QueueTransition(image, vk::ImageLayout::eTransferDstOptimal, kClearStage, kTransferWrite,
                        range)) {
        FlushBarriers();
    }
    const vk::ImageSubresourceRange clear_range{vk::ImageAspectFlagBits::eColor,
                                                range.base_level, range.level_count,
                                                range.base_layer, range.layer_count};
    scheduler.Record([target = image->Handle(), color = value.color,
                      clear_range](vk::CommandBuffer cmd) {
        cmd.clearColorImage(target, vk::ImageLayout::eTransferDstOptimal, color, clear_range);
    });
    image->flags = (image->flags & ~0xFu) | VideoCore::Image::kGpuModified;
}

// Brings mip 0 of src into a single-sample dst, by a resolve or, if the source's current backing
// has one sample, by a plain copy.
void Runtime::ResolveImage(VideoCore::Image* src, VideoCore::Image* dst,
                           const VideoCore::SubresourceRange& src_range,
                           const VideoCore::SubresourceRange& dst_range) {
    // The old contents of dst are not carried over. This must precede the transitions and the
    // handle lookup below, which would otherwise concern the previous backing.
    SetBackingSamples(dst, 1, false);
    scheduler.EndRendering();
    // The count comes from the backing in use and not from info.samples, as the two can differ
    // after SetBackingSamples.
    const uint32_t samples = src->backing->num_samples;
    // Vulkan's resolve command needs a multisampled source, so one sample means copyImage. The
    // barrier stage follows the same choice, or it would not cover the command recorded below.
    const uint64_t stage = samples == 1 ? kCopyStage : kResolveStage;
    if (QueueTransferPair(src, dst, stage)) {
        FlushBarriers();
    }
    // Both sides name as many layers as the smaller of the two has.
    const uint32_t layers = std::min(src->info.layers, dst->info.layers);
    const vk::ImageSubresourceLayers src_layers{vk::ImageAspectFlagBits::eColor, 0,
                                                src_range.base_layer, layers};
    const vk::ImageSubresourceLayers dst_layers{vk::ImageAspectFlagBits::eColor, 0,
                                                dst_range.base_layer, layers};
    const vk::Extent3D extent{src->info.width, src->info.height, 1};
    const vk::Image source = src->Handle(), target = dst->Handle();
    if (samples == 1) {
        const vk::ImageCopy region{src_layers, {}, dst_layers, {}, extent};
        scheduler.Record([source, target, region](vk::CommandBuffer cmd) {
            cmd.copyImage(source, vk::ImageLayout::eTransferSrcOptimal, target,
                          vk::ImageLayout::eTransferDstOptimal, region);
        });
    } else {
        const vk::ImageResolve region{src_layers, {}, dst_layers, {}, extent};
        scheduler.Record([source, target, region](vk::CommandBuffer cmd) {
            cmd.resolveImage(source, vk::ImageLayout::eTransferSrcOptimal, target,
                             vk::ImageLayout::eTransferDstOptimal, region);
        });
    }
    dst->flags = (dst->flags & ~0xFu) | VideoCore::Image::kGpuModified;
}

// Makes the backing with num_samples current, creating it on first use, and with copy set moves
// the texels over by a draw. Images without a backing, or already at that count, are left alone.
// Old backings stay in the list, so switching back later finds them again.
void Runtime::SetBackingSamples(VideoCore::Image* image, uint32_t num_samples, bool copy) {
    CallBarrierGuard();
    VideoCore::BackingImage* current = image->backing;
    if (!current || current->num_samples == num_samples) {
        return;
    }
    // This stands after the early return, so a depth image may pass through as long as its count
    // does not change.
    ASSERT_MSG(!image->info.IsDepth(), "Swapping samples is only valid for color images");
    VideoCore::BackingImage* target = nullptr;
    for (VideoCore::BackingImage& backing : image->backings) {
        // The match is on the requested count, not on what the device granted. If 8 samples were
        // asked for and 4 granted, the backing is still found under 8 and is not made again.
        if (backing.num_samples == num_samples) {
            target = &backing;
            break;
        }
    }
    if (!target) {
        // Everything but the sample count is taken from the current backing, so both agree in
        // format, size and usage.
        vk::ImageCreateInfo info = current->image.create_info;
        info.samples = LiverpoolToVK::NumSamples(num_samples, image->supported_samples);
        target = &image->AddBacking(info, num_samples);
        const VideoCore::ImageInfo& d = image->info;
        SetObjectName(instance.GetDevice(), target->image.image,
                      "Image {}x{}x{} {} {} {:#x}:{:#x} L:{} M:{} S:{} (backing)", d.width,
                      d.height, d.depth, AmdGpu::NameOf(d.tile_mode), vk::to_string(d.pixel_format),
                      d.guest_address, d.guest_size, d.layers, d.levels, num_samples);
    }
    // Only a single-level, single-layer image carries its texels over.
    if (!copy || image->info.levels != 1 || image->info.layers != 1) {
        // Nothing is recorded on this path: the image just points at the other backing, whose
        // texels are whatever it held before.
        image->backing = target;
        return;
    }
    scheduler.EndRendering();
    // The image still points at the old backing, so this transition prepares the source of the
    // draw. The target is not current yet, so its barrier is written by hand below.
    QueueTransition(image, vk::ImageLayout::eShaderReadOnlyOptimal, kFragmentStage, kShaderRead);
    // The target's old contents are discarded.
    image_barriers.push_back(vk::ImageMemoryBarrier2{
        .srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
        .srcAccessMask = vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite,
        .dstStageMask = vk::PipelineStageFlags2(kColorOutputStage),
        .dstAccessMask = vk::AccessFlags2(kColorAttachmentAccess),
        .oldLayout = vk::ImageLayout::eUndefined,
        .newLayout = vk::ImageLayout::eColorAttachmentOptimal,
        .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .image = target->image.image,
        .subresourceRange = {image->aspect_mask, 0, 1, 0, image->info.layers},
    });
    FlushBarriers();
    // The draw rasterises with the count the backing really has, and reads the one the current
    // backing has: the device's support may have lowered either from its num_samples.
    blit->CopyBetweenMsImages(image->info.width, image->info.height,
                              static_cast<uint32_t>(target->image.create_info.samples), image->info.pixel_format,
                              current->image.create_info.samples != vk::SampleCountFlagBits::e1,
                              current->image.image, target->image.image);
    // The hand-written barrier bypassed QueueTransition, so the resulting state is entered here.
    // Without it the next transition of this backing would start from an outdated layout.
    target->last_state = {kColorOutputStage, kColorAttachmentAccess,
                     vk::ImageLayout::eColorAttachmentOptimal};
    // The barrier covered the whole target, so states of single subresources no longer hold.
    target->subresource_states.clear();
    ++layout_serial;
    // This comes last because the steps above rely on image->backing being the source.
    image->backing = target;
}

} // namespace Vulkan
