#pragma once
// The layer through which the caches and the rasterizer turn transfers into
// Vulkan work, and the renderer's barrier bookkeeping: accesses since the last
// barrier are tracked, and one barrier is recorded only on a conflict, on
// request, or before each submission. Owns the staging pool and the blit helper.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <vulkan/vulkan.hpp>

#include "video_core/buffer_cache/buffer.h"
#include "video_core/texture_cache/image.h"
#include "video_core/renderer_vulkan/transfer/vk_range_tracker.h"
#include "video_core/renderer_vulkan/transfer/vk_staging_buffer_pool.h"

namespace VideoCore {
class BlitHelper;
}

namespace Vulkan {

class Instance;
class Scheduler;

// The stage transfer copies are tracked at.
inline constexpr uint64_t kCopyStage = VK_PIPELINE_STAGE_2_COPY_BIT;
// Accesses that count as writes and as reads for the tracking.
inline constexpr uint64_t kTrackedWriteAccess = 0x2011540;
inline constexpr uint64_t kTrackedReadAccess = 0x8AAE;
// Buffer bytes a buffer-image region covers, from its buffer offset to the end
// of its last texel block. Formats without block traits cover 0 bytes.
uint32_t BufferImageCopySize(const vk::BufferImageCopy& region, vk::Format format);
// The extent two images both have.
vk::Extent3D ClampedCopyExtent(const VideoCore::ImageInfo& src, const VideoCore::ImageInfo& dst);
// Scratch bytes a colour/depth copy through a buffer needs: mip 0 of every
// layer over the common extent, in the larger of the two texel layouts.
uint64_t ColorDepthScratchSize(const VideoCore::ImageInfo& src, const VideoCore::ImageInfo& dst);

// Bits of the runtime's optimisation mask read by the tracking.
inline constexpr uint64_t kDisableAccessMemo = 1ull << 9;
inline constexpr uint64_t kDisableReadPageWidening = 1ull << 11;

class Runtime {
public:
    Runtime(const Instance& instance, Scheduler& scheduler);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Called before the image batch is read or extended; keeps another thread's
    // transitions apart. Installed by writing both fields.
    void (*barrier_guard)(void* context) = nullptr;
    void* barrier_guard_context = nullptr;

    // Moves whenever a transition changes any image's recorded state: while it stays, a
    // transition made since to the state an image is in now would be a no-op.
    uint64_t LayoutSerial() const { return layout_serial; }

    // The caches take their staging memory from here directly.
    StagingBufferPool& GetStagingPool() { return staging_pool; }
    // Once per submission, after the rasterizer's own bookkeeping.
    void TickStagingPool() { staging_pool.Tick(); }

    void FlushBarriers();
    void TrackBufferAccess(const VideoCore::Buffer* buffer, uint64_t offset, uint64_t size,
                           uint64_t stage, uint64_t access);
    bool HasPendingBufferAccess(const VideoCore::Buffer* buffer, uint64_t offset, uint64_t size,
                                bool is_written) const;

    void CopyBuffer(const VideoCore::Buffer* src, const VideoCore::Buffer* dst,
                    std::span<const vk::BufferCopy> copies);
    void FillBuffer(const VideoCore::Buffer* buffer, uint64_t offset, uint64_t size, uint32_t value);
    void InlineData(VideoCore::Buffer* buffer, uint64_t offset, uint32_t value);

    // Queues the barriers that bring the image (the whole image without a
    // range) into layout; records nothing. True when a barrier was queued.
    bool TransitionImage(VideoCore::Image* image, vk::ImageLayout layout, uint64_t stage,
                         uint64_t access, std::optional<VideoCore::SubresourceRange> range = {});
    void UploadImage(VideoCore::Image* image, const VideoCore::Buffer* buffer,
                     std::span<const vk::BufferImageCopy> regions);
    void DownloadImage(VideoCore::Image* image, const VideoCore::Buffer* buffer,
                       std::span<const vk::BufferImageCopy> regions);
    void ClearImage(VideoCore::Image* image, const VideoCore::SubresourceRange& range,
                    const vk::ClearValue& value);
    void ResolveImage(VideoCore::Image* src, VideoCore::Image* dst,
                      const VideoCore::SubresourceRange& src_range,
                      const VideoCore::SubresourceRange& dst_range);
    void SetBackingSamples(VideoCore::Image* image, uint32_t num_samples, bool copy);

    // Every mip both images have.
    void CopyImage(VideoCore::Image* src, VideoCore::Image* dst);
    // Mip 0 of the layers both have, over extent.
    void CopyAliasImage(VideoCore::Image* src, VideoCore::Image* dst, const vk::Extent3D& extent);
    // Mip 0 of src into dst through buffer bytes from offset; for formats that
    // cannot be copied directly. The bytes are scratch and not tracked.
    void CopyImageWithBuffer(VideoCore::Image* src, VideoCore::Image* dst,
                             const VideoCore::Buffer* buffer, uint64_t offset);
    // All of src into mip level mip of dst, from array layer slice.
    void CopyMip(VideoCore::Image* src, VideoCore::Image* dst, uint32_t mip, uint32_t slice);

    const Scheduler& GetScheduler() const { return scheduler; }

    // Sample conversions and depth copies (vk_runtime_depth_copy.cpp).
    void CopyDepthStencil(VideoCore::Image* src, VideoCore::Image* dst,
                          const VideoCore::SubresourceRange& range);
    // Copies between a colour and a depth image sharing guest memory, or into
    // a multisampled depth image.
    void CopyColorAndDepth(VideoCore::Image* src, VideoCore::Image* dst);
    VideoCore::BlitHelper& Blit() { return *blit; }
    // Tests: take the path of a device without VK_KHR_maintenance8.
    bool ignore_maintenance8 = false;

    size_t PendingImageBarriers() const { return image_barriers.size(); }
    bool HasPendingGlobalBarrier() const { return static_cast<bool>(global_barrier.srcStageMask); }

    // For tests: the epoch advances with every recorded flush.
    uint32_t Epoch() const { return epoch; }
    const RangeTracker& Tracker() const { return tracker; }

private:
    struct MemoEntry {
        const VideoCore::Buffer* buffer;
        uint64_t first;
        uint64_t last;
        uint32_t epoch;
        uint32_t kind;
    };

    void CallBarrierGuard() {
        if (barrier_guard) {
            barrier_guard(barrier_guard_context);
        }
    }
    void AddTracked(const VideoCore::Buffer* buffer, uint64_t first, uint64_t last,
                    RangeTracker::Kind kind);
    // Queues one transition after calling the barrier guard.
    bool QueueTransition(VideoCore::Image* image, vk::ImageLayout layout, uint64_t stage,
                         uint64_t access, std::optional<VideoCore::SubresourceRange> range = {});
    // Queues src for transfer reads and dst for transfer writes at stage; true when either
    // needs a barrier.
    bool QueueTransferPair(VideoCore::Image* src, VideoCore::Image* dst, uint64_t stage);
    bool Pending(const VideoCore::Buffer* buffer, uint64_t first, uint64_t last,
                 bool with_reads) const;

    uint64_t layout_serial = 0;
    const Instance& instance;
    Scheduler& scheduler;
    // Before the staging pool, so that it goes after it.
    std::unique_ptr<VideoCore::BlitHelper> blit;
    StagingBufferPool staging_pool;
    RangeTracker tracker;
    std::vector<vk::ImageMemoryBarrier2> image_barriers;
    vk::MemoryBarrier2 global_barrier;
    std::array<MemoEntry, 512> memo{};
    uint32_t epoch = 1;
};

} // namespace Vulkan
