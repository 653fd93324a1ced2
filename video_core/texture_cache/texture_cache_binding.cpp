// The views a draw or dispatch binds (textures, storage images, colour and
// depth targets with their metadata and stencil planes) and the sampler cache.
#include <bit>
#include <cstring>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "common/assert.h"
#include "common/gpu_log.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/renderer_vulkan/device/runtime_settings_bridge.h"
#include "video_core/texture_cache/sampler.h"
#include "video_core/texture_cache/texture_cache.h"

namespace VideoCore {

namespace {

// Bit 33 of gpu_disabled_optimizations_mask(). While it is set, FindTexture ignores the caller's
// BindingViewCache and asks the image for its view on each call.
constexpr uint64_t kNoBindingViewCache = 1ull << 33;
// A stencil plane's own tiling: 1D thin tiles.
constexpr auto kStencilTileMode = static_cast<AmdGpu::TileMode>(8);

} // namespace

// Takes only download_mutex; the callers here already hold the cache lock, the same order
// ProcessDownloadImages uses. The slot index alone is stored, so DeleteImage has to erase it, or
// the next image in that slot would inherit the request.
void TextureCache::QueueDownloadLocked(ImageId id) {
    std::scoped_lock lock(download_mutex);
    download_images.insert(id.index);
}

// Storage bindings are flagged as GPU-written before the image is prepared and marked written
// after it; sampled textures skip both steps. The view comes last, from the backing the image has
// once preparation is done.
ImageView& TextureCache::FindTexture(ImageId id, ImageRequest& request, BindingViewCache* cache,
                                     bool prepare) {
    CacheLock lock(*this);
    const bool storage = request.kind == ImageBindKind::Storage;
    if (storage) {
        Image& image = image_slots[id];
        image.flags |= GpuModified;
        // An image with no guest address has nowhere to be written back to. Linear storage images
        // are queued whatever the setting, tiled ones only with readback_linear and a width of at
        // most 8: a tiled image 8 wide is queued, one 16 wide is not.
        if (image.info.guest_address != 0 &&
            (!image.info.IsTiled() || (readback_linear && image.info.width <= 8))) {
            QueueDownloadLocked(id);
        }
    }
    if (prepare) {
        PrepareImageLocked(id);
    }
    if (storage) {
        MarkWrittenLocked(id);
    }
    Image& image = image_slots[id];
    if (cache == nullptr || (gpu_disabled_optimizations_mask() & kNoBindingViewCache)) {
        return image.FindView(request.view, true);
    }
    // A hit needs the same image, the same current backing and a view id that still lives in
    // view_slots, since FreeSlots erases views while a binding may still remember them.
    // request.view is not compared, so one cache must serve a single view description.
    if (cache->image == id && cache->backing == image.backing && cache->view &&
        view_slots.Contains(cache->view)) {
        return view_slots[cache->view];
    }
    ImageView& view = image.FindView(request.view, true);
    const BackingImage& backing = *image.backing;
    // FindView returns a reference, but the cache needs an id that can be checked later. The
    // backing's last_view_index is tried first and accepted only if it resolves to this very view;
    // otherwise the last id in the list is taken. With no ids at all, the id stays default and the
    // next call misses.
    Common::SlotId view_id{};
    if (backing.last_view_index < backing.view_ids.size() &&
        &view_slots[backing.view_ids[backing.last_view_index]] == &view) {
        view_id = backing.view_ids[backing.last_view_index];
    } else if (!backing.view_ids.empty()) {
        view_id = backing.view_ids.back();
    }
    *cache = BindingViewCache{id, &backing, view_id};
    return view;
}

// Works like a storage binding in FindTexture: flag, queue, prepare, mark written, then fetch the
// view. It also registers the target's metadata addresses.
ImageView& TextureCache::FindRenderTarget(ImageId id, ImageRequest& request) {
    CacheLock lock(*this);
    // A refused target draws into the null image: nothing of it is kept or written back.
    if (IsNullImage(id)) {
        return image_slots[id].FindView(request.view, false);
    }
    {
        Image& image = image_slots[id];
        image.flags |= GpuModified;
        // Here readback_linear gates linear targets too, unlike storage images, which queue linear
        // ones without it.
        if (readback_linear && (!image.info.IsTiled() || image.info.width <= 8)) {
            QueueDownloadLocked(id);
        }
        image.usage |= RenderTargetUsage;
    }
    PrepareImageLocked(id);
    MarkWrittenLocked(id);
    Image& image = image_slots[id];
    if (const uint64_t cmask = request.info.cmask_address; cmask != 0) {
        InsertMetadata(cmask, Metadata{MetadataType::CMask, 0xFFFFFFFF});
        // The address is kept on the image so that DeleteImage can erase the metadata entry along
        // with it.
        image.info.cmask_address = cmask;
    }
    if (const uint64_t fmask = request.info.fmask_address; fmask != 0) {
        InsertMetadata(fmask, Metadata{MetadataType::FMask, 0xFFFFFFFF});
        image.info.fmask_address = fmask;
    }
    return image.FindView(request.view, false);
}

// Prepares the depth image, registers its HTile range, then finds or makes a separate image for
// the stencil plane and links it to the depth image. Depth targets are not queued for download
// here.
ImageView& TextureCache::FindDepthTarget(ImageId id, ImageRequest& request) {
    CacheLock lock(*this);
    if (IsNullImage(id)) {
        return image_slots[id].FindView(request.view, false);
    }
    image_slots[id].flags |= GpuModified;
    image_slots[id].usage |= DepthTargetUsage;
    PrepareImageLocked(id);
    if (const uint64_t htile = request.info.htile_address; htile != 0) {
        Image& depth = image_slots[id];
        // The entry starts from the clear value stored in the cached image, not from the one in
        // the request.
        InsertMetadata(htile, Metadata{MetadataType::HTile, depth.info.htile_clear_value});
        depth.info.htile_address = htile;
    }
    const uint64_t stencil_address = request.info.stencil_address;
    // A plane without bytes is never found by address again: none is made for it.
    if (stencil_address != 0 && request.info.stencil_size != 0) {
        // Only an image that starts exactly at the stencil address and has at most 8 bits per
        // block counts as the plane. If several match, the last one found is used.
        const ImageIds found =
            WalkPages(stencil_address, request.info.stencil_size, [&](const Image& image) {
                return image.info.guest_address == stencil_address &&
                       image.info.bits_per_block <= 8;
            });
        ImageId stencil = found.empty() ? ImageId{} : found.back();
        const uint32_t stencil_size = request.info.stencil_size;
        if (!stencil && MappedBytes(stencil_address, stencil_size) != stencil_size) {
            // Never made past the mapping; a target without stencil leaves its base unused.
            if (request.info.HasStencil()) {
                LOG_ERROR("Render.Vulkan",
                          "Stencil plane at {:#x} of {:#x} bytes runs past mapped guest memory; "
                          "no stencil image made",
                          stencil_address, stencil_size);
            }
        } else if (!stencil) {
            // An 8-bit image, so that lookups that find it by address always get a backing.
            ImageInfo info;
            info.guest_address = stencil_address;
            info.guest_size = request.info.stencil_size;
            info.width = request.info.width;
            info.height = request.info.height;
            info.depth = request.info.depth;
            // A request without a pitch falls back to its width, so the single mip below has a
            // usable row length.
            info.pitch = request.info.pitch != 0 ? request.info.pitch : request.info.width;
            info.pixel_format = vk::Format::eR8Uint;
            info.bits_per_block = 8;
            info.tile_mode = kStencilTileMode;
            info.array_mode = 1;
            info.htile_clear_value = 0xFFFFFFFF;
            info.mips[0] = {info.guest_size, info.pitch, info.height, 0};
            stencil = CreateImage(info);
        }
        if (stencil) {
            Image& plane = image_slots[stencil];
            TouchImageLocked(plane);
            // The generation is stored beside the slot index so that a link to a deleted depth
            // image can be told from one to a newer image in the same slot.
            plane.linked_image = id.index;
            plane.linked_generation = image_slots[id].generation;
        }
    }
    return image_slots[id].FindView(request.view, false);
}

// Hashes the raw descriptor, then mixes in the compare flag and the LOD bias, so the same
// descriptor with another flag or bias gets its own sampler.
uint64_t TextureCache::SamplerKey(const AmdGpu::Sampler& descriptor, bool compare_enable,
                                  float extra_lod_bias) {
    const uint64_t h = XXH3_64bits(descriptor.raw.data(), sizeof(descriptor.raw));
    const uint64_t h1 = h ^ ((h << 12) + (h >> 4) + 0x9e3779b9 + (compare_enable ? 1 : 0));
    // The bias enters by its bits, not its value: 1.0 adds 0x3F800000, while 0.0 and -0.0 add 0
    // and 0x80000000 and so give different keys.
    const uint64_t bias = std::bit_cast<uint32_t>(extra_lod_bias);
    return h1 ^ ((h1 << 12) + bias + (h1 >> 4) + 0x9e3779b9);
}

// Runs under sampler_mutex rather than the cache lock. CollectSamplers takes the same mutex, so an
// entry cannot be dropped between the lookup and the promotion.
vk::Sampler TextureCache::GetSampler(const AmdGpu::Sampler& descriptor,
                                     uint64_t border_table_base, bool compare_enable,
                                     float extra_lod_bias) {
    ASSERT_MSG(instance != nullptr, "Texture cache without a device cannot make samplers");
    const uint64_t key = SamplerKey(descriptor, compare_enable, extra_lod_bias);
    std::scoped_lock lock(sampler_mutex);
    if (const auto it = sampler_map.find(key); it != sampler_map.end()) {
        // Moves the sampler to the current tick in the use list, which keeps CollectSamplers from
        // treating it as old.
        sampler_lru.Promote(it->second.lru_node, cache_tick);
        return it->second.sampler->Handle();
    }
    // Made before the entry exists, so that a failed creation leaves no empty entry.
    auto sampler = std::make_unique<Sampler>(*instance, descriptor, border_table_base,
                                             compare_enable, extra_lod_bias);
    // Read before the move below, which leaves the local pointer null.
    const vk::Sampler handle = sampler->Handle();
    // The entry remembers its use-list node, so a later hit can promote it and eviction can remove
    // it without a search.
    sampler_map.emplace(key, SamplerEntry{std::move(sampler), sampler_lru.Add(key, cache_tick)});
    return handle;
}

} // namespace VideoCore
