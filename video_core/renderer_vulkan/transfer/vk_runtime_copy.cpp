// Copies between images: whole images mip by mip, an image into a mip of
// another, mip 0 of two images that reinterpret the same memory, and copies
// through a scratch buffer where the formats cannot be copied directly.
#include "video_core/renderer_vulkan/transfer/vk_runtime_copy.h"

#include <algorithm>

#include "common/assert.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime_profile_scope.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace Vulkan {
namespace {

// Copies name depth and colour aspects only.
vk::ImageAspectFlags CopyAspect(const VideoCore::Image& image) {
    // A combined depth-stencil image yields depth alone; Vulkan accepts a single aspect bit in a
    // copy between buffer and image.
    return image.aspect_mask & ~vk::ImageAspectFlags(vk::ImageAspectFlagBits::eStencil);
}

// After a copy dst holds what src held, so its own dirty bits are dropped and src's GPU-modified
// mark is carried over.
void TakeOverFlags(const VideoCore::Image& src, VideoCore::Image& dst) {
    dst.flags = (dst.flags & ~VideoCore::Image::kDirtyBits) |
                (src.flags & VideoCore::Image::kGpuModified);
}

} // namespace

// Returns the source and destination layer counts for a copy, given the depth of the 3D side. The
// 3D coercions come first, so the branches below can rely on a 3D image having one layer. The
// result may exceed the layers a 2D image really has; MakeImageCopyRegions clamps it again.
std::pair<uint32_t, uint32_t> SanitizeCopyLayers(const VideoCore::ImageInfo& src,
                                                 const VideoCore::ImageInfo& dst, uint32_t depth) {
    const vk::ImageType s = VideoCore::ConvertImageType(src.type);
    const vk::ImageType d = VideoCore::ConvertImageType(dst.type);
    uint32_t a = src.layers, b = dst.layers;
    // Slices of a 3D image are addressed through the copy's offset and extent, so Vulkan wants its
    // layer count to be 1.
    if (s == vk::ImageType::e3D && a != 1) {
        LOG_WARNING("Render.Vulkan", "Coercing copy 3D source layers {} to 1.", a);
        a = 1;
    }
    if (d == vk::ImageType::e3D && b != 1) {
        LOG_WARNING("Render.Vulkan", "Coercing copy 3D destination layers {} to 1.", b);
        b = 1;
    }
    // Images of one type copy the layers both have: 6 and 4 become 4 and 4.
    if (s == d) {
        if (a != b) {
            LOG_WARNING("Render.Vulkan",
                        "Coercing copy source layers {} and destination layers {} to minimum.", a,
                        b);
            a = b = std::min(a, b);
        }
        return {a, b};
    }
    // Each source slice becomes one destination layer. Depth 8 into a 2D image with 6 layers
    // returns 1 and 8, regardless of the 6.
    if (s == vk::ImageType::e3D && d == vk::ImageType::e2D) {
        if (depth != b) {
            LOG_WARNING("Render.Vulkan", "Coercing copy 2D destination layers {} to 3D source depth {}",
                        b, depth);
            b = depth;
        }
        return {a, b};
    }
    if (s == vk::ImageType::e2D && d == vk::ImageType::e3D) {
        if (a != depth) {
            LOG_WARNING("Render.Vulkan", "Coercing copy 2D source layers {} to 3D destination depth {}",
                        a, depth);
        }
        // The mirror case: one source layer per destination slice, with b already brought to 1
        // above.
        return {depth, b};
    }
    // Other mixed pairs, such as 1D with 2D, keep their counts; the caller takes the minimum.
    return {a, b};
}

// Builds one region per mip that both images have, starting at offset zero and layer 0. Array
// layers and 3D slices are matched by type: a 2D side counts layers, a 3D side counts extent
// depth, and the two numbers must agree within a region.
ImageCopyRegions MakeImageCopyRegions(const VideoCore::ImageInfo& si,
                                      vk::ImageAspectFlags src_aspect,
                                      const VideoCore::ImageInfo& di,
                                      vk::ImageAspectFlags dst_aspect) {
    const uint32_t levels = std::min(si.levels, di.levels);
    // Depth of the 3D side of a mixed copy: the destination's when it is 3D, otherwise the
    // source's.
    const uint32_t depth = di.type == AmdGpu::ImageType::Color3D ? di.depth : si.depth;
    // Without stencil on either side, a depth-stencil pair copies its depth only.
    src_aspect &= ~vk::ImageAspectFlags(vk::ImageAspectFlagBits::eStencil);
    dst_aspect &= ~vk::ImageAspectFlags(vk::ImageAspectFlagBits::eStencil);
    const vk::ImageType s = VideoCore::ConvertImageType(si.type), d = VideoCore::ConvertImageType(di.type);
    const bool three_to_two = s == vk::ImageType::e3D && d == vk::ImageType::e2D;
    const bool two_to_three = s == vk::ImageType::e2D && d == vk::ImageType::e3D;
    ImageCopyRegions regions;
    for (uint32_t mip = 0; mip < levels; ++mip) {
        // A smaller destination takes what fits; nothing is written past it.
        const uint32_t w = std::min(std::max(si.width >> mip, 1u), std::max(di.width >> mip, 1u));
        const uint32_t h = std::min(std::max(si.height >> mip, 1u), std::max(di.height >> mip, 1u));
        // Depth halves per mip, while array layers do not. A 3D source of depth 8 copied to a 2D
        // image with 6 layers takes min(8, 6) = 6 slices at mip 0 and min(4, 6) = 4 at mip 1.
        const uint32_t z = std::max(depth >> mip, 1u);
        const auto [a, b] = SanitizeCopyLayers(si, di, z);
        uint32_t layers_s, layers_d, e;
        if (three_to_two) {
            // Slices past the destination's layers have nowhere to go.
            layers_s = 1;
            layers_d = e = std::min(b, di.layers);
        } else if (two_to_three) {
            // Slices past the source's layers have nothing to come from.
            layers_s = e = std::min(a, si.layers);
            layers_d = 1;
        } else if (s == vk::ImageType::e3D) {
            // Only the slices both images have: neither is read or written past its depth.
            layers_s = layers_d = 1;
            e = std::min(std::max(si.depth >> mip, 1u), std::max(di.depth >> mip, 1u));
        } else {
            layers_s = layers_d = std::min(a, b);
            e = 1;
        }
        regions.push_back(vk::ImageCopy{
            .srcSubresource = {src_aspect, mip, 0, layers_s},
            .srcOffset = {},
            .dstSubresource = {dst_aspect, mip, 0, layers_d},
            .dstOffset = {},
            .extent = {w, h, e},
        });
    }
    return regions;
}

// GCC 12 cannot bound the element count when a small vector's inline regions
// are moved into the command and warns of a read past them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overread"
void Runtime::CopyImage(VideoCore::Image* src, VideoCore::Image* dst) {
    // A mismatch is only logged; the copy still goes ahead.
    if (src->info.pixel_format != dst->info.pixel_format) {
        LOG_DEBUG("Render.Vulkan",
                  "Copy between different formats: src={}, dst={}. Result may be undefined.",
                  vk::to_string(src->info.pixel_format), vk::to_string(dst->info.pixel_format));
    }
    // Only the source asks for its contents to be carried over, as they are about to be read. Both
    // calls come before the transitions are queued and the handles fetched.
    SetBackingSamples(dst, dst->info.samples, false);
    SetBackingSamples(src, src->info.samples, true);
    ImageCopyRegions regions = MakeImageCopyRegions(src->info, src->aspect_mask, dst->info, dst->aspect_mask);
    scheduler.EndRendering();
    // When neither image needs a barrier, both are already in the transfer layouts that copyImage
    // names, and no flush is made.
    if (QueueTransferPair(src, dst, kCopyStage)) {
        FlushBarriers();
    }
    // The regions move into the command, so the pointer passed to copyImage refers to storage the
    // command itself owns.
    scheduler.Record([source = src->Handle(), target = dst->Handle(),
                      regions = std::move(regions)](vk::CommandBuffer cmd) {
        cmd.copyImage(source, vk::ImageLayout::eTransferSrcOptimal, target,
                      vk::ImageLayout::eTransferDstOptimal, static_cast<uint32_t>(regions.size()),
                      regions.data());
    });
    TakeOverFlags(*src, *dst);
}
#pragma GCC diagnostic pop

void Runtime::CopyAliasImage(VideoCore::Image* src, VideoCore::Image* dst,
                             const vk::Extent3D& extent) {
    // Both sides keep their contents here: only mip 0 of the shared layers is written, and the
    // rest of dst has to survive.
    SetBackingSamples(src, src->info.samples, true);
    SetBackingSamples(dst, dst->info.samples, true);
    scheduler.EndRendering();
    // Lives until the end of the function, so the barrier flush and the copy both fall inside the
    // profiled scope.
    const RuntimeProfileScope profile(*this, kImageAliasCopyLabel, *dst);
    if (QueueTransferPair(src, dst, kCopyStage)) {
        FlushBarriers();
    }
    // One subresource description serves both images, which is why the layer count is the smaller
    // of the two.
    const uint32_t layers = std::min(src->info.layers, dst->info.layers);
    const vk::ImageSubresourceLayers subresource{vk::ImageAspectFlagBits::eColor, 0, 0, layers};
    const vk::ImageCopy region{subresource, {}, subresource, {}, extent};
    scheduler.Record([source = src->Handle(), target = dst->Handle(), region](vk::CommandBuffer cmd) {
        cmd.copyImage(source, vk::ImageLayout::eTransferSrcOptimal, target,
                      vk::ImageLayout::eTransferDstOptimal, region);
    });
}

// Goes from src to the buffer and from there to dst within one recorded command. The caller
// supplies the scratch space from offset on; ColorDepthScratchSize gives the bytes needed.
void Runtime::CopyImageWithBuffer(VideoCore::Image* src, VideoCore::Image* dst,
                                  const VideoCore::Buffer* buffer, uint64_t offset) {
    // The same layer count is used in both directions, and only mip 0 is copied, so differing
    // layers or a second common mip are not accepted.
    ASSERT(src->info.layers == dst->info.layers && std::min(src->info.levels, dst->info.levels) == 1);
    SetBackingSamples(dst, dst->info.samples, false);
    SetBackingSamples(src, src->info.samples, true);
    const vk::BufferImageCopy to_buffer{
        .bufferOffset = offset,
        .bufferRowLength = 0,
        .bufferImageHeight = 0,
        .imageSubresource = {CopyAspect(*src), 0, 0, src->info.layers},
        .imageOffset = {},
        // Only what both images have: the copy back never writes past the destination.
        .imageExtent = ClampedCopyExtent(src->info, dst->info),
    };
    // Both directions share offset, extent and tight packing, so the second copy finds the texels
    // where the first put them. Only the aspect differs, as between colour and depth.
    vk::BufferImageCopy from_buffer = to_buffer;
    from_buffer.imageSubresource.aspectMask = CopyAspect(*dst);
    const uint32_t n = BufferImageCopySize(to_buffer, src->info.pixel_format);
    scheduler.EndRendering();
    // n is 0 for formats without block traits; the range test is then skipped, because offset + n
    // - 1 would lie before the range.
    if (QueueTransferPair(src, dst, kCopyStage) ||
        (n && Pending(buffer, offset, offset + n - 1, false))) {
        FlushBarriers();
    }
    scheduler.Record([source = src->Handle(), target = dst->Handle(), handle = buffer->Handle(),
                      to_buffer, from_buffer](vk::CommandBuffer cmd) {
        cmd.copyImageToBuffer(source, vk::ImageLayout::eTransferSrcOptimal, handle, to_buffer);
        // The second copy reads the bytes the first has just written. The tracker knows nothing of
        // them, so this dependency has to be recorded by hand between the two.
        const vk::MemoryBarrier2 barrier{
            .srcStageMask = vk::PipelineStageFlagBits2::eCopy,
            .srcAccessMask = vk::AccessFlagBits2::eTransferWrite,
            .dstStageMask = vk::PipelineStageFlagBits2::eCopy,
            .dstAccessMask = vk::AccessFlagBits2::eTransferRead,
        };
        cmd.pipelineBarrier2(vk::DependencyInfo{
            .dependencyFlags = vk::DependencyFlagBits::eByRegion,
            .memoryBarrierCount = 1,
            .pMemoryBarriers = &barrier,
        });
        cmd.copyBufferToImage(handle, target, vk::ImageLayout::eTransferDstOptimal, from_buffer);
    });
    TakeOverFlags(*src, *dst);
}

// Copies the whole of src, a single-level image in effect, into level mip of dst. The asserts
// require src to have exactly the size of that level, measured in blocks where a format is
// compressed.
void Runtime::CopyMip(VideoCore::Image* src, VideoCore::Image* dst, uint32_t mip, uint32_t slice) {
    const VideoCore::ImageInfo& si = src->info;
    const VideoCore::ImageInfo& di = dst->info;
    // Block-compressed sizes compare in 4x4 blocks.
    const uint32_t ks = si.IsBlockCompressed() ? 2 : 0;
    const uint32_t kd = di.IsBlockCompressed() ? 2 : 0;
    // A compressed destination 256 wide has 256 >> (2 + 2) = 16 blocks at mip 2, which matches an
    // uncompressed source 16 texels wide. The maximum with 1 covers the smallest levels, where the
    // shift reaches 0.
    ASSERT(std::max(di.width >> (mip + kd), 1u) == si.width >> ks);
    ASSERT(std::max(di.height >> (mip + kd), 1u) == si.height >> ks);
    ASSERT(std::max(di.mips[mip].pitch >> kd, 1u) == si.pitch >> ks);
    const auto [a, b] = SanitizeCopyLayers(si, di, si.depth);
    // dst also keeps its contents, since its other mips and layers are not written by this copy.
    SetBackingSamples(dst, di.samples, true);
    SetBackingSamples(src, si.samples, true);
    scheduler.EndRendering();
    if (QueueTransferPair(src, dst, kCopyStage)) {
        FlushBarriers();
    }
    // The extent is in source texels, as Vulkan defines it for copies between compressed and
    // uncompressed formats. On the destination side, b layers are written from slice on.
    const vk::ImageCopy region{
        .srcSubresource = {src->aspect_mask, 0, 0, a},
        .srcOffset = {},
        .dstSubresource = {src->aspect_mask, mip, slice, b},
        .dstOffset = {},
        .extent = {si.width, si.height, si.depth},
    };
    scheduler.Record([source = src->Handle(), target = dst->Handle(), region](vk::CommandBuffer cmd) {
        cmd.copyImage(source, vk::ImageLayout::eTransferSrcOptimal, target,
                      vk::ImageLayout::eTransferDstOptimal, region);
    });
    TakeOverFlags(*src, *dst);
}

} // namespace Vulkan
