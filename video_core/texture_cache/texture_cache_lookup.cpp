// Finding the cached image for a request: the lookup slots that answer repeated
// requests, the exact match over the page walk, overlap resolution (reuse, grow,
// replace, merge) and creation; content preparation and alias ordering.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <tuple>

#include <fmt/format.h>
#include <vulkan/vulkan_format_traits.hpp>

#include "common/assert.h"
#include "common/gpu_log.h"
#include "runtime/memory/gpu_access.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/device/runtime_settings_bridge.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/texture_cache/format_compatibility.h"
#include "video_core/texture_cache/texture_cache.h"
#include "video_core/texture_cache/tile_manager.h"

namespace VideoCore {

namespace {

constexpr uint64_t kNoLookupSlots = 1ull << 7;
constexpr uint64_t kNoPrepareFastPath = 1ull << 30;
constexpr uint64_t kNoPartialHeightViews = 1ull << 58;
// Scheduler ticks without use after which an overlapped image may be freed.
constexpr uint64_t kSafeDeleteTicks = 33;

bool PartialHeightViews() {
    static const bool on =
        PartialHeightViewsFromValue(std::getenv("DUSKREND_PARTIAL_HEIGHT_VIEWS"));
    return on;
}

// Folds the request into one number whose low 10 bits pick the slot in FindImage. Depth, type,
// levels and layers are not part of it, and guest_size loses its high bits in the 32-bit result:
// 0x8000 << 17 becomes 0. Requests that collide only evict each other, because SlotHits compares
// the fields themselves.
uint64_t LookupKey(const ImageInfo& info, ImageBindKind kind, bool exact, uint8_t partial) {
    const uint32_t size_bits = info.guest_size << 17;
    const uint64_t format = static_cast<uint32_t>(info.pixel_format);
    uint64_t x = info.guest_address ^ (uint64_t{size_bits} | (format << 40)) ^
                 ((uint64_t{info.width} << 24) | (uint64_t{exact} << 63)) ^ info.height ^
                 (uint64_t{static_cast<uint32_t>(kind)} << 58) ^ (uint64_t{partial} << 62);
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ull;
    x ^= x >> 33;
    return x;
}

// (levels, layers) of a below b's, levels compared first.
bool FewerResources(const ImageInfo& a, const ImageInfo& b) {
    // (1, 6) is below (2, 1) because the level counts already differ; equal pairs give false.
    return std::tie(a.levels, a.layers) < std::tie(b.levels, b.layers);
}

bool IsIntegerFormat(vk::Format format) {
    const std::string_view numeric = vk::componentNumericFormat(format, 0);
    return numeric == "UINT" || numeric == "SINT";
}

uint32_t ElementSize(const ImageInfo& info) {
    // 32 bits at 4 samples weigh the same as 128 bits at one.
    return info.bits_per_block * info.guest_samples;
}
// A compressed pitch counts texels of 4x4 blocks, so 256 becomes 64 and can be compared with an
// uncompressed image that has one texel per block.
uint32_t BlockPitch(const ImageInfo& info) {
    return info.IsBlockCompressed() ? info.pitch >> 2 : info.pitch;
}
uint32_t BlockHeight(const ImageInfo& info) {
    return info.IsBlockCompressed() ? info.height >> 2 : info.height;
}
bool FullExtentOf(const vk::Extent3D& extent, const ImageInfo& info) {
    return extent.width == info.width && extent.height == info.height &&
           extent.depth == info.depth;
}

// Zero and negative values leave the base level and layer the request came with.
void WriteView(ImageViewInfo& view, int32_t mip, int32_t layer) {
    if (mip > 0) {
        view.range.base_level = static_cast<uint32_t>(mip);
    }
    if (layer > 0) {
        view.range.base_layer = static_cast<uint32_t>(layer);
    }
}

// The description lines shared by both images of the overlap report.
void AppendImageLines(std::string& out, const ImageInfo& info) {
    fmt::format_to(std::back_inserter(out),
                   "  Address:        {:#x}\n  Size:           {:#x} bytes\n  Format:         {}\n"
                   "  Type:           {}\n  Width:          {}\n  Height:         {}\n"
                   "  Depth:          {}\n  Pitch:          {}\n  Mip levels:     {}\n"
                   "  Array layers:   {}\n  Samples:        {}\n  Tile mode:      {:#x}\n"
                   "  Block size:     {} bits\n  Is block-comp:  {}\n  Guest size:     {:#x}\n",
                   info.guest_address, info.guest_size, vk::to_string(info.pixel_format),
                   static_cast<uint32_t>(info.type), info.width, info.height, info.depth,
                   info.pitch, info.levels, info.layers, info.samples,
                   static_cast<uint32_t>(info.tile_mode), info.bits_per_block,
                   info.IsBlockCompressed(), info.guest_size);
}

} // namespace

bool PartialHeightViewsFromValue(const char* value) {
    return !(value && value[0] == '0');
}

const char* ImageBindKindName(ImageBindKind kind) {
    static constexpr const char* kNames[] = {"texture", "storage", "render target",
                                             "depth target", "video out"};
    const auto index = static_cast<size_t>(kind);
    return index < std::size(kNames) ? kNames[index] : "unknown";
}

std::string OverlapReport(const ImageInfo& cached, uint64_t cached_last_gpu_tick,
                          const ImageInfo& requested, uint32_t merged_id, ImageBindKind kind,
                          uint64_t current_tick) {
    std::string out = "Unresolvable image overlap with equal memory address:\n"
                      "=== OLD IMAGE (cached) ===\n";
    const uint64_t age = current_tick - cached_last_gpu_tick;
    AppendImageLines(out, cached);
    fmt::format_to(std::back_inserter(out),
                   "  Last accessed:  tick {}\n  Safe to delete: {}\n  isPow2:         {}\n"
                   "  Alt tile:       {}\n\n=== NEW IMAGE (requested) ===\n",
                   cached_last_gpu_tick, current_tick >= cached_last_gpu_tick && age >= 33,
                   cached.IsPow2Padded(), cached.alt_tiling);
    AppendImageLines(out, requested);
    // One tightly packed level in a single layer: 1920 x 1080 at 32 bits gives 8294400 bytes.
    // Starting with a double keeps the product out of 32-bit arithmetic.
    const double expected = static_cast<double>(requested.bits_per_block) * requested.depth *
                            requested.height * requested.width / 8.0;
    const double new_size = requested.guest_size;
    const double old_size = cached.guest_size;
    auto ratio = [](double a, double b) { return b != 0 ? a / b : 0.0; };
    const auto expected_bytes = static_cast<int64_t>(expected);
    fmt::format_to(
        std::back_inserter(out),
        "  isPow2:         {}\n  Alt tile:       {}\n\n=== COMPARISON ===\n"
        "  Same format:           {}\n  Same type:             {}\n"
        "  Same tile mode:        {}\n  Same block size:       {}\n"
        "  Same BlockDim:         {}\n  Same pitch:            {}\n"
        "  Same pow2:             {}\n  Same alt tile:         {}\n"
        "  Old resources <= new:  {} (old: {}, new: {})\n  Old size <= new size:  {}\n"
        "  Expected size (calc):  {} bytes\n  Size ratio (new/expected): {:.2f}x\n"
        "  Size ratio (new/old):  {:.2f}x\n  Old vs expected diff:  {} bytes ({:+.2f}%)\n"
        "  New vs expected diff:  {} bytes ({:+.2f}%)\n  Merged image ID:       {}\n"
        "  Binding type:          {}\n  Current tick:          {}\n"
        "  Age (ticks since last access): {}",
        requested.IsPow2Padded(), requested.alt_tiling,
        cached.pixel_format == requested.pixel_format, cached.type == requested.type,
        cached.tile_mode == requested.tile_mode, cached.bits_per_block == requested.bits_per_block,
        BlockPitch(cached) == BlockPitch(requested) &&
            BlockHeight(cached) == BlockHeight(requested),
        cached.pitch == requested.pitch, cached.IsPow2Padded() == requested.IsPow2Padded(),
        cached.alt_tiling == requested.alt_tiling, !FewerResources(requested, cached),
        cached.levels, requested.levels, cached.guest_size <= requested.guest_size,
        expected_bytes, ratio(new_size, expected), ratio(new_size, old_size),
        static_cast<int64_t>(cached.guest_size) - expected_bytes,
        ratio(old_size - expected, expected) * 100.0,
        static_cast<int64_t>(requested.guest_size) - expected_bytes,
        ratio(new_size - expected, expected) * 100.0, merged_id, static_cast<uint32_t>(kind),
        current_tick, age);
    return out;
}

// Without a scheduler the tick stays 0, and SafeToDelete then answers false.
uint64_t TextureCache::GpuTick() const {
    return scheduler != nullptr ? scheduler->CurrentTick() : 0;
}

// One entry for the copies between cached images. mip and layer matter to Mip alone and extent to
// Alias alone, so other callers pass 0 and {}.
void TextureCache::CopyImageContent(ImageCopyKind kind, Image& src, Image& dst, uint32_t mip,
                                    uint32_t layer, const vk::Extent3D& extent) {
    switch (kind) {
    case ImageCopyKind::Whole:
        runtime->CopyImage(&src, &dst);
        return;
    case ImageCopyKind::Mip:
        runtime->CopyMip(&src, &dst, mip, layer);
        return;
    case ImageCopyKind::ColorAndDepth:
        runtime->CopyColorAndDepth(&src, &dst);
        return;
    case ImageCopyKind::Alias:
        runtime->CopyAliasImage(&src, &dst, extent);
        return;
    }
}

ImageId TextureCache::NullImage() {
    CacheLock lock(*this);
    return NullImageLocked(null_image);
}

ImageId TextureCache::NullTarget() {
    CacheLock lock(*this);
    return NullImageLocked(null_target);
}

// Fills the caller's member on first use and returns the same id afterwards. The caller holds the
// cache lock. The image goes straight into image_slots rather than through InsertImage.
ImageId TextureCache::NullImageLocked(ImageId& slot) {
    if (!slot) {
        ImageInfo info;
        info.pixel_format = vk::Format::eR8G8B8A8Unorm;
        info.bits_per_block = 32;
        info.pitch = 1;
        info.UpdateSize();
        slot = image_slots.insert(*instance, *runtime, view_slots, info);
        // Nothing in guest memory backs it: it is never refreshed.
        image_slots[slot].flags &= ~Image::kDirtyBits;
    }
    return slot;
}

// The order test keeps the unsigned difference from wrapping. An image last used at tick 100 is
// kept at 132 and may go at 133.
bool TextureCache::SafeToDelete(const Image& image) const {
    const uint64_t now = GpuTick();
    return now >= image.last_gpu_tick && now - image.last_gpu_tick >= kSafeDeleteTicks;
}

// GPU-written texels that guest memory lacks are written back before the image goes. If that
// fails, the image stays and the result is false. With a dirty bit set, guest memory is the newer
// copy, so nothing is written.
bool TextureCache::ReleaseOverlapped(ImageId id) {
    const Image& image = image_slots[id];
    if ((image.flags & GpuModified) && !(image.flags & Image::kDirtyBits) &&
        !WriteBackImage(id)) {
        return false;
    }
    ReleaseImage(id);
    return true;
}

// A recently used image stays cached but still gets its texels into guest memory, where a new
// image over the same range can read them. A failed write-back changes nothing here.
void TextureCache::SettleOverlapped(ImageId id, bool safe) {
    if (safe) {
        ReleaseOverlapped(id);
        return;
    }
    const Image& image = image_slots[id];
    if ((image.flags & GpuModified) && !(image.flags & Image::kDirtyBits)) {
        WriteBackImage(id);
    }
}

bool TextureCache::WriteGuestMemory(uint64_t address, std::span<const uint8_t> bytes) {
    return write_guest_memory(address, bytes.data(), bytes.size());
}

void TextureCache::ReadGuestMemory(uint64_t address, std::span<uint8_t> bytes) const {
    read_guest_memory_sparse(address, bytes.data(), bytes.size());
}

// Tiles the image into a host-visible staging buffer, waits for the GPU, then writes the bytes to
// guest memory, so the caller stalls. On false the texels are not known to be in guest memory, and
// ReleaseOverlapped keeps the image. The image's flags are left as they are.
bool TextureCache::WriteBackImage(ImageId id) {
    Image& image = image_slots[id];
    const ImageInfo& info = image.info;
    // Multisampled texels have no single guest value to write.
    if (tile_manager == nullptr || !image.HasBacking() || image.backing->num_samples > 1 ||
        info.guest_size == 0) {
        LOG_WARNING("Render.Vulkan",
                    "GPU-written image at {:#x} cannot be written back; it stays cached",
                    info.guest_address);
        return false;
    }
    boost::container::small_vector<vk::BufferImageCopy, 14> copies;
    const vk::ImageAspectFlags aspect = image.aspect_mask & ~vk::ImageAspectFlagBits::eStencil;
    for (uint32_t m = 0; m < std::min(info.levels, kMaxMips); ++m) {
        const MipLayout& mip = info.mips[m];
        copies.push_back({
            .bufferOffset = mip.offset,
            .bufferRowLength = mip.pitch,
            .bufferImageHeight = mip.height,
            .imageSubresource = {aspect, m, 0, info.layers},
            .imageOffset = {0, 0, 0},
            .imageExtent = {std::min(mip.pitch, std::max(info.width >> m, 1u)),
                            std::min(mip.height, std::max(info.height >> m, 1u)),
                            info.IsVolume() ? std::max(info.depth >> m, 1u) : 1u},
        });
    }
    Buffer staging(*instance, 0, info.guest_size, MemoryUsage::HostCached);
    // Row padding and bytes between mips are not the image's: they go back unchanged.
    ReadGuestMemory(info.guest_address, staging.MappedData().first(info.guest_size));
    // Hands the bytes just read to the GPU before it tiles over them; without it, memory that
    // isn't host-coherent could lose the padding.
    staging.Flush(0, VK_WHOLE_SIZE);
    scheduler->EndRendering();
    tile_manager->TileImage(image, std::span(copies.data(), copies.size()), &staging, 0);
    runtime->FlushBarriers();
    // Waiting for the work isn't enough in Vulkan: this barrier makes the GPU's writes visible to
    // reads by the host.
    scheduler->Record([](vk::CommandBuffer cmd) {
        const vk::MemoryBarrier2 barrier{
            .srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
            .srcAccessMask = vk::AccessFlagBits2::eMemoryWrite,
            .dstStageMask = vk::PipelineStageFlagBits2::eHost,
            .dstAccessMask = vk::AccessFlagBits2::eHostRead};
        cmd.pipelineBarrier2({.memoryBarrierCount = 1, .pMemoryBarriers = &barrier});
    });
    // staging is local and read right below, so the recorded work has to be complete before going
    // on.
    scheduler->Finish();
    // Drops cached host lines, so the read below sees what the GPU wrote. It has to follow the
    // wait.
    staging.Invalidate(0, VK_WHOLE_SIZE);
    if (!WriteGuestMemory(info.guest_address, staging.MappedData().first(info.guest_size))) {
        LOG_WARNING("Render.Vulkan",
                    "Guest memory at {:#x} refused the GPU-written image; it stays cached",
                    info.guest_address);
        return false;
    }
    return true;
}

// Joins two questions: does the answer still hold, and was it given for the same request. After a
// registry change an answer naming a mip or layer is looked up anew. The request's fields are
// compared one by one because different requests can share a slot.
bool TextureCache::SlotHits(const LookupSlot& slot, const ImageInfo& info, ImageBindKind kind,
                            bool exact, uint8_t partial) const {
    if (!slot.image || !image_slots.Contains(slot.image)) {
        return false;
    }
    const Image& image = image_slots[slot.image];
    // Another registration leaves whole-image answers true while their image is unchanged.
    const bool valid =
        slot.epoch == registry_epoch.load(std::memory_order_acquire) ||
        (slot.mip < 0 && slot.layer < 0 && (image.flags & Registered) &&
         image.info.guest_address == info.guest_address &&
         image.info.guest_size == info.guest_size && image.info.width == info.width &&
         image.info.height == info.height && image.info.depth == info.depth &&
         image.info.pixel_format == info.pixel_format);
    return valid && slot.address == info.guest_address && slot.size == info.guest_size &&
           slot.width == info.width && slot.height == info.height && slot.depth == info.depth &&
           slot.format == info.pixel_format && slot.type == info.type && slot.exact == exact &&
           slot.kind == kind && slot.partial == partial && slot.levels == info.levels &&
           slot.layers == info.layers;
}

ImageId TextureCache::CreateImage(const ImageInfo& info) {
    const ImageId id = InsertImage(info);
    // Refused (past the address space, one error line already): bind nothing real.
    return id ? id : ImageId{};
}

// True when the whole range is mapped. Otherwise request.info is marked so that it is no longer
// usable, and FindImage binds a null image.
bool TextureCache::RangeMapped(ImageRequest& request) {
    // A display buffer is the presenter's to judge.
    if (request.kind == ImageBindKind::VideoOut) {
        return true;
    }
    ImageInfo& info = request.info;
    if (MappedBytes(info.guest_address, info.guest_size) == info.guest_size) {
        return true;
    }
    // A mapping that lands between the two looks either sees the flag or is seen by the second.
    refused_unmapped.store(true, std::memory_order_seq_cst);
    const uint64_t mapped = MappedBytes(info.guest_address, info.guest_size);
    if (mapped == info.guest_size) {
        return true;
    }
    // A target or storage image would be written back into nothing, and a texture would read
    // bytes that are not there.
    if (FirstRefusal(info.guest_address, info.guest_size, request.kind)) {
        info.Refuse(fmt::format("{} runs past mapped guest memory ({:#x} of {:#x} bytes mapped)",
                                ImageBindKindName(request.kind), mapped, info.guest_size));
    } else {
        info.MarkUnusable();
    }
    return false;
}

// True when this range and kind are not on the list yet, so a range refused as a texture is
// reported again as a storage image. The list holds at most 64 entries, which keeps the linear
// search short.
bool TextureCache::FirstRefusal(uint64_t address, uint64_t size, ImageBindKind kind) {
    // Hostile streams refuse many ranges: the oldest is forgotten first.
    constexpr size_t kRememberedRefusals = 64;
    const RefusedRange range{address, size, kind};
    std::scoped_lock lock(refused_mutex);
    if (std::find(refused_ranges.begin(), refused_ranges.end(), range) != refused_ranges.end()) {
        return false;
    }
    if (refused_ranges.size() == kRememberedRefusals) {
        refused_ranges.erase(refused_ranges.begin());
    }
    refused_ranges.push_back(range);
    // Seen by the next mapping even when one cleared the list since the flag was set.
    refused_unmapped.store(true, std::memory_order_seq_cst);
    return true;
}

// The mapped range plays no part: a mapping anywhere clears the list if something was refused. The
// exchange lets just one of several concurrent mappings do it.
void TextureCache::MapMemory(uint64_t, uint64_t) {
    // An image refused for its range may lie in mapped memory now: the memos above the cache
    // keep their answers while the generation holds, and a new refusal deserves a new line.
    if (refused_unmapped.exchange(false, std::memory_order_seq_cst)) {
        {
            std::scoped_lock lock(refused_mutex);
            refused_ranges.clear();
        }
        registry_epoch.fetch_add(1, std::memory_order_seq_cst);
    }
}

uint64_t TextureCache::MappedBytes(uint64_t address, uint64_t size) const {
    return clamp_to_mapped(address, size);
}

// Tries a lookup slot, then an exact match among the overlapping images, then overlap resolution,
// and last creates an image. The mip and layer found go into request.view. A null image stands in
// when the request can't be served.
ImageId TextureCache::FindImage(ImageRequest& request, bool exact_format) {
    const ImageInfo& info = request.info;
    // A zeroed descriptor or a refused description: nothing in guest memory to find.
    if (info.guest_address == 0 || !info.IsUsable() || !RangeMapped(request)) {
        return IsTargetKind(request.kind) ? NullTarget() : NullImage();
    }
    CacheLock lock(*this);
    const bool use_slots = !(gpu_disabled_optimizations_mask() & kNoLookupSlots);
    // 0x3FF picks one of 1024 slots. The reference is kept, and the answer of a full lookup is
    // stored through it at the end.
    LookupSlot& slot = (*lookup_slots)[LookupKey(info, request.kind, exact_format,
                                                 request.allow_partial_view) &
                                       0x3FF];
    if (use_slots &&
        SlotHits(slot, info, request.kind, exact_format, request.allow_partial_view)) {
        Image& image = image_slots[slot.image];
        // A hit must count as a use as well, or SafeToDelete would take a busy image for an idle
        // one.
        image.last_gpu_tick = GpuTick();
        TouchImageLocked(image);
        WriteView(request.view, slot.mip, slot.layer);
        return slot.image;
    }

    lookup_walks.fetch_add(1, std::memory_order_relaxed);
    const ImageIds overlaps = ImagesInRange(info.guest_address, info.guest_size);
    ImageId result{};
    for (const ImageId id : overlaps) {
        const ImageInfo& cached = image_slots[id].info;
        // A 1x1x1 request may match an image of another type; larger ones need the same type.
        const bool one_texel = info.width == 1 && info.height == 1 && info.depth == 1;
        if (cached.guest_address == info.guest_address && cached.guest_size == info.guest_size &&
            cached.width == info.width && cached.height == info.height &&
            cached.depth == info.depth &&
            IsVulkanFormatCompatible(cached.pixel_format, info.pixel_format) &&
            (cached.type == info.type || one_texel) &&
            (!exact_format || cached.pixel_format == info.pixel_format)) {
            result = id;
        }
    }

    OverlapResult last{};
    if (!result && !overlaps.empty()) {
        ImageId merged{};
        for (const ImageId id : overlaps) {
            // An earlier step may have released it.
            if (!(image_slots[id].flags & Registered)) {
                continue;
            }
            // Once an image has been merged, the rest are resolved against it instead of the
            // request. A copy is needed because ResolveOverlap may create and release images.
            const ImageInfo against = merged ? image_slots[merged].info : info;
            last = ResolveOverlap(against, request.kind, id, merged,
                                  request.allow_partial_view != 0);
            if (last.image) {
                merged = last.image;
            }
        }
        result = merged;
    }

    bool create = !result;
    const char* create_reason = overlaps.empty() ? "nothing cached" : "overlap unresolved";
    if (result && exact_format && image_slots[result].info.pixel_format != info.pixel_format) {
        // A compatible format was good enough for the steps above but not for this request. The
        // image found stays cached next to the new one.
        create = true;
        create_reason = "exact format";
    } else if (result && FewerResources(image_slots[result].info, info)) {
        create_reason = "fewer resources";
        LOG_WARNING("Render.Vulkan", "Image overlap resolve failed");
        const Image& found = image_slots[result];
        if ((found.flags & GpuModified) && !(found.flags & Image::kDirtyBits)) {
            // Its GPU-written texels move into the larger image instead of being lost.
            result = ReplaceImage(info, result);
        } else {
            // By its flags guest memory holds the same content or newer bytes, so the larger image
            // can be filled from there.
            ReleaseImage(result);
            create = true;
        }
    }
    if (create) {
        if (image_stats_on) {
            NoteImageCreate(request, create_reason, overlaps);
        }
        last = {};
        result = CreateImage(info);
        if (!result) {
            return NullImageLocked(IsTargetKind(request.kind) ? null_target : null_image);
        }
    }

    Image& image = image_slots[result];
    image.last_gpu_tick = GpuTick();
    TouchImageLocked(image);
    WriteView(request.view, last.mip, last.layer);
    // The epoch is read after this lookup's own creations and releases, so they don't outdate the
    // slot at once. levels and layers are the request's, not those of the image found.
    slot = LookupSlot{
        .epoch = registry_epoch.load(std::memory_order_acquire),
        .address = info.guest_address,
        .size = info.guest_size,
        .width = info.width,
        .height = info.height,
        .depth = info.depth,
        .format = info.pixel_format,
        .type = info.type,
        .kind = request.kind,
        .exact = exact_format,
        .partial = request.allow_partial_view,
        .levels = info.levels,
        .layers = info.layers,
        .image = result,
        .mip = last.mip,
        .layer = last.layer,
    };
    return result;
}

// Resolves one cached image against the request, or against the image merged so far. The start
// addresses choose the case: inside the cached image, before it, or equal. The result names the
// image to go on with; an empty one means this step gave no answer. The cached image may be
// released or replaced on the way.
TextureCache::OverlapResult TextureCache::ResolveOverlap(const ImageInfo& info,
                                                         ImageBindKind kind, ImageId cache_id,
                                                         ImageId merged_id,
                                                         bool allow_partial_view) {
    const ImageInfo cached = image_slots[cache_id].info;
    const bool safe = SafeToDelete(image_slots[cache_id]);

    if (info.guest_address > cached.guest_address) {
        // The request starts inside the cached image, so it may be one of its mips and layers. A
        // request found as mip 2, layer 1 comes back as {cache_id, 2, 1} and needs no image of its
        // own.
        const int32_t mip = info.FindMipIn(cached);
        const int32_t layer = mip >= 0 ? info.FindLayerIn(cached, static_cast<uint32_t>(mip)) : -1;
        if (mip >= 0 && layer >= 0) {
            return {cache_id, mip, layer};
        }
        if (safe) {
            ReleaseOverlapped(cache_id);
        }
        return {};
    }

    if (info.guest_address < cached.guest_address) {
        const int32_t mip = cached.FindMipIn(info);
        const int32_t layer = mip >= 0 ? cached.FindLayerIn(info, static_cast<uint32_t>(mip)) : -1;
        if (mip < 0 || layer < 0) {
            return {merged_id};
        }
        Image& c = image_slots[cache_id];
        if (c.bind_state & Target) {
            c.bind_state |= NeedsRebind;
            if (merged_id) {
                Image& merged = image_slots[merged_id];
                TouchImageLocked(merged);
                merged.bind_state |= Target;
            }
            ReleaseOverlapped(cache_id);
            return {merged_id};
        }
        if (merged_id) {
            // Its texels move to their place in the merged image before the release drops them.
            CopyImageContent(ImageCopyKind::Mip, image_slots[cache_id], image_slots[merged_id],
                             static_cast<uint32_t>(mip), static_cast<uint32_t>(layer), {});
            ReleaseImage(cache_id);
            return {merged_id};
        }
        return {};
    }

    // Same guest address.
    const bool texture_kind = kind == ImageBindKind::Texture || kind == ImageBindKind::Storage;
    // An integer view of the upper rows of a taller image, such as 1920x540 over 1920x1080, is
    // served by the cached image itself. Pitch, tile mode and element size have to agree, or the
    // same address would mean another texel. The height test is strict: equal heights go on to the
    // ordinary path.
    if (PartialHeightViews() && texture_kind && allow_partial_view &&
        !(gpu_disabled_optimizations_mask() & kNoPartialHeightViews) &&
        cached.pixel_format != info.pixel_format && IsIntegerFormat(info.pixel_format) &&
        ElementSize(info) == ElementSize(cached) && info.pitch == cached.pitch &&
        info.tile_mode == cached.tile_mode && info.type == cached.type &&
        info.width <= cached.width && info.height < cached.height && info.depth == 1 &&
        cached.depth == 1 && info.levels == 1 && cached.levels == 1 && info.layers == 1 &&
        cached.layers == 1 && !info.IsBlockCompressed() && !info.IsDepth() &&
        !cached.IsBlockCompressed() && !cached.IsDepth() &&
        IsVulkanFormatCompatible(cached.pixel_format, info.pixel_format)) {
        if (image_stats_on) {
            RecordPartialHeightView(info, cached, kind);
        }
        return {cache_id};
    }
    // The two read the same bytes as differently shaped elements, so neither can serve the other.
    // GPU-written texels of the cached image are saved to guest memory.
    if (BlockPitch(info) != BlockPitch(cached) || BlockHeight(info) != BlockHeight(cached) ||
        ElementSize(info) != ElementSize(cached)) {
        SettleOverlapped(cache_id, safe);
        return {merged_id};
    }
    if (const ImageId depth = ResolveDepthOverlap(info, kind, cache_id)) {
        return {depth};
    }
    const bool is_3d = info.type == AmdGpu::ImageType::Color3D ||
                       cached.type == AmdGpu::ImageType::Color3D;
    if ((info.IsBlockCompressed() && !cached.IsBlockCompressed()) ||
        (info.guest_size == cached.guest_size && is_3d)) {
        return {ReplaceImage(info, cache_id)};
    }
    // The same image apart from its padding. A larger guest size then comes from the padding alone
    // and isn't treated as growth; the format test at the end decides.
    const bool pow2_only = info.IsPow2Padded() != cached.IsPow2Padded() &&
                           info.tile_mode == cached.tile_mode && info.width == cached.width &&
                           info.height == cached.height && info.depth == cached.depth &&
                           info.pitch == cached.pitch && info.levels == 1 && info.layers == 1 &&
                           cached.levels == 1 && cached.layers == 1;
    if (info.guest_size > cached.guest_size && info.pixel_format == cached.pixel_format &&
        !pow2_only) {
        // More levels or layers than cached, say 4 levels over 1: a larger image takes over and
        // receives the cached content.
        if (info.type == cached.type && FewerResources(cached, info)) {
            return {ReplaceImage(info, cache_id)};
        }
        // Larger, with the same format and tiling, but not by having more levels or layers of the
        // same type: no rule covers this, so it stops here.
        if (info.tile_mode == cached.tile_mode) {
            if (GpuLogFilter("Render.Vulkan", GpuLogLevel::Error)) {
                LOG_ERROR("Render.Vulkan", "{}",
                          OverlapReport(cached, image_slots[cache_id].last_gpu_tick, info,
                                        merged_id.index, kind, GpuTick()));
            }
            UNREACHABLE_MSG("Encountered unresolvable image overlap with equal memory address.");
        }
        SettleOverlapped(cache_id, safe);
        return {merged_id};
    }
    // An image merged in earlier steps is preferred to this one. An incompatible format gives an
    // empty result, and FindImage then creates an image if nothing was merged.
    const ImageId answer = merged_id ? merged_id : cache_id;
    if (IsVulkanFormatCompatible(image_slots[answer].info.pixel_format, info.pixel_format)) {
        return {answer};
    }
    return {};
}

// Called for equal addresses and equal block pitch, block height and element size. Returns an
// empty id when no depth is involved, cache_id when the cached image can serve this kind of use,
// or the id of a replacement holding its content.
ImageId TextureCache::ResolveDepthOverlap(const ImageInfo& info, ImageBindKind kind,
                                          ImageId cache_id) {
    const ImageInfo cached = image_slots[cache_id].info;
    if (!info.IsDepth() && !cached.IsDepth()) {
        return {};
    }
    const bool fewer = FewerResources(cached, info);
    bool recreate = false;
    switch (kind) {
    case ImageBindKind::Texture:
        // A colour request may read a cached depth image as it is; a depth request can't use a
        // colour one.
        recreate = fewer || (info.IsDepth() && !cached.IsDepth());
        break;
    case ImageBindKind::Storage:
        recreate = fewer || cached.IsDepth();
        break;
    case ImageBindKind::RenderTarget:
        ASSERT_MSG(!info.IsDepth(), "Depth image requested as a render target at {:#x}",
                   info.guest_address);
        recreate = fewer || cached.IsDepth();
        break;
    case ImageBindKind::DepthTarget:
        // bits_per_block is tested although ElementSize agrees, since 16 bits at 2 samples weigh
        // as much as 32 bits at one.
        recreate = fewer || !cached.IsDepth() || info.HasStencil() != cached.HasStencil() ||
                   info.bits_per_block != cached.bits_per_block;
        break;
    case ImageBindKind::VideoOut:
        recreate = fewer;
        break;
    }
    if (!recreate) {
        return cache_id;
    }
    // Takes over the cached counts when they are higher, so the replacement has room for them: a
    // request for 1 level over a cached 3 gets 3.
    ImageInfo grown = info;
    if (FewerResources(info, cached)) {
        grown.levels = cached.levels;
        grown.layers = cached.layers;
    }
    grown.UpdateSize();
    const ImageId new_id = CreateImage(grown);
    if (!new_id) {
        return cache_id;
    }
    Image& created = image_slots[new_id];
    created.usage = image_slots[cache_id].usage;
    // A later refresh would otherwise upload guest bytes over the copied content.
    created.flags &= ~Image::kDirtyBits;
    // Its content comes from the copy, not from a clear on first use.
    created.info.htile_clear_value = 0;
    CopyImageContent(ImageCopyKind::ColorAndDepth, image_slots[cache_id], image_slots[new_id], 0,
                     0, {});
    ReleaseImage(cache_id);
    return new_id;
}

// Creates the new image, fills it from guest memory and then copies the cached image over it. The
// order matters: the refresh supplies levels and layers the old image lacks, and the copy puts
// GPU-written texels on top. If creation fails, the cached image stays and is returned.
ImageId TextureCache::ReplaceImage(const ImageInfo& info, ImageId cache_id) {
    const ImageId new_id = CreateImage(info);
    if (!new_id) {
        return cache_id;
    }
    RefreshImage(new_id);
    CopyImageContent(ImageCopyKind::Whole, image_slots[cache_id], image_slots[new_id], 0, 0, {});
    Image& cached = image_slots[cache_id];
    if (cached.bind_state & (Bound | Target)) {
        cached.bind_state |= NeedsRebind;
    }
    ReleaseImage(cache_id);
    TrackImage(new_id);
    return new_id;
}

// Finds an image that starts exactly at addr, optionally one whose GPU-written texels are newer
// than guest memory. Returns a slot index or kNoImage.
uint32_t TextureCache::FindImageFromRange(uint64_t addr, uint64_t size, bool require_gpu_written) {
    find_calls.fetch_add(1, std::memory_order_relaxed);
    if (instance == nullptr) {
        return kNoImage;
    }
    CacheLock lock(*this);
    const ImageIds candidates = WalkPages(addr, size, [&](const Image& image) {
        if (image.info.guest_address != addr) {
            return false;
        }
        return !require_gpu_written ||
               ((image.flags & GpuModified) && !(image.flags & Image::kDirtyBits));
    });
    if (candidates.empty()) {
        return kNoImage;
    }
    // A lone candidate is taken whatever its size; size only decides among several. One image of
    // 0x1000 bytes answers a request for 0x400, but with a second of 0x2000 neither does.
    if (candidates.size() == 1) {
        return candidates[0].index;
    }
    for (const ImageId id : candidates) {
        if (image_slots[id].info.guest_size == size) {
            return id.index;
        }
    }
    LOG_WARNING("Render.Vulkan", "Failed to find exact image match for copy addr={:#x}, size={:#x}",
                addr, size);
    return kNoImage;
}

void TextureCache::PrepareImage(ImageId id) {
    CacheLock lock(*this);
    PrepareImageLocked(id);
}

void TextureCache::PrepareImageLocked(ImageId id) {
    if (IsNullImage(id)) {
        return;
    }
    Image& image = image_slots[id];
    constexpr uint32_t kMask = Image::kDirtyBits | Registered | Aliased;
    // Skips the work if nothing can have changed: registered, not dirty, not aliased, no host
    // write queued, watch over the full range and already touched in this tick. One failed test
    // sends the image down the full path.
    if (!(gpu_disabled_optimizations_mask() & kNoPrepareFastPath) &&
        (image.flags & kMask) == Registered &&
        !host_writes_pending.load(std::memory_order_acquire) &&
        image.watch_begin == image.info.guest_address &&
        image.watch_end == image.info.guest_address + image.info.guest_size &&
        image.last_touch_tick == cache_tick.load()) {
        return;
    }
    // The order matters. Queued writes set stale marks and release watches, so they come first;
    // the watch is renewed before the guest bytes are read, so a write that lands meanwhile is
    // noticed; alias content comes last, or the upload would overwrite it.
    ProcessHostWrites();
    TrackImage(id);
    TouchImageLocked(image_slots[id]);
    RefreshImage(id);
    SyncAliases(id);
}

void TextureCache::MarkWritten(ImageId id) {
    CacheLock lock(*this);
    MarkWrittenLocked(id);
}

// An id alone isn't enough: the slot may have been freed and filled with another image, and the
// generation tells them apart.
bool TextureCache::AliasSlotValid(ImageId id, uint64_t generation) const {
    return id && image_slots.Contains(id) && image_slots[id].generation == generation;
}

void TextureCache::MarkWrittenLocked(ImageId id) {
    Image& image = image_slots[id];
    // Ticks grow with each write, so a comparison tells which of two aliases was written later.
    image.modification_tick = write_counter.fetch_add(1, std::memory_order_acq_rel) + 1;
    if (!(image.flags & Aliased)) {
        return;
    }
    AliasEntry& entry = alias_map[image.info.guest_address];
    const bool primary_valid = AliasSlotValid(entry.primary, entry.primary_generation);
    // No copy is possible either way, so the entry starts over and this image becomes its primary
    // below.
    if (primary_valid && !GetAliasCopyExtent(image.info, image_slots[entry.primary].info) &&
        !GetAliasCopyExtent(image_slots[entry.primary].info, image.info)) {
        entry = AliasEntry{.count = entry.count};
    }
    entry.count = std::max(entry.count, 2u);
    if (entry.pending == id && entry.pending_generation == image.generation) {
        return;
    }
    if (AliasSlotValid(entry.primary, entry.primary_generation)) {
        const ImageInfo& primary = image_slots[entry.primary].info;
        const auto extent = GetAliasCopyExtent(image.info, primary);
        // A write that covers all of the primary makes it obsolete, and this image takes its
        // place. Any other waits as pending until ApplyPendingAliasWrite copies it in, since the
        // primary still holds texels of its own.
        if (extent && FullExtentOf(*extent, primary)) {
            entry.primary = id;
            entry.primary_generation = image.generation;
        } else {
            entry.pending = id;
            entry.pending_generation = image.generation;
        }
    } else {
        entry.primary = id;
        entry.primary_generation = image.generation;
    }
}

// Copies newer content from another image at the same address into this one. The entry is repaired
// first, then a pending write is merged into the primary, then the primary is compared with this
// image.
void TextureCache::SyncAliases(ImageId id) {
    if (!(image_slots[id].flags & Aliased)) {
        return;
    }
    const auto it = alias_map.find(image_slots[id].info.guest_address);
    if (it == alias_map.end()) {
        return;
    }
    AliasEntry& entry = it.value();
    auto reset = [&entry] { entry = AliasEntry{.count = entry.count}; };
    if (AliasSlotValid(entry.primary, entry.primary_generation)) {
        if (entry.pending == id && entry.pending_generation == image_slots[id].generation) {
            return;
        }
    } else if (AliasSlotValid(entry.pending, entry.pending_generation)) {
        entry.primary = entry.pending;
        entry.primary_generation = entry.pending_generation;
        entry.pending = {};
        entry.pending_generation = 0;
    } else {
        reset();
        return;
    }
    // Has to come before the comparison: the primary isn't complete until the pending write is in
    // it.
    if (!ApplyPendingAliasWrite(entry)) {
        reset();
        return;
    }
    const ImageId primary_id = entry.primary;
    if (primary_id == id) {
        return;
    }
    const ImageInfo& x = image_slots[id].info;
    const ImageInfo& p = image_slots[primary_id].info;
    if (image_slots[primary_id].modification_tick <= image_slots[id].modification_tick) {
        return;
    }
    const auto extent = GetAliasCopyExtent(p, x);
    if (!extent) {
        return;
    }
    CopyAliasContent(primary_id, id, *extent);
    // Taking over the tick makes the next call stop at the comparison above instead of copying
    // again.
    image_slots[id].modification_tick = image_slots[primary_id].modification_tick;
    const auto back = GetAliasCopyExtent(image_slots[id].info, image_slots[primary_id].info);
    // This image now holds all of the primary and is larger than the part it received, so it
    // becomes the primary.
    if (back && FullExtentOf(*back, image_slots[primary_id].info) &&
        !FullExtentOf(*extent, image_slots[id].info)) {
        entry.primary = id;
        entry.primary_generation = image_slots[id].generation;
    }
}

// True when no pending write is left. False when a slot has died or no copy fits, and SyncAliases
// then resets the entry.
bool TextureCache::ApplyPendingAliasWrite(AliasEntry& entry) {
    if (!entry.pending) {
        return true;
    }
    if (!AliasSlotValid(entry.pending, entry.pending_generation) ||
        !AliasSlotValid(entry.primary, entry.primary_generation)) {
        return false;
    }
    Image& pending = image_slots[entry.pending];
    Image& primary = image_slots[entry.primary];
    // A pending write no newer than the primary is dropped without a copy.
    if (entry.pending != entry.primary && primary.modification_tick < pending.modification_tick) {
        const auto extent = GetAliasCopyExtent(pending.info, primary.info);
        if (!extent) {
            return false;
        }
        CopyAliasContent(entry.pending, entry.primary, *extent);
        image_slots[entry.primary].modification_tick = image_slots[entry.pending].modification_tick;
    }
    entry.pending = {};
    entry.pending_generation = 0;
    return true;
}

void TextureCache::CopyAliasContent(ImageId source, ImageId target, const vk::Extent3D& extent) {
    CopyImageContent(ImageCopyKind::Alias, image_slots[source], image_slots[target], 0, 0, extent);
    Image& image = image_slots[target];
    // The texels now come from the GPU and not from guest memory: with the dirty bits cleared a
    // refresh leaves them alone, and GpuModified makes ReleaseOverlapped write them back.
    image.flags = (image.flags & ~Image::kDirtyBits) | GpuModified;
}

} // namespace VideoCore
