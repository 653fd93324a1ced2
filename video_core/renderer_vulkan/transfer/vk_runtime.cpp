/*
 * Records buffer copies, fills and small inline writes through the scheduler and decides when a
 * barrier has to go before them. Each of the three ends rendering, tests its byte ranges against
 * the tracker, flushes on a conflict, records its command and only then tracks its own accesses,
 * so that an operation does not conflict with itself. Tracking feeds two places: the ranges go to
 * the tracker, while stages and write accesses gather in one global barrier. A flush records that
 * barrier together with the queued image barriers and starts a new epoch.
 */
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"

#include <algorithm>

#include "video_core/renderer_vulkan/device/runtime_settings_bridge.h"
#include "video_core/renderer_vulkan/transfer/vk_placed_arrays.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/texture_cache/blit_helper.h"

namespace Vulkan {
namespace {

// Ranges are keyed by the address of the Buffer object, not by its Vulkan handle.
uint64_t BufferKey(const VideoCore::Buffer* buffer) {
    return reinterpret_cast<uintptr_t>(buffer);
}

// Picks one of the 512 memo slots for an access. Different accesses may share a slot; AddTracked
// compares the full entry, so a collision costs a repeated Add but never loses a range.
size_t MemoIndex(const VideoCore::Buffer* buffer, uint64_t first, uint64_t last,
                 RangeTracker::Kind kind) {
    const uint64_t k = kind == RangeTracker::Kind::Write ? 1ull << 62 : 1ull << 61;
    const uint64_t key = BufferKey(buffer) ^ (last << 13) ^ k;
    uint64_t h = key ^ (first * 0x9E3779B97F4A7C15ull);
    h ^= h >> 31;
    h *= 0xFF51AFD7ED558CCDull;
    return static_cast<uint32_t>(h ^ (h >> 29)) % 512;
}

} // namespace

Runtime::Runtime(const Instance& instance_, Scheduler& scheduler_)
    : instance(instance_), scheduler(scheduler_),
      blit(std::make_unique<VideoCore::BlitHelper>(instance_, scheduler_)),
      staging_pool(instance_, scheduler_) {
    image_barriers.reserve(32);
    // The destination half covers whatever comes later and is set just once: FlushBarriers resets
    // the source masks alone.
    global_barrier = vk::MemoryBarrier2{
        .dstStageMask = vk::PipelineStageFlagBits2::eAllCommands,
        .dstAccessMask = vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite,
    };
}

Runtime::~Runtime() = default;

void Runtime::FlushBarriers() {
    CallBarrierGuard();
    // The stage mask decides, not the access mask: after reads alone there are stages to wait for
    // but no write accesses.
    if (!global_barrier.srcStageMask && image_barriers.empty()) {
        return;
    }
    scheduler.EndRendering();
    // A local copy, since the member is reset below; each recorded command carries its own copy to
    // point at.
    const vk::MemoryBarrier2 memory = global_barrier;
    const bool with_memory = static_cast<bool>(global_barrier.srcStageMask);
    // The memory barrier goes with the first command when there are several.
    bool memory_here = with_memory;
    const auto record = [&](const vk::ImageMemoryBarrier2* images, uint32_t count) {
        scheduler.Record([memory, with_memory = memory_here, images, count](vk::CommandBuffer cmd) {
            cmd.pipelineBarrier2(vk::DependencyInfo{
                .memoryBarrierCount = with_memory ? 1u : 0u,
                .pMemoryBarriers = with_memory ? &memory : nullptr,
                .imageMemoryBarrierCount = count,
                .pImageMemoryBarriers = count ? images : nullptr,
            });
        });
        memory_here = false;
    };
    if (image_barriers.empty()) {
        record(nullptr, 0);
    } else {
        RecordInPieces(scheduler, std::span<const vk::ImageMemoryBarrier2>(image_barriers), record);
    }
    image_barriers.clear();
    global_barrier.srcStageMask = {};
    global_barrier.srcAccessMask = {};
    // Ranges and memo must expire together: a memo entry that outlived the cleared tracker would
    // make AddTracked skip a range that is no longer stored. Raising the epoch retires the whole
    // memo without touching it. The epoch starts at 1, so zeroed entries do not match at first
    // either.
    tracker.Clear();
    ++epoch;
}

void Runtime::AddTracked(const VideoCore::Buffer* buffer, uint64_t first, uint64_t last,
                         RangeTracker::Kind kind) {
    const RangeTracker::Range range{BufferKey(buffer), first, last};
    if (gpu_disabled_optimizations_mask() & kDisableAccessMemo) {
        tracker.Add(range, kind);
        return;
    }
    MemoEntry& entry = memo[MemoIndex(buffer, first, last, kind)];
    const auto kind_value = static_cast<uint32_t>(kind);
    // A full match means this range was already added since the last flush, so the tree lookup can
    // be skipped.
    if (entry.buffer == buffer && entry.first == first && entry.last == last &&
        entry.epoch == epoch && entry.kind == kind_value) {
        return;
    }
    tracker.Add(range, kind);
    entry = {buffer, first, last, epoch, kind_value};
}

void Runtime::TrackBufferAccess(const VideoCore::Buffer* buffer, uint64_t offset, uint64_t size,
                                uint64_t stage, uint64_t access) {
    uint64_t first = offset;
    uint64_t last = offset + size - 1;
    // An access with any write bit keeps its exact range, even for its read part. A pure read is
    // widened to 4 KiB pages: offset 0x1234 with size 0x10 ends at 0x1243 and is tracked as 0x1000
    // to 0x1FFF. Widening can cause an extra barrier for a write elsewhere in the page, but cannot
    // hide a conflict.
    const bool writes = access & kTrackedWriteAccess;
    if (writes) {
        AddTracked(buffer, first, last, RangeTracker::Kind::Write);
    } else if (!(gpu_disabled_optimizations_mask() & kDisableReadPageWidening)) {
        // Reads within one page share one tracked range.
        first &= ~uint64_t{0xFFF};
        last |= 0xFFF;
    }
    if (access & kTrackedReadAccess) {
        AddTracked(buffer, first, last, RangeTracker::Kind::Read);
    }
    // Stages are gathered for reads too, because a later write has to wait for them; only writes
    // need their access bits in the source mask.
    global_barrier.srcStageMask |= vk::PipelineStageFlags2(stage);
    global_barrier.srcAccessMask |= vk::AccessFlags2(access & kTrackedWriteAccess);
}

// Reads conflict with earlier writes only; callers about to write pass with_reads to be checked
// against earlier reads as well. Both ends are inclusive.
bool Runtime::Pending(const VideoCore::Buffer* buffer, uint64_t first, uint64_t last,
                      bool with_reads) const {
    const RangeTracker::Range range{BufferKey(buffer), first, last};
    return tracker.Overlaps(range, RangeTracker::Kind::Write) ||
           (with_reads && tracker.Overlaps(range, RangeTracker::Kind::Read));
}

bool Runtime::HasPendingBufferAccess(const VideoCore::Buffer* buffer, uint64_t offset,
                                     uint64_t size, bool is_written) const {
    return Pending(buffer, offset, offset + size - 1, is_written);
}

void Runtime::CopyBuffer(const VideoCore::Buffer* src, const VideoCore::Buffer* dst,
                         std::span<const vk::BufferCopy> copies) {
    if (copies.empty()) {
        return;
    }
    scheduler.EndRendering();
    // From five copies on, one range per buffer stands for all of them. It ends
    // at the largest end of any copy, which need not be the copy with the
    // largest offset.
    const bool as_union = copies.size() >= 5;
    uint64_t src_first = UINT64_MAX, src_end = 0, dst_first = UINT64_MAX, dst_end = 0;
    bool hazard = false;
    // Five 0x10-byte copies from source offsets 0, 0x100, 0x200, 0x300 and 0x400 give src_first 0
    // and src_end 0x410, tested as 0 to 0x40F. The gaps count as accessed, which may add a barrier
    // but needs only one lookup per buffer.
    for (const vk::BufferCopy& copy : copies) {
        if (as_union) {
            src_first = std::min(src_first, copy.srcOffset);
            src_end = std::max(src_end, copy.srcOffset + copy.size);
            dst_first = std::min(dst_first, copy.dstOffset);
            dst_end = std::max(dst_end, copy.dstOffset + copy.size);
        } else {
            hazard = hazard || Pending(src, copy.srcOffset, copy.srcOffset + copy.size - 1, false) ||
                     Pending(dst, copy.dstOffset, copy.dstOffset + copy.size - 1, true);
        }
    }
    if (as_union) {
        hazard = Pending(src, src_first, src_end - 1, false) || Pending(dst, dst_first, dst_end - 1, true);
    }
    if (hazard) {
        FlushBarriers();
    }
    const vk::Buffer src_handle = src->Handle();
    const vk::Buffer dst_handle = dst->Handle();
    RecordInPieces(scheduler, copies, [&](const vk::BufferCopy* regions, uint32_t count) {
        scheduler.Record([src_handle, dst_handle, regions, count](vk::CommandBuffer cmd) {
            cmd.copyBuffer(src_handle, dst_handle, count, regions);
        });
    });
    if (as_union) {
        TrackBufferAccess(src, src_first, src_end - src_first, kCopyStage,
                          VK_ACCESS_2_TRANSFER_READ_BIT);
        TrackBufferAccess(dst, dst_first, dst_end - dst_first, kCopyStage,
                          VK_ACCESS_2_TRANSFER_WRITE_BIT);
        return;
    }
    // Tracked after recording, with the same exact ranges that were tested above.
    for (const vk::BufferCopy& copy : copies) {
        TrackBufferAccess(src, copy.srcOffset, copy.size, kCopyStage, VK_ACCESS_2_TRANSFER_READ_BIT);
        TrackBufferAccess(dst, copy.dstOffset, copy.size, kCopyStage, VK_ACCESS_2_TRANSFER_WRITE_BIT);
    }
}

void Runtime::FillBuffer(const VideoCore::Buffer* buffer, uint64_t offset, uint64_t size,
                         uint32_t value) {
    scheduler.EndRendering();
    if (Pending(buffer, offset, offset + size - 1, true)) {
        FlushBarriers();
    }
    scheduler.Record([handle = buffer->Handle(), offset, size, value](vk::CommandBuffer cmd) {
        cmd.fillBuffer(handle, offset, size, value);
    });
    // Fills are clear commands, but the installed validation layer places them
    // in the copy stage: the barrier names both.
    TrackBufferAccess(buffer, offset, size,
                      VK_PIPELINE_STAGE_2_CLEAR_BIT | VK_PIPELINE_STAGE_2_COPY_BIT,
                      VK_ACCESS_2_TRANSFER_WRITE_BIT);
}

void Runtime::InlineData(VideoCore::Buffer* buffer, uint64_t offset, uint32_t value) {
    scheduler.EndRendering();
    // The write is four bytes long, so its inclusive end is offset + 3.
    if (Pending(buffer, offset, offset + 3, true)) {
        FlushBarriers();
    }
    scheduler.Record([handle = buffer->Handle(), offset, value](vk::CommandBuffer cmd) {
        cmd.updateBuffer(handle, offset, sizeof(value), &value);
    });
    TrackBufferAccess(buffer, offset, 4, VK_PIPELINE_STAGE_2_COPY_BIT,
                      VK_ACCESS_2_TRANSFER_WRITE_BIT);
}

} // namespace Vulkan
