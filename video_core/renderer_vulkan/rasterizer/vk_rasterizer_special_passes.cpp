// The fixed-function passes a draw packet can stand for: eliminating a fast clear (the pending
// clear colour written into the target), resolving a multisampled target into colour target 1,
// and the depth-stencil copy between differing read and write bases.
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "common/gpu_log.h"
#include "video_core/amdgpu/depth_buffer.h"
#include "video_core/amdgpu/pm4.h"
#include "video_core/renderer_vulkan/formats/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_draw_filter.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Vulkan {

namespace {

// These are indexes into the register file, used as `regs[...]`, not byte addresses.
constexpr uint32_t kPassDbDepthView = 0xA002;
constexpr uint32_t kPassDbHtileDataBase = 0xA005;
constexpr uint32_t kPassDbDepthControl = 0xA200;

// Colour target n as a render target of the texture cache.
VideoCore::ImageRequest ColorTargetRequest(const AmdGpu::Liverpool::Regs& regs, uint32_t n) {
    // Both the image description and the view come from one register block, so they agree on what
    // slot n holds. The colour hint is kept outside that block and goes into the description only.
    const AmdGpu::ColorBuffer& block = regs.color_buffer(n);
    VideoCore::ImageRequest request;
    request.info = VideoCore::ImageInfo(block, regs.color_hints[n]);
    request.view = VideoCore::ImageViewInfo(block);
    request.kind = VideoCore::ImageBindKind::RenderTarget;
    return request;
}

// The depth target from its read bases or its write bases.
VideoCore::ImageRequest DepthTargetRequest(const AmdGpu::Liverpool::Regs& regs, bool write_bases) {
    // The eight registers from DB_Z_INFO on go in by position, so their order matters. Offsets 2
    // and 3 are the depth and stencil read bases, 4 and 5 the write bases, as the marker in
    // DepthStencilCopy prints them.
    const uint32_t z = AmdGpu::Reg::DB_Z_INFO;
    const AmdGpu::DepthBuffer buffer{regs[z],     regs[z + 1], regs[z + 2], regs[z + 3],
                                     regs[z + 4], regs[z + 5], regs[z + 6], regs[z + 7]};
    const uint32_t view = regs[kPassDbDepthView];
    // The field holds the last slice's index, so the count is one more and runs from layer 0,
    // wherever the view starts. A view of 0x6001 gives (0x6001 >> 13) + 1 = 4 slices.
    const uint32_t slices = ((view >> 13) & 0x7FF) + 1;
    // The base is kept in units of 256 bytes. Widening before the shift keeps the top bits:
    // 0x01000000 becomes 0x100000000, which 32 bits would lose.
    const uint64_t htile = uint64_t{regs[kPassDbHtileDataBase]} << 8;
    VideoCore::ImageRequest request;
    request.info = VideoCore::ImageInfo(buffer, slices, htile, regs.depth_hint, write_bases);
    request.view = VideoCore::ImageViewInfo(buffer, view, regs[kPassDbDepthControl]);
    request.kind = VideoCore::ImageBindKind::DepthTarget;
    return request;
}

} // namespace

// Acts on colour target 0 only, and only for slices whose fast clear is still pending. The pending
// state sits in `fast_clear`, keyed by the CMASK address, while the colour itself is taken from
// the current registers.
void Rasterizer::EliminateFastClear() {
    const AmdGpu::Liverpool::Regs& regs = DrawRegs();
    const AmdGpu::ColorBuffer& block = regs.color_buffer(0);
    if (!ColorTargetBound(regs, 0) || !block.FastClear()) {
        return;
    }
    VideoCore::TextureCache& cache = GetTextureCache();
    VideoCore::ImageRequest request = ColorTargetRequest(regs, 0);
    const VideoCore::ImageId id = cache.FindImage(request);
    cache.FindRenderTarget(id, request);
    const uint64_t cmask = uint64_t{block.cmask} << 8;
    {
        // The lock covers the search and the use of the entry's slice mask, since another thread
        // changing the map in between could invalidate the iterator. It is released before the
        // clear goes to the runtime.
        std::scoped_lock lock{metadata_mutex};
        const auto it = fast_clear.find(cmask);
        if (it == fast_clear.end() ||
            !ConsumeFastClearSlices(it.value().mask, block.SliceStart(), block.SliceMax())) {
            return;
        }
    }
    cache.TouchImage(id);
    const vk::ClearValue clear{LiverpoolToVK::ColorBufferClearValue(block)};
    ScopeMarkerBegin(
        fmt::format("EliminateFastClear:MRT={:#x}:M={:#x}", ColorTargetAddress(regs, 0), cmask),
        false);
    // The clear covers the range of the view built from the registers, so it follows the target's
    // slices and not the whole image.
    runtime.ClearImage(&cache.ImageAt(id), request.view.range, clear);
    ScopeMarkerEnd(false);
}

void Rasterizer::Resolve() {
    const AmdGpu::Liverpool::Regs& regs = DrawRegs();
    if (!ColorTargetBound(regs, 0) || !ColorTargetBound(regs, 1)) {
        return;
    }
    VideoCore::TextureCache& cache = GetTextureCache();
    VideoCore::ImageRequest source = ColorTargetRequest(regs, 0);
    VideoCore::ImageRequest target = ColorTargetRequest(regs, 1);
    // Both images are found and touched before the sample check, so this also happens when the
    // resolve is then skipped.
    const VideoCore::ImageId source_id = cache.FindImage(source, true);
    const VideoCore::ImageId target_id = cache.FindImage(target, true);
    cache.TouchImage(source_id);
    cache.TouchImage(target_id);
    if (cache.ImageAt(source_id).info.samples <= 1) {
        // Vulkan resolves only multisampled images; a single-sample source has nothing to merge.
        LOG_WARNING("Render.Vulkan", "Resolve of the single-sample target {:#x} skipped",
                    ColorTargetAddress(regs, 0));
        return;
    }
    ScopeMarkerBegin(fmt::format("Resolve:MRT0={:#x}:MRT1={:#x}", ColorTargetAddress(regs, 0),
                                 ColorTargetAddress(regs, 1)),
                     false);
    // Each side brings its own range, so the source and target slices need not have the same
    // indexes.
    runtime.ResolveImage(&cache.ImageAt(source_id), &cache.ImageAt(target_id), source.view.range,
                         target.view.range);
    ScopeMarkerEnd(false);
}

// The two requests read the same registers and differ only in which bases they take, so size,
// format and view match on both sides.
void Rasterizer::DepthStencilCopy() {
    const AmdGpu::Liverpool::Regs& regs = DrawRegs();
    VideoCore::TextureCache& cache = GetTextureCache();
    VideoCore::ImageRequest source = DepthTargetRequest(regs, false);
    VideoCore::ImageRequest target = DepthTargetRequest(regs, true);
    const VideoCore::ImageId source_id = cache.FindImage(source);
    const VideoCore::ImageId target_id = cache.FindImage(target);
    cache.TouchImage(source_id);
    cache.TouchImage(target_id);
    const uint32_t view = regs[kPassDbDepthView];
    const uint32_t slice_start = view & 0x7FF;
    const uint32_t slice_max = (view >> 13) & 0x7FF;
    VideoCore::SubresourceRange range{};
    range.base_level = 0;
    range.level_count = 1;
    range.base_layer = slice_start;
    // Both slice bounds are inclusive: 1 to 3 gives 3 layers. If the last lies below the first, as
    // with 3 and 1, the unsigned difference would wrap to 0xFFFFFFFF, so one layer is copied
    // instead.
    range.layer_count = slice_max >= slice_start ? slice_max - slice_start + 1 : 1;
    ScopeMarkerBegin(fmt::format("DepthStencilCopy:DR={:#x}:SR={:#x}:DW={:#x}:SW={:#x}",
                                 uint64_t{regs[AmdGpu::Reg::DB_Z_INFO + 2]} << 8,
                                 uint64_t{regs[AmdGpu::Reg::DB_Z_INFO + 3]} << 8,
                                 uint64_t{regs[AmdGpu::Reg::DB_Z_INFO + 4]} << 8,
                                 uint64_t{regs[AmdGpu::Reg::DB_Z_INFO + 5]} << 8),
                     false);
    // One range serves both images, so each layer is copied to the layer of the same index, at mip
    // level 0 only.
    runtime.CopyDepthStencil(&cache.ImageAt(source_id), &cache.ImageAt(target_id), range);
    ScopeMarkerEnd(false);
}

} // namespace Vulkan
