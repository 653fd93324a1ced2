/*
 * Hands out buffer ranges for transfers and recycles them by comparing scheduler ticks with the
 * GPU's known progress. Request sends a size either to a ring buffer, where TryAllocate carves out
 * a range and logs it as a live segment, or to a list of whole buffers reused by best fit. Both
 * paths stamp the current tick for the GPU and pool_tick for idleness. Tick advances pool_tick and
 * frees buffers that are both idle long enough and passed by the GPU, so it has to run regularly
 * for memory to shrink.
 */
#include "video_core/renderer_vulkan/vk_staging_buffer_pool.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <limits>

#include <vk_mem_alloc.h>

#include "common/alignment.h"
#include "common/assert.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {

// A buffer with memory of its own; its address stays put while the pool
// hands it out, so the VideoCore::Buffer inside is a stable identity.
class StagingBufferPool::OwnedBuffer {
public:
    OwnedBuffer(VmaAllocator allocator_, uint64_t size_, VideoCore::MemoryUsage usage)
        : allocator(allocator_), size(size_) {
        // One usage mask covers every role, so a buffer can be reused for any later request with
        // the same memory usage.
        const VkBufferCreateInfo buffer_info{
            .sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO,
            .size = size,
            .usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
                     VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
                     VK_BUFFER_USAGE_INDEX_BUFFER_BIT | VK_BUFFER_USAGE_VERTEX_BUFFER_BIT |
                     VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT,
            .sharingMode = VK_SHARING_MODE_EXCLUSIVE,
        };
        // With this flag VMA fails the allocation instead of going over the heap's budget; the
        // assertion below then reports the error.
        VmaAllocationCreateInfo alloc_info{.flags = VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT};
        switch (usage) {
        case VideoCore::MemoryUsage::DeviceLocal:
            alloc_info.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
            break;
        case VideoCore::MemoryUsage::HostUncached:
            // Sequential write access suits memory the CPU only fills in order; reading it back
            // may be very slow.
            alloc_info.flags |= VMA_ALLOCATION_CREATE_MAPPED_BIT |
                                VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT;
            alloc_info.usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
            // Coherence is preferred, not required, so the memory may still need flushes. That is
            // why the pool rounds its offsets to atom_size.
            alloc_info.preferredFlags = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
            break;
        default:
            // Random access lets the CPU read the memory as well as write it, which readbacks
            // need.
            alloc_info.flags |=
                VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT;
            alloc_info.usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
            alloc_info.preferredFlags = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
            break;
        }
        VkBuffer raw = VK_NULL_HANDLE;
        VmaAllocationInfo info{};
        const VkResult result =
            vmaCreateBuffer(allocator, &buffer_info, &alloc_info, &raw, &allocation, &info);
        ASSERT_MSG(result == VK_SUCCESS, "Failed allocating buffer with error {}",
                   vk::to_string(vk::Result(result)));
        buffer = VideoCore::Buffer(raw);
        // Null for DeviceLocal, which does not ask for a mapping; the references handed out then
        // carry a null mapped_data.
        mapped = static_cast<uint8_t*>(info.pMappedData);
    }
    ~OwnedBuffer() { vmaDestroyBuffer(allocator, buffer.Handle(), allocation); }
    OwnedBuffer(const OwnedBuffer&) = delete;
    OwnedBuffer& operator=(const OwnedBuffer&) = delete;

    VmaAllocator allocator;
    uint64_t size;
    VmaAllocation allocation = nullptr;
    VideoCore::Buffer buffer{vk::Buffer{}};
    uint8_t* mapped = nullptr;
};

// Converts megabytes to whole pooled buffers, rounding down: "100" gives 100 MiB / 16 MiB = 6, and
// "15" gives 0. Digits followed by other text count up to that text.
uint64_t StagingBufferPool::KeepCountFromValue(const char* value) {
    if (!value) {
        return kDefaultKeepCount;
    }
    // Text that is not a number keeps nothing.
    char* end = nullptr;
    const unsigned long long megabytes = std::strtoull(value, &end, 10);
    if (end == value) {
        return 0;
    }
    return (megabytes << 20) / kPooledSize;
}

StagingBufferPool::StagingBufferPool(const Instance& instance_, Scheduler& scheduler_)
    : StagingBufferPool(instance_, scheduler_,
                        KeepCountFromValue(std::getenv("DUSKREND_STAGING_KEEP_MB"))) {}

// The atom size is raised to at least 1 so that it can always serve as an alignment.
StagingBufferPool::StagingBufferPool(const Instance& instance_, Scheduler& scheduler_,
                                     uint64_t keep_count_)
    : instance(instance_), scheduler(scheduler_), keep_count(keep_count_),
      atom_size(std::max<uint64_t>(instance_.GetLimits().nonCoherentAtomSize, 1)) {}

// Dedicated buffers first, then the pooled ones; the owner finished the GPU.
StagingBufferPool::~StagingBufferPool() {
    for (auto& list : dedicated) {
        list.clear();
    }
    for (auto& list : pooled) {
        list.entries.clear();
    }
}

// The usage's numeric value is the index into the three-entry arrays, so the enum's order matters
// here.
size_t StagingBufferPool::ListIndex(VideoCore::MemoryUsage usage) {
    const auto index = static_cast<size_t>(usage);
    ASSERT_MSG(index < 3, "Staging memory of usage {} is not handed out",
               VideoCore::NameOf(usage));
    return index;
}

// Compares with the last known tick first and refreshes the semaphore only if that is not enough.
// It never waits: false just means not yet.
bool StagingBufferPool::GpuReached(uint64_t tick) {
    Semaphore& semaphore = *scheduler.GetMasterSemaphore();
    if (semaphore.KnownGpuTick() >= tick) {
        return true;
    }
    semaphore.Refresh();
    return semaphore.KnownGpuTick() >= tick;
}

std::unique_ptr<StagingBufferPool::OwnedBuffer> StagingBufferPool::CreateBuffer(
    uint64_t size, VideoCore::MemoryUsage usage, bool is_dedicated) {
    auto owned = std::make_unique<OwnedBuffer>(instance.GetAllocator(), size, usage);
    if (is_dedicated) {
        SetObjectName(instance.GetDevice(), owned->buffer.Handle(), "StagingBufferPool:Dedicated");
    } else {
        SetObjectName(instance.GetDevice(), owned->buffer.Handle(), "StreamBuffer({}):{:#x}",
                      VideoCore::NameOf(usage), size);
    }
    return owned;
}

StagingBufferRef StagingBufferPool::Request(uint64_t size, VideoCore::MemoryUsage usage,
                                            uint64_t alignment, bool force_dedicated) {
    // Called only for its assertion, so an unsupported usage stops here before either path is
    // chosen.
    ListIndex(usage);
    // Exactly 16 MiB still fits a pooled buffer; one byte more goes to a dedicated one. The
    // alignment is not passed on there because dedicated ranges start at offset 0.
    if (size <= kPooledSize && !force_dedicated) {
        return RequestPooled(size, usage, alignment);
    }
    return RequestDedicated(size, usage);
}

// Treats the buffer as a ring. Live segments are in hand-out order, so the front one marks where
// free space ends and stream.offset where it begins. On failure only finished segments have been
// dropped, and the caller can try another buffer.
bool StagingBufferPool::TryAllocate(PooledStream& stream, uint64_t size, uint64_t alignment,
                                    uint64_t gpu_tick, uint64_t* offset) {
    while (!stream.live.empty() && stream.live.front().tick <= gpu_tick) {
        stream.live.pop_front();
    }
    // Mapped memory may not be coherent: requests never share a flush atom.
    const uint64_t align = std::max({alignment, atom_size, uint64_t{1}});
    const uint64_t capacity = stream.buffer->size;
    // For example, offset 100 with alignment 256 starts at 256; the skipped bytes stay unused
    // until the ring comes round again.
    uint64_t start = align_up(stream.offset, align);
    // With nothing live the whole buffer is free, so a request that does not fit behind the offset
    // restarts at 0. This relies on size never exceeding the capacity.
    if (stream.live.empty()) {
        if (start + size > capacity) {
            start = 0;
        }
    } else {
        const uint64_t tail = stream.live.front().begin;
        // The newest segment lying below the oldest means the ring has wrapped, and only the gap
        // up to tail is free.
        const bool wrapped = stream.live.back().begin < tail;
        if (wrapped) {
            if (start + size > tail) {
                return false;
            }
        } else if (start + size > capacity) {
            // The end of the buffer is too short, so the range must fit in front of the oldest
            // segment. With tail at 4 MiB, a 3 MiB request moves to offset 0 and a 5 MiB one
            // fails.
            if (size > tail) {
                return false;
            }
            start = 0;
        }
    }
    const uint64_t end = start + size;
    const uint64_t tick = scheduler.CurrentTick();
    // Ranges of one tick are freed together, so a following one extends the last segment. After a
    // wrap start lies below the last end, and a new segment is needed to keep the wrap test right.
    if (!stream.live.empty() && stream.live.back().tick == tick &&
        stream.live.back().end <= start) {
        stream.live.back().end = end;
    } else {
        stream.live.push_back({tick, start, end});
    }
    // Rounding up keeps the next request out of the flush atom this one ends in.
    stream.offset = align_up(end, atom_size);
    stream.last_commit_tick = tick;
    *offset = start;
    return true;
}

StagingBufferRef StagingBufferPool::RequestPooled(uint64_t size, VideoCore::MemoryUsage usage,
                                                  uint64_t alignment) {
    // The search starts at the cursor, the buffer that served last, so one buffer tends to fill
    // before the next is touched.
    PooledList& list = pooled[ListIndex(usage)];
    Semaphore& semaphore = *scheduler.GetMasterSemaphore();
    const size_t count = list.entries.size();
    uint64_t offset = 0;
    bool found = false;
    // A busy buffer is skipped, never waited for; the GPU's progress is read
    // again once before the list grows.
    for (int pass = 0; pass < 2 && !found && count; ++pass) {
        if (pass == 1) {
            semaphore.Refresh();
        }
        const uint64_t gpu_tick = semaphore.KnownGpuTick();
        for (size_t i = 0; i < count; ++i) {
            const size_t index = (list.cursor + i) % count;
            if (TryAllocate(list.entries[index], size, alignment, gpu_tick, &offset)) {
                list.cursor = index;
                found = true;
                break;
            }
        }
    }
    if (!found) {
        list.entries.push_back({.buffer = CreateBuffer(kPooledSize, usage, false),
                                .last_used = pool_tick});
        list.cursor = list.entries.size() - 1;
        // A new buffer has no live segments, so the GPU tick of 0 frees nothing and a size up to
        // kPooledSize fits at offset 0.
        const bool fits = TryAllocate(list.entries.back(), size, alignment, 0, &offset);
        ASSERT(fits);
    }
    PooledStream& stream = list.entries[list.cursor];
    stream.last_used = pool_tick;
    uint8_t* mapped = stream.buffer->mapped;
    return {&stream.buffer->buffer, offset, size, mapped ? mapped + offset : nullptr, usage};
}

StagingBufferRef StagingBufferPool::RequestDedicated(uint64_t size, VideoCore::MemoryUsage usage) {
    // Similar sizes share buffers: a granule of a quarter of the request's
    // power of two, and reuse of a free buffer up to a quarter larger.
    const uint64_t granule =
        size == 0 ? 0x10000 : std::max<uint64_t>(0x10000, std::bit_floor(size) >> 2);
    // A 21 MiB request has a 4 MiB granule and creates 24 MiB; a forced request of 1000 bytes
    // creates 64 KiB.
    const uint64_t new_size = std::max(align_up(size, granule), granule);
    // The max matters for small sizes: 1000 bytes plus a quarter is 1250, which would rule out the
    // 64 KiB buffer made for that very request.
    const uint64_t largest = std::max(size + size / 4, new_size);
    std::vector<Dedicated>& list = dedicated[ListIndex(usage)];
    Dedicated* chosen = nullptr;
    for (Dedicated& entry : list) {
        const uint64_t entry_size = entry.buffer->size;
        // Keeps the smallest buffer that fits. The GPU test comes last because it may refresh the
        // semaphore.
        if (entry_size < size || entry_size > largest ||
            (chosen && chosen->buffer->size <= entry_size)) {
            continue;
        }
        if (GpuReached(entry.gpu_tick)) {
            chosen = &entry;
        }
    }
    if (!chosen) {
        chosen = &list.emplace_back(Dedicated{.buffer = CreateBuffer(new_size, usage, true)});
    }
    chosen->gpu_tick = scheduler.CurrentTick();
    chosen->last_used = pool_tick;
    // The returned pointer leads into the heap-allocated OwnedBuffer, so it stays valid when the
    // vector grows or shifts its entries.
    return {&chosen->buffer->buffer, 0, size, chosen->buffer->mapped, usage};
}

void StagingBufferPool::Tick() {
    ++pool_tick;
    for (PooledList& list : pooled) {
        TrimPooled(list);
    }
    for (std::vector<Dedicated>& list : dedicated) {
        ReleaseDedicated(list);
    }
}

void StagingBufferPool::TrimPooled(PooledList& list) {
    // Walking from the back means an erase shifts only entries already visited, and the front of
    // the list is what survives.
    for (size_t i = list.entries.size(); i-- > 0;) {
        if (list.entries.size() <= keep_count) {
            break;
        }
        const PooledStream& entry = list.entries[i];
        // Idleness is tested first, so the semaphore is queried only for buffers that could be
        // freed.
        if (pool_tick - entry.last_used < kIdleTicks || !GpuReached(entry.last_commit_tick)) {
            continue;
        }
        list.entries.erase(list.entries.begin() + static_cast<std::ptrdiff_t>(i));
        // An erase below the cursor shifts its buffer down by one; following it keeps the cursor
        // on the same buffer.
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

void StagingBufferPool::ReleaseDedicated(std::vector<Dedicated>& list) {
    // No minimum is kept here, unlike for the pooled lists: every dedicated buffer goes once it is
    // idle and the GPU is done.
    std::erase_if(list, [this](const Dedicated& entry) {
        return pool_tick - entry.last_used >= kIdleTicks && GpuReached(entry.gpu_tick);
    });
}

size_t StagingBufferPool::PooledCount(VideoCore::MemoryUsage usage) const {
    return pooled[ListIndex(usage)].entries.size();
}

size_t StagingBufferPool::DedicatedCount(VideoCore::MemoryUsage usage) const {
    return dedicated[ListIndex(usage)].size();
}

} // namespace Vulkan
