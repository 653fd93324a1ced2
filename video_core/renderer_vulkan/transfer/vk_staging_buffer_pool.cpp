/*
 * Hands out temporary buffer space for transfers without waiting for the GPU. Small requests are
 * cut from shared stream buffers, while large or deferred ones get a buffer to themselves; both
 * kinds are kept in one list per memory usage. Scheduler ticks decide when the GPU has passed a
 * buffer and it may be reused or freed. A separate count, advanced by Tick, measures how long a
 * buffer has been idle. Deferred buffers stay out of reuse and release until FreeDeferred gives
 * them back.
 */
#include "video_core/renderer_vulkan/transfer/vk_staging_buffer_pool.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <chrono>
#include <cstdlib>

#include "common/alignment.h"
#include "common/assert.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/transfer/transfer_stats.h"

namespace Vulkan {

using VideoCore::MemoryUsage;

namespace {

// Adds the time from its making to its end: around the making of a staging buffer only, where
// two clock reads are nothing against a Vulkan allocation.
class StagingTimer {
public:
    ~StagingTimer() {
        // Relaxed order is enough, since the total is a plain sum that guards no other data.
        StagingNanoseconds().fetch_add(
            static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::steady_clock::now() - start)
                                      .count()),
            std::memory_order_relaxed);
    }

private:
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

} // namespace

// One total for the process, shared by all pools. The local static is initialised on first use,
// which C++ makes thread-safe.
std::atomic<uint64_t>& StagingNanoseconds() {
    static std::atomic<uint64_t> nanoseconds{0};
    return nanoseconds;
}

// Turns a size in megabytes into a number of stream buffers, rounding down, so a value below one
// buffer's size keeps none. No value at all gives the default.
uint64_t StagingBufferPool::KeepCountFromValue(const char* value) {
    if (!value) {
        return kDefaultKeepCount;
    }
    // Text that is not a number keeps nothing.
    if (!std::isdigit(static_cast<unsigned char>(value[0]))) {
        return 0;
    }
    // Parsing stops at the first character that is not a digit, so "64MB" reads as 64.
    const unsigned long long megabytes = std::strtoull(value, nullptr, 10);
    return megabytes / (kPooledSize >> 20);
}

StagingBufferPool::StagingBufferPool(const Instance& instance_, Scheduler& scheduler_)
    : StagingBufferPool(instance_, scheduler_,
                        KeepCountFromValue(std::getenv("DUSKREND_STAGING_KEEP_MB"))) {}

StagingBufferPool::StagingBufferPool(const Instance& instance_, Scheduler& scheduler_,
                                     uint64_t keep_count_)
    : instance(instance_), scheduler(scheduler_), keep_count(keep_count_) {
    // Rings are made by the first request that finds no room, so an idle
    // process holds no staging memory.
}

// Dedicated buffers first, then the pooled ones; the owner finished the GPU.
StagingBufferPool::~StagingBufferPool() {
    for (auto& list : dedicated) {
        list.clear();
    }
    for (auto& list : pooled) {
        list.entries.clear();
    }
}

// The usage value itself is the index into pooled and dedicated, so each usage has its own lists
// and memory kinds are not mixed.
size_t StagingBufferPool::ListIndex(MemoryUsage usage) {
    const auto index = static_cast<size_t>(usage);
    ASSERT_MSG(index < 3, "Staging memory of usage {} is not handed out",
               VideoCore::NameOf(usage));
    return index;
}

// Tries the tick already known first and refreshes the semaphore only if that is not enough. A
// false result means the buffer has to be passed over for now.
bool StagingBufferPool::GpuReached(uint64_t tick) {
    Semaphore& semaphore = *scheduler.GetMasterSemaphore();
    if (semaphore.KnownGpuTick() >= tick) {
        return true;
    }
    semaphore.Refresh();
    return semaphore.KnownGpuTick() >= tick;
}

// The size limit is inclusive. Deferred requests go to a dedicated buffer even when small, because
// only those have a held flag. The alignment matters just for the pooled path, as dedicated
// buffers are handed out from offset 0.
StagingBufferRef StagingBufferPool::Request(uint64_t size, MemoryUsage usage, uint64_t alignment,
                                            bool deferred) {
    const size_t index = ListIndex(usage);
    if (size <= kPooledSize && !deferred) {
        return RequestPooled(pooled[index], size, alignment, usage);
    }
    return RequestDedicated(size, usage, deferred);
}

StagingBufferRef StagingBufferPool::RequestPooled(PooledList& list, uint64_t size,
                                                  uint64_t alignment, MemoryUsage usage) {
    // A stream buffer whose next space the GPU still uses is skipped, never
    // waited for: the list grows instead.
    std::optional<uint64_t> offset;
    // An empty list skips the loop, so the modulo below never divides by zero.
    const uint64_t count = list.entries.size();
    for (uint64_t i = 0; i < count && !offset; ++i) {
        // The search starts at the buffer that served last and wraps round: with the cursor at 2
        // of 3 buffers, it tries 2, 0, 1.
        const uint64_t index = (list.cursor + i) % count;
        offset = list.entries[index].stream->Allocate(size, alignment, false);
        if (offset) {
            list.cursor = index;
        }
    }
    if (!offset) {
        const StagingTimer timer;
        list.entries.push_back({std::make_unique<VideoCore::StreamBuffer>(instance, scheduler,
                                                                          usage, kPooledSize),
                                pool_tick});
        // The cursor moves to the new buffer, so the entry looked up below is the one that gave
        // the offset.
        list.cursor = list.entries.size() - 1;
        offset = list.entries.back().stream->Allocate(size, alignment, false);
        ASSERT_MSG(offset.has_value(), "A new staging stream buffer has no room for {:#x} bytes",
                   size);
    }
    // The reference is taken only now because push_back may have moved the entries.
    PooledStream& entry = list.entries[list.cursor];
    entry.last_used = pool_tick;
    const std::span<uint8_t> mapped = entry.stream->MappedData();
    // Memory that is not mapped yields a null pointer, so the caller must check before writing
    // through it.
    return {entry.stream.get(), *offset, size, mapped.empty() ? nullptr : mapped.data() + *offset,
            usage};
}

StagingBufferRef StagingBufferPool::RequestDedicated(uint64_t size, MemoryUsage usage,
                                                     bool deferred) {
    // Similar sizes share buffers: a granule of a quarter of the request's
    // power of two, and reuse of a free buffer up to a quarter larger. A
    // request of 0 bytes still gets a granule: Vulkan has no empty buffers.
    const uint64_t granule =
        size == 0 ? 0x10000 : std::max<uint64_t>(0x10000, std::bit_floor(size) >> 2);
    // For 5.5 MiB the power of two is 4 MiB and the granule 1 MiB, so a new buffer gets 6 MiB. A
    // free one is accepted up to 6.875 MiB.
    const uint64_t new_size = std::max(align_up(size, granule), granule);
    // Taking new_size into account matters for small sizes: 1000 bytes get a 64 KiB buffer, and a
    // limit of 1250 bytes would keep that buffer from ever serving such a request again.
    const uint64_t largest = std::max(size + size / 4, new_size);
    std::vector<DedicatedBuffer>& list = dedicated[ListIndex(usage)];
    DedicatedBuffer* chosen = nullptr;
    for (DedicatedBuffer& entry : list) {
        const uint64_t entry_size = entry.buffer->SizeBytes();
        // Picks the smallest buffer that fits, skipping any no smaller than the one already
        // chosen. The GPU check comes last, as it may refresh the semaphore.
        if (entry.held || entry_size < size || entry_size > largest ||
            (chosen && chosen->buffer->SizeBytes() <= entry_size)) {
            continue;
        }
        if (GpuReached(entry.gpu_tick)) {
            chosen = &entry;
        }
    }
    if (!chosen) {
        const StagingTimer timer;
        // Growing the list may move its entries, but the buffers are held by unique_ptr, so
        // addresses in references given out earlier stay valid.
        chosen = &list.emplace_back(DedicatedBuffer{
            .buffer = std::make_unique<VideoCore::Buffer>(instance, 0, new_size, usage,
                                                          "StagingBufferPool:Dedicated"),
            .last_used = pool_tick,
        });
    }
    // The buffer counts as free again once the GPU reaches this tick, so a request that is not
    // deferred has to be used within the current one.
    chosen->gpu_tick = scheduler.CurrentTick();
    chosen->last_used = pool_tick;
    chosen->held = deferred;
    const std::span<uint8_t> mapped = chosen->buffer->MappedData();
    return {chosen->buffer.get(), 0, size, mapped.empty() ? nullptr : mapped.data(), usage};
}

// Ends the hold of a deferred request. The buffer is stamped with the present tick, since commands
// recorded up to now may use it, and becomes reusable once the GPU has passed that.
void StagingBufferPool::FreeDeferred(const StagingBufferRef& ref) {
    std::vector<DedicatedBuffer>& list = dedicated[ListIndex(ref.usage)];
    const auto it = std::find_if(list.begin(), list.end(), [&ref](const DedicatedBuffer& entry) {
        return entry.buffer.get() == ref.buffer;
    });
    // This catches references from the stream buffers, which are not in the list, and a second
    // release of the same buffer.
    ASSERT_MSG(it != list.end() && it->held, "FreeDeferred on an allocation that is not held");
    it->held = false;
    it->gpu_tick = scheduler.CurrentTick();
    it->last_used = pool_tick;
}

void StagingBufferPool::Tick() {
    // Idle time is counted in calls of this method, not in scheduler ticks.
    ++pool_tick;
    for (PooledList& list : pooled) {
        TrimStreamBuffers(list);
    }
    for (std::vector<DedicatedBuffer>& list : dedicated) {
        ReleaseDedicated(list);
    }
}

void StagingBufferPool::TrimStreamBuffers(PooledList& list) {
    // Going from the back means an erase shifts only entries already visited.
    for (uint64_t i = list.entries.size(); i-- > 0;) {
        // Checked before each entry, so trimming stops as soon as keep_count buffers remain, even
        // if others are idle.
        if (list.entries.size() <= keep_count) {
            break;
        }
        const PooledStream& entry = list.entries[i];
        if (pool_tick - entry.last_used < kIdleTicks ||
            !GpuReached(entry.stream->LastCommitTick())) {
            continue;
        }
        list.entries.erase(list.entries.begin() + static_cast<std::ptrdiff_t>(i));
        // Keeps the cursor on the same buffer after the shift: with the cursor at 3, erasing entry
        // 1 moves it to 2. If its own buffer went, the search restarts at 0.
        if (i < list.cursor) {
            --list.cursor;
        } else if (i == list.cursor) {
            list.cursor = 0;
        }
    }
    if (list.cursor >= list.entries.size()) {
        list.cursor = 0;
    }
}

void StagingBufferPool::ReleaseDedicated(std::vector<DedicatedBuffer>& list) {
    // There is no keep count here: every buffer goes that is not held, has been idle for
    // kIdleTicks and is passed by the GPU.
    std::erase_if(list, [this](const DedicatedBuffer& entry) {
        return !entry.held && pool_tick - entry.last_used >= kIdleTicks &&
               GpuReached(entry.gpu_tick);
    });
}

size_t StagingBufferPool::PooledCount(MemoryUsage usage) const {
    return pooled[ListIndex(usage)].entries.size();
}

size_t StagingBufferPool::DedicatedCount(MemoryUsage usage) const {
    return dedicated[ListIndex(usage)].size();
}

// Adds up whole buffer sizes, including space that is free at the moment, so this is memory held
// and not memory in use.
StagingBufferPool::HeldBytes StagingBufferPool::Held(MemoryUsage usage) const {
    HeldBytes held;
    for (const PooledStream& entry : pooled[ListIndex(usage)].entries) {
        held.bytes += entry.stream->SizeBytes();
        ++held.buffers;
    }
    for (const DedicatedBuffer& entry : dedicated[ListIndex(usage)]) {
        held.bytes += entry.buffer->SizeBytes();
        ++held.buffers;
    }
    return held;
}

uint64_t StagingBufferPool::Cursor(MemoryUsage usage) const {
    return pooled[ListIndex(usage)].cursor;
}

const VideoCore::StreamBuffer* StagingBufferPool::CursorStream(MemoryUsage usage) const {
    const PooledList& list = pooled[ListIndex(usage)];
    // An empty list has its cursor at 0 and no entry there, which gives null.
    return list.cursor < list.entries.size() ? list.entries[list.cursor].stream.get() : nullptr;
}

} // namespace Vulkan
