#pragma once
// Memory for transfers, handed out by request: small requests are carved from
// pooled 16 MiB stream buffers without ever waiting for the GPU, larger (or
// deferred) ones get a dedicated buffer that is reused once the GPU has
// finished with it. Owned by the Runtime and called from one thread at a time.
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "video_core/buffer_cache/buffer.h"

namespace Vulkan {

class Instance;
class Scheduler;

struct StagingBufferRef {
    VideoCore::Buffer* buffer = nullptr;
    uint64_t offset = 0; // 0 for a dedicated buffer
    uint64_t size = 0;
    uint8_t* mapped_data = nullptr; // at offset; null when the memory is not mapped
    VideoCore::MemoryUsage usage = VideoCore::MemoryUsage::DeviceLocal;
};

class StagingBufferPool {
public:
    static constexpr uint64_t kPooledSize = 16ull << 20;
    // Pool ticks (submissions) a buffer stays unused before it may be freed.
    static constexpr uint64_t kIdleTicks = 3000;
    static constexpr uint64_t kDefaultKeepCount = 32;

    // Keeps as many idle pooled buffers per usage as DUSKREND_STAGING_KEEP_MB allows.
    StagingBufferPool(const Instance& instance, Scheduler& scheduler);
    StagingBufferPool(const Instance& instance, Scheduler& scheduler, uint64_t keep_count);
    ~StagingBufferPool();
    StagingBufferPool(const StagingBufferPool&) = delete;
    StagingBufferPool& operator=(const StagingBufferPool&) = delete;

    // The keep count DUSKREND_STAGING_KEEP_MB's value (null: unset) gives.
    static uint64_t KeepCountFromValue(const char* value);

    // Only DeviceLocal, HostUncached and HostCached memory is handed out. The
    // memory of a request that is not deferred is handed out again once the
    // GPU has passed the current tick; deferred memory stays until FreeDeferred.
    StagingBufferRef Request(uint64_t size, VideoCore::MemoryUsage usage, uint64_t alignment = 0,
                             bool deferred = false);
    // Releases deferred memory; reusable once the GPU passes the current tick.
    void FreeDeferred(const StagingBufferRef& ref);
    // Once per submission: frees buffers idle for kIdleTicks that the GPU is done with.
    void Tick();

    // For tests.
    size_t PooledCount(VideoCore::MemoryUsage usage) const;
    size_t DedicatedCount(VideoCore::MemoryUsage usage) const;
    uint64_t KeepCount() const { return keep_count; }
    // The bytes of the buffers the pool holds for the usage (pooled and dedicated), and how many.
    struct HeldBytes {
        uint64_t bytes = 0;
        uint64_t buffers = 0;
    };
    HeldBytes Held(VideoCore::MemoryUsage usage) const;
    // The pooled stream buffer that served the latest request of the usage.
    const VideoCore::StreamBuffer* CursorStream(VideoCore::MemoryUsage usage) const;
    uint64_t Cursor(VideoCore::MemoryUsage usage) const;

private:
    struct PooledStream {
        std::unique_ptr<VideoCore::StreamBuffer> stream;
        uint64_t last_used = 0;
    };
    struct PooledList {
        std::vector<PooledStream> entries;
        uint64_t cursor = 0;
    };
    struct DedicatedBuffer {
        std::unique_ptr<VideoCore::Buffer> buffer;
        uint64_t gpu_tick = 0;
        uint64_t last_used = 0;
        bool held = false;
    };

    static size_t ListIndex(VideoCore::MemoryUsage usage);
    bool GpuReached(uint64_t tick);
    StagingBufferRef RequestPooled(PooledList& list, uint64_t size, uint64_t alignment,
                                   VideoCore::MemoryUsage usage);
    StagingBufferRef RequestDedicated(uint64_t size, VideoCore::MemoryUsage usage, bool deferred);
    void TrimStreamBuffers(PooledList& list);
    void ReleaseDedicated(std::vector<DedicatedBuffer>& list);

    const Instance& instance;
    Scheduler& scheduler;
    std::array<PooledList, 3> pooled;
    uint64_t keep_count;
    std::array<std::vector<DedicatedBuffer>, 3> dedicated;
    uint64_t pool_tick = 0;
};

} // namespace Vulkan
