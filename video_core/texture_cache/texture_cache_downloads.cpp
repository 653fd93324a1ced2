// GPU-written images copied back to guest memory: the download set drained at the end of every
// submission (waited for at once, or queued as deferred readbacks), the on-demand download before
// eviction, and the readback services the caches and the rasterizer call.
#include <algorithm>
#include <numeric>

#include <boost/container/small_vector.hpp>

#include "common/assert.h"
#include "common/gpu_log.h"
#include "runtime/gpu_services/memory_manager.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/scheduler/vk_semaphore.h"
#include "video_core/texture_cache/image_readbacks.h"
#include "video_core/texture_cache/texture_cache.h"

namespace VideoCore {

namespace {

constexpr uint64_t kDownloadAlignment = 16;

// Image copies start at whole texels: 12-byte ones need more than the 16 bytes.
uint64_t DownloadAlignment(const ImageInfo& info) {
    // lcm(16, 4) is 16 and lcm(16, 12) is 48. The floor of 1 covers formats below 8 bits, whose
    // division gives 0 and would make the alignment 0.
    return std::lcm(kDownloadAlignment, uint64_t{std::max(info.bits_per_block / 8, 1u)});
}

// The copy lays rows at the guest layout's pitch and height (what uploads read), not at the
// description's pitch: an unaligned linear image would otherwise come back scrambled.
vk::BufferImageCopy DownloadRegion(const ImageInfo& info, uint64_t offset) {
    // A depth image is copied through its depth aspect alone, because a buffer copy region may
    // name only one of depth and stencil. The stencil plane has an image of its own, made in
    // FindDepthTarget.
    const vk::ImageAspectFlags aspect =
        info.IsDepth() ? vk::ImageAspectFlagBits::eDepth : vk::ImageAspectFlagBits::eColor;
    // One region covers mip 0 of all layers. Vulkan places the layers one after another at row
    // length times image height, which is the layout ImageDownloadSize adds up.
    return {
        .bufferOffset = offset,
        .bufferRowLength = info.mips[0].pitch,
        .bufferImageHeight = info.mips[0].height,
        .imageSubresource = {aspect, 0, 0, info.layers},
        .imageOffset = {0, 0, 0},
        .imageExtent = {info.width, info.height, info.depth},
    };
}

// Rows shorter than the pitch, or slices shorter than the layout's height, leave bytes the copy
// does not write: they start as the guest's own, so writing the whole layout back loses nothing.
bool HasPadding(const ImageInfo& info) {
    // With a pitch of 128 and a width of 100, the copy skips 28 texels at the end of each row.
    return info.mips[0].pitch > info.width || info.mips[0].height > info.height;
}

// Makes the copy's writes visible to the CPU. Record it after the copy and before the submission
// that is waited for; the wait alone does not give that visibility.
void RecordHostReadBarrier(Vulkan::Scheduler& scheduler) {
    scheduler.Record([](vk::CommandBuffer cmd) {
        const vk::MemoryBarrier2 barrier{.srcStageMask = vk::PipelineStageFlagBits2::eTransfer,
                                         .srcAccessMask = vk::AccessFlagBits2::eTransferWrite,
                                         .dstStageMask = vk::PipelineStageFlagBits2::eHost,
                                         .dstAccessMask = vk::AccessFlagBits2::eHostRead};
        cmd.pipelineBarrier2({.memoryBarrierCount = 1, .pMemoryBarriers = &barrier});
    });
}

} // namespace

// Bytes of mip 0 in the guest layout, padding included. At 32 bits, pitch 256, height 128, depth 1
// and 2 layers this is 4 * 256 * 128 * 2 = 262144. Lower mips are not counted, matching
// DownloadRegion.
uint64_t ImageDownloadSize(const ImageInfo& info) {
    return uint64_t{info.bits_per_block / 8} * info.mips[0].pitch * info.mips[0].height *
           info.depth * info.layers;
}

// The readback queue's view of the device: the cache's scheduler, staging pool and command
// processor.
class TextureCache::DeviceBridge final : public ReadbackDevice {
public:
    explicit DeviceBridge(TextureCache& cache_) : cache(cache_) {}

    uint64_t CurrentTick() override { return cache.scheduler->CurrentTick(); }
    uint64_t KnownGpuTick() override {
        return cache.scheduler->GetMasterSemaphore()->KnownGpuTick();
    }
    void RefreshGpuTick() override { cache.scheduler->GetMasterSemaphore()->Refresh(); }
    void Finish(std::source_location where) override { cache.scheduler->Finish(where); }
    void WaitTick(uint64_t tick, std::source_location where) override {
        cache.scheduler->WaitTick(tick, where);
    }
    // Call only once the GPU has passed the copy. The mapped range is invalidated first so that
    // the CPU does not write stale cache lines to the guest; staging without a buffer skips that
    // step and is read directly.
    void WriteBack(uint64_t address, const Vulkan::StagingBufferRef& staging,
                   uint64_t size) override {
        if (staging.buffer != nullptr) {
            staging.buffer->Invalidate(staging.offset, size);
        }
        cache.WriteDownloadedBytes(address, std::span<const uint8_t>(staging.mapped_data, size));
    }
    void FreeStaging(const Vulkan::StagingBufferRef& staging) override {
        cache.runtime->GetStagingPool().FreeDeferred(staging);
    }
    // With a command processor the work is handed over to it, so it may not have run when this
    // returns; without one it has.
    void RunOnGpuThread(Common::UniqueFunction<void> work) override {
        if (cache.liverpool == nullptr) {
            // Without a command processor the caller's thread is the only GPU-side thread.
            work();
            return;
        }
        cache.liverpool->SendCommand(std::move(work), true);
    }
    // The steady clock does not jump when the system time is changed, so differences between two
    // readings stay meaningful.
    uint64_t NowNs() override {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count());
    }

private:
    // The cache owns the bridge through readback_device, so this reference does not outlive it.
    TextureCache& cache;
};

// Without a scheduler the environment is not read and the settings keep their defaults. The bridge
// must be made first, because the readback queue is built on it.
void TextureCache::InitReadbacks() {
    ReadbackSettings settings;
    if (scheduler != nullptr) {
        settings = ReadbackSettingsFromEnv();
    }
    readback_device = std::make_unique<DeviceBridge>(*this);
    readbacks = std::make_unique<ImageReadbacks>(*readback_device, page_manager, settings);
}

// Returns false when guest memory refuses the write. DownloadImageMemory depends on that result to
// keep an image whose content would otherwise be lost.
bool TextureCache::WriteDownloadedBytes(uint64_t address, std::span<const uint8_t> bytes) {
    return Core::MemoryManager::Instance().WriteMemory(address, bytes.data(), bytes.size());
}

// ---- Readback services.

bool TextureCache::ResolveReadbacks(uint64_t addr, uint64_t size, bool on_gpu_thread,
                                    ReadbackSource source) {
    return readbacks->Resolve(addr, size, on_gpu_thread, source);
}

void TextureCache::CancelReadbacks(uint64_t addr, uint64_t size, bool exact) {
    readbacks->Cancel(addr, size, exact);
}

bool TextureCache::IsReadbackPending(uint64_t addr, uint64_t size) {
    return readbacks->IsPending(addr, size);
}

uint64_t TextureCache::ReadbackGeneration() const {
    return readbacks->Generation();
}

// ---- Downloads.

void TextureCache::FillPadding(const ImageInfo& info, const Vulkan::StagingBufferRef& staging,
                               uint64_t size) {
    if (!HasPadding(info)) {
        return;
    }
    // Filled before the copy is recorded: the GPU then overwrites the texels and leaves the gaps
    // as the guest had them. The flush makes these CPU writes reach the buffer on memory that is
    // not coherent.
    ReadGuestMemory(info.guest_address, std::span<uint8_t>(staging.mapped_data, size));
    staging.buffer->Flush(staging.offset, size);
}

// Records the copy and its host barrier but does not wait. The staging holds the image's bytes
// only after the GPU has passed this point, so callers must finish or queue the result before
// reading it. Nothing is returned for an image the GPU has not written or whose layout is too
// small.
std::optional<ImageDownload> TextureCache::RecordImageDownload(ImageId id) {
    Image& image = image_slots[id];
    if (!(image.flags & GpuModified)) {
        return std::nullopt;
    }
    const ImageInfo& info = image.info;
    const uint64_t size = ImageDownloadSize(info);
    // The whole size is later written back from the image's base address, so a larger one would
    // overwrite guest memory beyond the image.
    ASSERT_MSG(size <= info.guest_size, "Download of {:#x} bytes passes the image's {:#x}", size,
               info.guest_size);
    if (info.mips[0].pitch < info.width || info.mips[0].height < info.height) {
        LOG_ERROR("Render.Vulkan", "Image at {:#x}: layout {}x{} is smaller than its {}x{} texels; "
                  "not downloaded", info.guest_address, info.mips[0].pitch, info.mips[0].height,
                  info.width, info.height);
        return std::nullopt;
    }
    // This staging has to outlive the call: the caller holds it until the bytes are written back
    // and then returns it through FreeStaging.
    const Vulkan::StagingBufferRef staging = runtime->GetStagingPool().Request(
        size, MemoryUsage::HostCached, DownloadAlignment(info), true);
    FillPadding(info, staging, size);
    const vk::BufferImageCopy region = DownloadRegion(info, staging.offset);
    runtime->DownloadImage(&image, staging.buffer, std::span(&region, 1));
    RecordHostReadBarrier(*scheduler);
    return ImageDownload{info.guest_address, size, staging};
}

// Empties the download set in one of two ways. The immediate path records all copies, waits once
// and writes the bytes back; the deferred path hands each copy to the readback queue and returns
// without waiting for it here.
void TextureCache::ProcessDownloadImages() {
    if (scheduler == nullptr) {
        return;
    }
    if (readbacks->Settings().perf_diag) {
        ReportImageStats();
    }
    CacheLock cache_lock(*this);
    if (!readbacks->Settings().deferred) {
        std::scoped_lock lock{download_mutex};
        boost::container::small_vector<ImageDownload, 16> downloads;
        for (const uint32_t index : download_images) {
            // The set holds bare indices, so a slot that no longer holds an image is passed over.
            if (const ImageId id{index}; image_slots.Contains(id)) {
                if (auto download = RecordImageDownload(id)) {
                    downloads.push_back(*download);
                }
            }
        }
        // Cleared for skipped images as well; a later GPU write that goes through
        // QueueDownloadLocked puts an image back in.
        download_images.clear();
        if (downloads.empty()) {
            return;
        }
        // One wait serves the whole batch: ten queued images cost one Finish, not ten. It must
        // come before the first WriteBack, which reads the staging memory.
        scheduler->Finish();
        for (const ImageDownload& download : downloads) {
            readback_device->WriteBack(download.guest_address, download.staging, download.size);
            readback_device->FreeStaging(download.staging);
        }
        return;
    }
    scheduler->WaitRecorder();
    // Locks are taken in the order cache, readback queue, download set. Another path that needs
    // several of them has to keep this order to avoid a deadlock.
    std::scoped_lock readback_lock{readbacks->Mutex()};
    readbacks->Retire();
    std::scoped_lock lock{download_mutex};
    for (const uint32_t index : download_images) {
        const ImageId id{index};
        // GpuModified is tested here as well as in RecordImageDownload, so that no room is made in
        // the queue for an image that would give no download.
        if (!image_slots.Contains(id) || !(image_slots[id].flags & GpuModified)) {
            continue;
        }
        // Room is made before the staging buffer is requested, using the same size the recording
        // will compute.
        readbacks->MakeRoom(ImageDownloadSize(image_slots[id].info));
        const auto download = RecordImageDownload(id);
        if (!download) {
            continue;
        }
        const ImageInfo& info = image_slots[id].info;
        readbacks->Admit(*download, {info.guest_address, info.width, info.height,
                                     info.bits_per_block,
                                     static_cast<uint32_t>(info.pixel_format)});
    }
    download_images.clear();
    readbacks->MaybePrintProfile();
}

// Writes one image back and waits for it. True means nothing was left to write or the guest took
// the bytes, so the caller may drop the image; false means the cache still holds the only full
// copy and the image must stay.
bool TextureCache::DownloadImageMemory(ImageId id) {
    Image& image = image_slots[id];
    // Readbacks already queued for this range are settled first, so that older bytes do not land
    // on top of the ones written below.
    ResolveReadbacks(image.info.guest_address, image.info.guest_size, true,
                     ReadbackSource::ImageDownload);
    if (!(image.flags & GpuModified)) {
        return true;
    }
    const ImageInfo& info = image.info;
    const uint64_t size = ImageDownloadSize(info);
    ASSERT_MSG(size <= info.guest_size, "Download of {:#x} bytes passes the image's {:#x}", size,
               info.guest_size);
    if (scheduler == nullptr || info.mips[0].pitch < info.width ||
        info.mips[0].height < info.height) {
        LOG_WARNING("Render.Vulkan",
                    "GPU-written image at {:#x} cannot be downloaded; it stays cached",
                    info.guest_address);
        return false;
    }
    const Vulkan::StagingBufferRef staging =
        runtime->GetStagingPool().Request(size, MemoryUsage::HostCached, DownloadAlignment(info),
                                          false);
    FillPadding(info, staging, size);
    const vk::BufferImageCopy region = DownloadRegion(info, staging.offset);
    runtime->DownloadImage(&image, staging.buffer, std::span(&region, 1));
    RecordHostReadBarrier(*scheduler);
    // The order is fixed: copy, barrier, Finish, Invalidate, then the read. Reading sooner could
    // hand the guest bytes the GPU has not written yet.
    scheduler->Finish();
    staging.buffer->Invalidate(staging.offset, size);
    if (!WriteDownloadedBytes(info.guest_address,
                              std::span<const uint8_t>(staging.mapped_data, size))) {
        LOG_WARNING("Render.Vulkan",
                    "Guest memory at {:#x} refused the GPU-written image; it stays cached",
                    info.guest_address);
        return false;
    }
    return true;
}

} // namespace VideoCore
