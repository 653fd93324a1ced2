#pragma once
// Memory for transfers, handed out by request: small requests are carved from
// pooled 16 MiB ring buffers without ever waiting for the GPU, larger (or
// forced) ones get a dedicated buffer. Nothing is handed out again before the
// GPU has passed the scheduler tick at which it was requested. Owned by the
// Runtime and called from one thread at a time.
#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "video_core/renderer_vulkan/pending_buffer_cache.h"

namespace Vulkan {

class Instance;
class Scheduler;

struct StagingBufferRef {
    VideoCore::Buffer* buffer = nullptr;
    uint64_t offset = 0;
    uint64_t size = 0;
    uint8_t* mapped_data = nullptr; // at offset; null when the memory is not mapped
    VideoCore::MemoryUsage usage = VideoCore::MemoryUsage::DeviceLocal;
};

class StagingBufferPool {
public:
    static constexpr uint64_t kPooledSize = 16ull << 20;
    // Submissions a buffer stays unused before it may be freed.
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
    // caller records every GPU use of the memory in the current tick.
    StagingBufferRef Request(uint64_t size, VideoCore::MemoryUsage usage, uint64_t alignment = 0,
                             bool force_dedicated = false);
    // Once per submission: frees buffers idle for kIdleTicks that the GPU is done with.
    void Tick();

    // For tests.
    size_t PooledCount(VideoCore::MemoryUsage usage) const;
    size_t DedicatedCount(VideoCore::MemoryUsage usage) const;
    uint64_t KeepCount() const { return keep_count; }

    class OwnedBuffer;

private:
    // Space of one pooled buffer handed out in one tick.
    struct Segment {
        uint64_t tick;
        uint64_t begin;
        uint64_t end;
    };
    struct PooledStream {
        std::unique_ptr<OwnedBuffer> buffer;
        std::deque<Segment> live; // in the order handed out
        uint64_t offset = 0;      // where the next request starts
        uint64_t last_commit_tick = 0;
        uint64_t last_used = 0;
    };
    struct PooledList {
        std::vector<PooledStream> entries;
        size_t cursor = 0;
    };
    struct Dedicated {
        std::unique_ptr<OwnedBuffer> buffer;
        uint64_t gpu_tick = 0;
        uint64_t last_used = 0;
    };

    static size_t ListIndex(VideoCore::MemoryUsage usage);
    bool GpuReached(uint64_t tick);
    std::unique_ptr<OwnedBuffer> CreateBuffer(uint64_t size, VideoCore::MemoryUsage usage,
                                              bool dedicated);
    // The offset of size bytes in the stream, or false when its free space is short.
    bool TryAllocate(PooledStream& stream, uint64_t size, uint64_t alignment, uint64_t gpu_tick,
                     uint64_t* offset);
    StagingBufferRef RequestPooled(uint64_t size, VideoCore::MemoryUsage usage, uint64_t alignment);
    StagingBufferRef RequestDedicated(uint64_t size, VideoCore::MemoryUsage usage);
    void TrimPooled(PooledList& list);
    void ReleaseDedicated(std::vector<Dedicated>& list);

    const Instance& instance;
    Scheduler& scheduler;
    uint64_t keep_count;
    uint64_t atom_size;
    std::array<PooledList, 3> pooled;
    std::array<std::vector<Dedicated>, 3> dedicated;
    uint64_t pool_tick = 0;
};

} // namespace Vulkan
