// Staleness of cached images: CPU writes (faults and the runtime's own writes),
// GPU buffer writes, unmapping, reload, and the refresh that uploads a stale
// image from guest memory again.
#include <algorithm>
#include <chrono>

#include "common/assert.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/texture_cache/texture_cache.h"
#include "video_core/texture_cache/tile_manager.h"

namespace VideoCore {

namespace {

constexpr uint64_t kInvalidatePage = 4096;

bool RefreshTimed() {
    static const bool on = [] {
        const char* value = std::getenv("DUSKREND_FRAME_STATS");
        return value && (value[0] == '1' || value[0] == 't' || value[0] == 'y');
    }();
    return on;
}

} // namespace

// The generations go back to 0 with the ids, while the entry itself and its count stay.
void TextureCache::ClearAliasEntry(const Image& image) {
    if (!(image.flags & Aliased)) {
        return;
    }
    if (const auto it = alias_map.find(image.info.guest_address); it != alias_map.end()) {
        AliasEntry& entry = it.value();
        entry.primary = {};
        entry.pending = {};
        entry.primary_generation = 0;
        entry.pending_generation = 0;
    }
}

void TextureCache::InvalidateMemory(uint64_t address, uint64_t size) {
    if (size == 0) {
        return;
    }
    CacheLock lock(*this);
    // Ranges past the registry's address space hold no image.
    if (address >= kAddressLimit) {
        return;
    }
    size = std::min(size, kAddressLimit - address);
    const uint64_t end = address + size;
    // A write of 0x100 bytes at 0x12345 ends at 0x12445 and rounds out to the page from 0x12000 to
    // 0x13000. Images are gathered for the whole page and sorted below by whether the written
    // bytes themselves touch them.
    const uint64_t page_begin = address & ~(kInvalidatePage - 1);
    const uint64_t page_end = (end + kInvalidatePage - 1) & ~(kInvalidatePage - 1);
    const ImageIds taken = WalkPages(address, size, [&](const Image& image) {
        const uint64_t begin = image.info.guest_address;
        return begin < page_end && page_begin < begin + image.info.guest_size;
    });
    for (const ImageId id : taken) {
        Image& image = image_slots[id];
        const uint64_t begin = image.info.guest_address;
        const uint64_t image_end = begin + image.info.guest_size;
        if (begin < end && address < image_end) {
            // Tick 0 and an emptied alias entry stop SyncAliases from treating this image as
            // holding a newer GPU write.
            image.modification_tick = 0;
            ClearAliasEntry(image);
            image.flags |= CpuModified;
            ReleaseWatch(id);
        } else if (image_end > page_end) {
            // Only the page holding the image's start was written.
            ReleaseWatchHead(id);
        } else if (begin < page_begin) {
            // The image ends inside the written pages, as one from 0x10000 to 0x12100 would in the
            // example above, so only the watch on its end is given up.
            ReleaseWatchTail(id);
        } else {
            // Lies wholly in the written pages yet misses the written bytes, like 0x12800 to
            // 0x12c00: its content is in doubt rather than known to be stale.
            MarkForHashCheck(id);
        }
    }
}

// Readbacks are settled before the cache lock is taken. The mark is GpuMemoryModified, not
// CpuModified: in RefreshImage it turns off the per-mip hash test.
void TextureCache::InvalidateMemoryFromGPU(uint64_t address, uint64_t size) {
    ResolveReadbacks(address, size, true, ReadbackSource::GpuPartialWrite);
    if (size == 0) {
        return;
    }
    CacheLock lock(*this);
    const ImageIds taken = ImagesInRange(address, size);
    for (const ImageId id : taken) {
        Image& image = image_slots[id];
        // A GPU-written image keeps its content when a buffer writes inside it.
        if (image.info.guest_address != address && (image.flags & GpuModified)) {
            continue;
        }
        image.modification_tick = 0;
        ClearAliasEntry(image);
        image.flags |= GpuMemoryModified;
    }
}

// Takes just its own mutex, not the cache lock. The flag is raised under that mutex, so
// ProcessHostWrites can't clear it over an entry it has not taken.
void TextureCache::QueueHostWrite(uint64_t address, uint64_t size) {
    std::scoped_lock lock(host_write_mutex);
    host_writes.push_back({address, size});
    host_writes_pending.store(true, std::memory_order_release);
}

// Runs under the caller's cache lock, as in PrepareImageLocked. The list is swapped out first, so
// writers don't wait for the image walk.
void TextureCache::ProcessHostWrites() {
    if (!host_writes_pending.load(std::memory_order_acquire)) {
        return;
    }
    std::vector<HostWrite> writes;
    {
        std::scoped_lock lock(host_write_mutex);
        writes.swap(host_writes);
        host_writes_pending.store(false, std::memory_order_release);
    }
    for (const HostWrite& write : writes) {
        for (const ImageId id : ImagesInRange(write.address, write.size)) {
            Image& image = image_slots[id];
            // Marking these would let a refresh upload guest bytes over texels that the GPU wrote
            // or an alias supplied.
            if (image.flags & (GpuModified | Aliased)) {
                continue;
            }
            image.flags |= CpuModified;
            ReleaseWatch(id);
        }
    }
}

// Only marks images and returns how many; an upload waits until RefreshImage next sees the image.
uint32_t TextureCache::ReloadFromGuest() {
    CacheLock lock(*this);
    uint32_t count = 0;
    image_slots.ForEach([&](Common::SlotId id, Image& image) {
        if (image.flags & (GpuModified | Aliased)) {
            return;
        }
        image.flags |= CpuModified;
        ReleaseWatch(id);
        ++count;
    });
    return count;
}

void TextureCache::UnmapMemory(uint64_t address, uint64_t size) {
    CancelReadbacks(address, size, false);
    CacheLock lock(*this);
    // An image that merely overlaps the range goes as a whole, without the write-back that
    // ReleaseOverlapped makes.
    for (const ImageId id : ImagesInRange(address, size)) {
        ReleaseImage(id);
    }
}

void TextureCache::RefreshImage(ImageId id) {
    Image& image = image_slots[id];
    if (!(image.flags & Image::kDirtyBits) || image.info.guest_samples > 1) {
        return;
    }
    // Must come before the hash and the upload, which both read guest memory: results still on
    // their way there would be missed.
    ResolveReadbacks(image.info.guest_address, image.info.guest_size, true,
                     ReadbackSource::ImageRefresh);
    const auto start = std::chrono::steady_clock::now();
    // Adds the time at every exit below, including the early returns for a matching hash and for
    // no changed mips.
    struct AddTime {
        std::chrono::steady_clock::time_point start;
        ~AddTime() {
            if (RefreshTimed()) {
                RefreshNanoseconds().fetch_add(
                    static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::steady_clock::now() - start)
                                              .count()),
                    std::memory_order_relaxed);
            }
        }
    } add_time{start};

    // A hash is taken only on suspicion. With CpuModified set the write is known, and the upload
    // goes ahead without it.
    if ((image.flags & (NeedsHashCheck | CpuModified)) == NeedsHashCheck) {
        const uint64_t hash = HashImage(image);
        if (hash == image.hash) {
            image.flags &= ~(NeedsHashCheck | CpuModified);
            return;
        }
        image.hash = hash;
    }
    UploadedBytes().fetch_add(image.info.guest_size, std::memory_order_relaxed);

    boost::container::small_vector<vk::BufferImageCopy, 14> copies;
    // For a GPU-written image only mips whose guest bytes changed are uploaded, so the GPU's
    // texels in the others survive. If just mip 1 of 3 differs, copies holds one region.
    const bool mip_hashing = (image.flags & GpuModified) && !(image.flags & GpuMemoryModified);
    // A Vulkan buffer copy region takes a single aspect, so a depth-stencil image uploads its
    // depth alone.
    const vk::ImageAspectFlags aspect = image.aspect_mask & ~vk::ImageAspectFlagBits::eStencil;
    const uint32_t levels = std::min(image.info.levels, kMaxMips);
    for (uint32_t m = 0; m < levels; ++m) {
        const MipLayout& mip = image.info.mips[m];
        if (mip_hashing) {
            const uint64_t hash = HashGuestMemory(image.info.guest_address + mip.offset, mip.size);
            if (m < image.mip_hashes.size() && image.mip_hashes[m] == hash) {
                continue;
            }
            if (m < image.mip_hashes.size()) {
                image.mip_hashes[m] = hash;
            }
        }
        // A width of 100 gives 12 at mip 3; at mip 7 the shift would give 0 and is held at 1.
        // Vulkan doesn't allow an extent wider than the row length, hence the limit by pitch.
        copies.push_back({
            .bufferOffset = mip.offset,
            .bufferRowLength = mip.pitch,
            .bufferImageHeight = mip.height,
            .imageSubresource = {aspect, m, 0, image.info.layers},
            .imageOffset = {0, 0, 0},
            .imageExtent = {std::min(mip.pitch, std::max(image.info.width >> m, 1u)),
                            std::min(mip.height, std::max(image.info.height >> m, 1u)),
                            image.info.IsVolume() ? std::max(image.info.depth >> m, 1u) : 1u},
        });
    }
    if (copies.empty()) {
        image.flags &= ~Image::kDirtyBits;
        return;
    }
    UploadImageBytes(image, std::span(copies.data(), copies.size()));
}

void TextureCache::UploadImageBytes(Image& image, std::span<vk::BufferImageCopy> copies) {
    ASSERT_MSG(buffer_cache != nullptr,
               "Texture cache without a buffer cache cannot upload the image at {:#x}",
               image.info.guest_address);
    scheduler->EndRendering();
    const auto [in_buffer, in_offset] =
        buffer_cache->ObtainBufferForImage(image.info.guest_address, image.info.guest_size);
    const auto [buffer, offset] = tile_manager->DetileImage(in_buffer, in_offset, image.info);
    // Offsets so far count from the image's start, while the detiled data begins at offset in its
    // buffer: 0x4000 becomes 0x4100 when offset is 0x100. The caller's regions are changed in
    // place.
    for (vk::BufferImageCopy& copy : copies) {
        copy.bufferOffset += offset;
    }
    runtime->UploadImage(&image, buffer, copies);
}

} // namespace VideoCore
