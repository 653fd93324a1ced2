// The texture cache's diagnostics: raw dumps of cached images for frame captures, and the image
// report of created images and partial-height views (DUSKREND_PERF_DIAG).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numeric>

#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/texture_cache/image_diagnostics.h"
#include "video_core/texture_cache/texture_cache.h"

namespace VideoCore {

// A function-local static, so the file numbers are shared by all caches in the process. The atomic
// add hands each dump its own number.
std::atomic<uint32_t>& TextureCache::DiagDumpSequence() {
    static std::atomic<uint32_t> sequence{0};
    return sequence;
}

// Copies the first mip and layer of an image to a file and waits for the GPU to do so, with the
// cache lock held throughout. Without a scheduler there is nothing to copy with, and it returns at
// once.
void TextureCache::DiagDumpImage(ImageId id, std::string_view label) {
    if (scheduler == nullptr) {
        return;
    }
    CacheLock lock(*this);
    Image& image = image_slots[id];
    const ImageInfo& info = image.info;
    // Vulkan does not accept a buffer row length shorter than the copied width, so such an image
    // is left out.
    if (!DiagDumpable(info) || info.pitch < info.width) {
        return;
    }
    // Widened to 64 bits before multiplying. A pitch of 1920 at 32 bits and 1080 rows gives 1920 *
    // 4 * 1080 = 8294400 bytes, padding texels included.
    const uint64_t size = uint64_t{info.pitch} * (info.bits_per_block / 8) * info.height;
    // Whole texels: 12-byte ones need more than 16 bytes.
    const uint64_t alignment =
        std::lcm(uint64_t{16}, uint64_t{std::max(info.bits_per_block / 8, 1u)});
    // Vulkan wants the buffer offset to be a multiple of the texel size: a 12-byte texel gives
    // lcm(16, 12) = 48, a 4-byte one stays at 16.
    const Vulkan::StagingBufferRef staging =
        runtime->GetStagingPool().Request(size, MemoryUsage::HostCached, alignment, false);
    const vk::BufferImageCopy region{
        .bufferOffset = staging.offset,
        .bufferRowLength = info.pitch,
        .bufferImageHeight = info.height,
        .imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
        .imageOffset = {0, 0, 0},
        .imageExtent = {info.width, info.height, 1},
    };
    runtime->DownloadImage(&image, staging.buffer, std::span(&region, 1));
    // Waiting for the GPU does not by itself make transfer writes visible to the CPU; this barrier
    // does, so it has to be recorded after the copy and before Finish.
    scheduler->Record([](vk::CommandBuffer cmd) {
        const vk::MemoryBarrier2 barrier{.srcStageMask = vk::PipelineStageFlagBits2::eTransfer,
                                         .srcAccessMask = vk::AccessFlagBits2::eTransferWrite,
                                         .dstStageMask = vk::PipelineStageFlagBits2::eHost,
                                         .dstAccessMask = vk::AccessFlagBits2::eHostRead};
        cmd.pipelineBarrier2({.memoryBarrierCount = 1, .pMemoryBarriers = &barrier});
    });
    scheduler->Finish();
    // Host-cached memory may still hold old lines, so they are dropped once the GPU is done and
    // before fwrite reads the mapping.
    staging.buffer->Invalidate(staging.offset, size);

    const std::string folder = DiagDumpFolder(std::getenv("DUSKREND_DIAG_DIR"));
    std::error_code ignored;
    // An error here is not reported on its own: if the folder is missing, the fopen below fails
    // and prints the path.
    std::filesystem::create_directories(folder, ignored);
    const std::string path = DiagDumpPath(
        folder, DiagDumpSequence().fetch_add(1, std::memory_order_relaxed), label, info);
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        std::printf("Diag: cannot write %s\n", path.c_str());
        std::fflush(stdout);
        return;
    }
    std::fwrite(staging.mapped_data, 1, size, file);
    std::fclose(file);
    std::printf("Diag: %s\n", path.c_str());
    std::fflush(stdout);
}

// The due check comes before the lock, so calls between reports do not contend for the cache.
// ProcessDownloadImages calls this only when perf_diag is on.
void TextureCache::ReportImageStats() {
    const auto now = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                               std::chrono::steady_clock::now().time_since_epoch())
                                               .count());
    if (!diagnostics->ReportDue(now)) {
        return;
    }
    CacheLock lock(*this);
    const std::string report = diagnostics->TakeReport();
    std::fputs(report.c_str(), stdout);
    std::fflush(stdout);
}

void TextureCache::RecordPartialHeightView(const ImageInfo& requested, const ImageInfo& image,
                                           ImageBindKind kind) {
    diagnostics->RecordPartialHeightView(requested, image, kind);
}

// Records a new image together with one cached image it met, so the report can show what differed.
// It reads image_slots without locking, so the caller must hold the cache lock.
void TextureCache::NoteImageCreate(const ImageRequest& request, const char* reason,
                                   const ImageIds& met) {
    const ImageInfo& info = request.info;
    ImageCreateRecord record{
        .address = info.guest_address,
        .width = info.width,
        .height = info.height,
        .format = static_cast<uint32_t>(info.pixel_format),
        .kind = static_cast<uint32_t>(request.kind),
        .reason = reason,
        .cached_count = static_cast<uint32_t>(met.size()),
        .pitch = info.pitch,
        .tile_mode = static_cast<uint32_t>(info.tile_mode),
        .partial_allowed = request.allow_partial_view,
    };
    if (!met.empty()) {
        // An image with the same base address is the better comparison, so it replaces the first
        // one met. With images at 0x1000 and 0x2000 and a request at 0x2000, the second is
        // recorded; with no match, the first stays. If met is empty, the previous_ fields keep
        // their defaults.
        ImageId previous = met.front();
        for (const ImageId id : met) {
            if (image_slots[id].info.guest_address == info.guest_address) {
                previous = id;
                break;
            }
        }
        const ImageInfo& other = image_slots[previous].info;
        record.previous_address = other.guest_address;
        record.previous_width = other.width;
        record.previous_height = other.height;
        record.previous_format = static_cast<uint32_t>(other.pixel_format);
        record.previous_pitch = other.pitch;
        record.previous_tile_mode = static_cast<uint32_t>(other.tile_mode);
    }
    diagnostics->RecordCreate(record);
}

} // namespace VideoCore
