// Copies that involve depth images: depth-stencil to depth-stencil, and
// between a colour image and a depth image that share guest memory.
#include <algorithm>

#include "common/assert.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {
namespace {

constexpr uint64_t kCopyStage = VK_PIPELINE_STAGE_2_COPY_BIT;
constexpr uint64_t kTransferRead = VK_ACCESS_2_TRANSFER_READ_BIT;
constexpr uint64_t kTransferWrite = VK_ACCESS_2_TRANSFER_WRITE_BIT;

} // namespace

// Both transitions are queued before a single flush, so one flush covers both images, and images
// that need no transition cause none at all.
void Runtime::CopyDepthStencil(VideoCore::Image* src, VideoCore::Image* dst,
                               const VideoCore::SubresourceRange& range) {
    // vkCmdCopyImage is not allowed inside a render pass instance, so an open one has to end
    // first.
    scheduler.EndRendering();
    const bool src_queued =
        QueueTransition(src, vk::ImageLayout::eTransferSrcOptimal, kCopyStage, kTransferRead);
    const bool dst_queued =
        QueueTransition(dst, vk::ImageLayout::eTransferDstOptimal, kCopyStage, kTransferWrite);
    if (src_queued || dst_queued) {
        FlushBarriers();
    }
    // Neither image is read or written outside its own extent and layers.
    const uint32_t common = std::min(src->info.layers, dst->info.layers);
    // The inner min keeps the unsigned subtraction from wrapping. With 6 common layers, base 4 and
    // count 4 give 2 layers; base 8 gives 6 - 6 = 0 and the copy is skipped.
    const uint32_t layers =
        std::min(range.array_layer_count, common - std::min(range.base_array_layer, common));
    if (layers == 0) {
        return;
    }
    // Only aspects present in both images are copied, and only mip level 0.
    const vk::ImageSubresourceLayers subresource{src->aspect_mask & dst->aspect_mask, 0,
                                                 range.base_array_layer, layers};
    const vk::ImageCopy region{subresource, {}, subresource, {},
                               {std::min(src->info.width, dst->info.width),
                                std::min(src->info.height, dst->info.height), 1}};
    // Handles and region are captured by value, so the recorded command does not depend on the
    // Image objects.
    scheduler.Record([source = src->Handle(), target = dst->Handle(), region](vk::CommandBuffer cmd) {
        cmd.copyImage(source, vk::ImageLayout::eTransferSrcOptimal, target,
                      vk::ImageLayout::eTransferDstOptimal, region);
    });
    // The low four flag bits give way to kGpuModified; the early return above leaves them
    // untouched.
    dst->flags = (dst->flags & ~0xFu) | VideoCore::Image::kGpuModified;
}

} // namespace Vulkan
