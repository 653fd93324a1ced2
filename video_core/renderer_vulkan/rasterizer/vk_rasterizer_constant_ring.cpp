#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_constant_ring.h"

#include "common/assert.h"
#include "video_core/buffer_cache/buffer.h"

namespace Vulkan {

ConstantRing::ConstantRing(const Instance& instance, Scheduler& scheduler)
    : scheduler_ticks(std::make_unique<VideoCore::SchedulerTickSource>(scheduler)),
      ticks(*scheduler_ticks),
      buffer(std::make_unique<VideoCore::Buffer>(instance, 0, kSize, VideoCore::MemoryUsage::Stream,
                                                 "duskrend constant ring")) {
    ASSERT_MSG(buffer->MappedData().size() >= kSize, "The constant ring is not host-mapped");
    mapped = buffer->MappedData().data();
    pages_ahead.Reset(mapped, kSize, kPagesAhead);
    pages_ahead.Reach(0);
}

ConstantRing::ConstantRing(std::unique_ptr<VideoCore::Buffer> buffer_,
                           VideoCore::TickSource& ticks_)
    : ticks(ticks_), buffer(std::move(buffer_)) {
    ASSERT_MSG(buffer->MappedData().size() >= kSize, "The constant ring is not host-mapped");
    mapped = buffer->MappedData().data();
    pages_ahead.Reset(mapped, kSize, kPagesAhead);
    pages_ahead.Reach(0);
}

ConstantRing::~ConstantRing() = default;

std::optional<ConstantRing::Reservation> ConstantRing::Reserve(uint64_t size, uint64_t alignment) {
    // A reservation never straddles the end of the buffer; one larger than it never fits.
    if (size > kSize) {
        return std::nullopt;
    }
    const uint64_t mask = std::max<uint64_t>(alignment, 1) - 1;
    uint64_t p = (write_position + mask) & ~mask;
    if ((p % kSize) + size > kSize) {
        p = (p / kSize + 1) * kSize;
    } else if ((p % kSize) != 0 && (p % kSize) + size > kEarlyLap) {
        // The next lap's start is free once the GPU has read this lap's first bytes; what it
        // is known to have completed decides, without asking the device.
        const uint64_t next = (p / kSize + 1) * kSize;
        if (next + size - kSize > released_position) {
            Release(ticks.KnownGpuTick());
        }
        if (next + size - kSize <= released_position) {
            p = next;
        }
    }
    if (p / kSize != lap) {
        lap = p / kSize;
        lap_end = write_position;
    }
    const uint64_t end = p + size;
    // The bytes the lap before wrote that this reservation covers.
    const uint64_t needed = std::min(end - kSize, lap_end);
    if (end > kSize && needed > released_position) {
        // What the GPU is known to have completed first; the device only when that is not enough.
        Release(ticks.KnownGpuTick());
        if (needed > released_position) {
            ticks.Refresh();
            Release(ticks.KnownGpuTick());
        }
        if (needed > released_position) {
            return std::nullopt;
        }
    }
    write_position = end;
    const uint64_t offset = p % kSize;
    pages_ahead.Reach(offset + size);
    return Reservation{offset, mapped + offset};
}

void ConstantRing::Release(uint64_t gpu_tick) {
    uint64_t pop = pop_index.value.load(std::memory_order_relaxed);
    const uint64_t push = push_index.load(std::memory_order_acquire);
    while (pop < push) {
        const FenceRecord& record = records[pop % kFenceRecords];
        if (gpu_tick < record.tick) {
            break;
        }
        released_position = record.position;
        ++pop;
    }
    // The slots read above may be written again once the index has moved past them.
    pop_index.value.store(pop, std::memory_order_release);
}

void ConstantRing::NoteUse(uint64_t position) {
    if (position == noted_position) {
        return;
    }
    const uint64_t tick = ticks.CurrentTick();
    if (tick != noted_tick && noted_position != last_pushed_position) {
        const uint64_t push = push_index.load(std::memory_order_relaxed);
        if (push - pop_index.value.load(std::memory_order_acquire) <= kFenceRecords - 1) {
            records[push % kFenceRecords] = {noted_position, noted_tick};
            push_index.store(push + 1, std::memory_order_release);
            last_pushed_position = noted_position;
        } else {
            // Released later, with a newer position.
            dropped_notes.fetch_add(1, std::memory_order_relaxed);
        }
    }
    noted_position = position;
    noted_tick = tick;
}

std::vector<ConstantRing::FenceRecord> ConstantRing::QueuedRecords() const {
    std::vector<FenceRecord> queued;
    const uint64_t push = push_index.load(std::memory_order_acquire);
    for (uint64_t i = pop_index.value.load(std::memory_order_acquire); i < push; ++i) {
        queued.push_back(records[i % kFenceRecords]);
    }
    return queued;
}

} // namespace Vulkan
