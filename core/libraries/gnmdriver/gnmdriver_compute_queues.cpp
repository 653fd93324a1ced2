// The compute-queue exports: mapping checks, the doorbell's split of the newly written part of a
// ring into pieces in ring order, and their hand-off to the command processor under the
// submission lock, paced by the retire wait like the graphics submissions.
#include "core/libraries/gnmdriver/gnmdriver_compute_queues.h"

#include <atomic>
#include <bit>
#include <mutex>

#include "common/gpu_log.h"
#include "core/libraries/gnmdriver/gnmdriver_state.h"
#include "core/libraries/gnmdriver/gnmdriver_submit.h"
#include "runtime/memory/gpu_access.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/liverpool_packets.h"

namespace Libraries::GnmDriver {

// Maps guest ring buffers to virtual compute queues and turns doorbells into submissions. A
// mapping checks its arguments, takes a vqid from the command processor, zeroes that vqid's entry
// in this array and then the guest's read pointer. A doorbell locks submission_mutex, waits for
// retired work, looks up the ring and hands on what lies between the stored offset and the new
// one. The stored offset links one doorbell to the next, so a ring must be mapped before its
// doorbells count.
std::array<uint32_t, 56> asc_next_offset_dw{};

namespace {

constexpr const char* kAscLog = "Lib.GnmDriver";

std::atomic<AscSubmitObserver> g_asc_observer{nullptr};

bool MappedGuestRange(uint64_t address, uint64_t bytes) {
    // The sum is smaller than the address when the range wraps past 2^64, which is refused first.
    // After that the mapped part must have the full length, so a ring with an unmapped tail fails
    // too.
    return address + bytes >= address && clamp_to_mapped(address, bytes) == bytes;
}

void SubmitPiece(uint32_t vqid, uint64_t ring_base, uint32_t offset_dw, uint32_t length_dw) {
    // A doorbell at the ring's very end stores an offset equal to the ring size, and the next wrap
    // then has a rest of 0 dwords. That empty piece must reach neither the observer nor the
    // command processor.
    if (length_dw == 0) {
        return;
    }
    const std::span<const uint32_t> piece{
        reinterpret_cast<const uint32_t*>(ring_base) + offset_dw, length_dw};
    if (const AscSubmitObserver observer = g_asc_observer.load(std::memory_order_acquire)) {
        observer(vqid, piece);
    }
    command_processor->SubmitAsc(vqid, piece);
}

} // namespace

int32_t sceGnmMapComputeQueue(uint32_t pipe_id, uint32_t queue_id, uint64_t ring_base,
                              uint32_t ring_size_dw, uint64_t read_ptr_address) {
    LOG_TRACE(kAscLog, "called");
    // Pipes 0-6 with queues 0-7 make 7 * 8 = 56 pairs, as many as the offset array has entries.
    if (pipe_id > 6) {
        return kMapErrorPipe;
    }
    if (queue_id > 7) {
        return kMapErrorQueue;
    }
    if ((ring_base & 0xFF) != 0) {
        return kMapErrorRingBase;
    }
    // has_single_bit is false for 0, so an empty ring is refused here as well.
    if (!std::has_single_bit(ring_size_dw)) {
        return kMapErrorRingSize;
    }
    if ((read_ptr_address & 3) != 0) {
        return kMapErrorReadPointer;
    }
    // The command processor reads the ring and writes the read pointer without further checks.
    if (!MappedGuestRange(ring_base, uint64_t{ring_size_dw} * 4)) {
        LOG_ERROR(kAscLog, "compute ring {:#x} of {} dwords is not in mapped memory", ring_base,
                  ring_size_dw);
        return kMapErrorRingBase;
    }
    // The command processor moves the read pointer: the GPU must be let write it.
    const auto read_ptr_route = command_processor->RouteGpuWrite(read_ptr_address, 4);
    // Tested before a queue is taken, so a refusal leaves nothing to undo. The route is kept for
    // the store that zeroes the read pointer.
    if (read_ptr_route != AmdGpu::Liverpool::GpuWriteRoute::Direct &&
        read_ptr_route != AmdGpu::Liverpool::GpuWriteRoute::HostView) {
        LOG_ERROR(kAscLog, "compute ring read pointer {:#x} is not in memory the GPU may write",
                  read_ptr_address);
        return kMapErrorReadPointer;
    }
    // queue_id is not passed on: it is only range-checked and logged, and doorbells go by the
    // returned vqid. A vqid counts from 1, which leaves 0 to mean that no queue was free.
    const uint32_t vqid =
        command_processor->MapAscQueue(ring_base, read_ptr_address, ring_size_dw, pipe_id);
    if (vqid == 0) {
        LOG_ERROR(kAscLog, "all {} compute queues are mapped; pipe {} queue {} refused",
                  asc_next_offset_dw.size(), pipe_id, queue_id);
        return kMapErrorNoQueue;
    }
    LOG_INFO(kAscLog, "ASC pipe {} queue {} mapped to vqueue {}", pipe_id, queue_id, vqid);
    {
        // A vqid mapped again is a new ring: its doorbells start at its beginning, where its
        // read pointer is.
        std::scoped_lock lock{submission_mutex};
        asc_next_offset_dw[vqid - 1] = 0;
    }
    std::atomic_ref<uint32_t>{*reinterpret_cast<uint32_t*>(
                                  AmdGpu::Packets::GpuWritePointer(read_ptr_route, read_ptr_address))}
        .store(0, std::memory_order_release);
    return static_cast<int32_t>(vqid);
}

int32_t sceGnmMapComputeQueueWithPriority(uint32_t pipe_id, uint32_t queue_id, uint64_t ring_base,
                                          uint32_t ring_size_dw, uint64_t read_ptr_address,
                                          uint32_t) {
    LOG_TRACE(kAscLog, "called");
    return sceGnmMapComputeQueue(pipe_id, queue_id, ring_base, ring_size_dw, read_ptr_address);
}

int32_t sceGnmUnmapComputeQueue(uint32_t vqid) {
    if (!command_processor->UnmapAscQueue(vqid)) {
        // The stored offset stays as it is; the next mapping that is given this vqid zeroes it.
        LOG_ERROR(kAscLog, "vqid {} names no mapped compute ring; ignored", vqid);
    }
    return 0;
}

void sceGnmDingDong(uint32_t vqid, uint32_t next_offset_dw) {
    LOG_DEBUG(kAscLog, "vqid {}, offset_dw {}", vqid, next_offset_dw);
    if (vqid == 0) {
        return;
    }
    std::scoped_lock lock{submission_mutex};
    WaitWorkRetired();
    const auto ring = command_processor->MappedAscRing(vqid);
    if (!ring) {
        LOG_ERROR(kAscLog, "vqid {} names no mapped compute ring; ignored", vqid);
        return;
    }
    if (next_offset_dw > ring->size_dw) {
        LOG_ERROR(kAscLog, "offset {} lies past the {}-dword ring of vqid {}; ignored",
                  next_offset_dw, ring->size_dw, vqid);
        return;
    }
    uint32_t& last = asc_next_offset_dw[vqid - 1];
    if (next_offset_dw == last) {
        return;
    }
    // In a 1024-dword ring with 960 stored, a doorbell of 16 submits 64 dwords from 960 and then
    // 16 from 0. A doorbell of 0 skips this branch and submits just the 64, since 0 stands for the
    // ring's end.
    if (next_offset_dw != 0 && next_offset_dw < last) {
        // The write offset wrapped: first the rest of the ring.
        SubmitPiece(vqid, ring->base, last, ring->size_dw - last);
        last = 0;
    }
    const uint32_t end = next_offset_dw != 0 ? next_offset_dw : ring->size_dw;
    SubmitPiece(vqid, ring->base, last, end - last);
    last = next_offset_dw;
}

void sceGnmDingDongForWorkload(uint32_t vqid, uint32_t next_offset_dw, uint64_t) {
    LOG_DEBUG(kAscLog, "called, redirecting to sceGnmDingDong");
    sceGnmDingDong(vqid, next_offset_dw);
}

void SetAscSubmitObserverForTesting(AscSubmitObserver observer) {
    g_asc_observer.store(observer, std::memory_order_release);
}

void ResetComputeQueuesForTesting() {
    std::scoped_lock lock{submission_mutex};
    asc_next_offset_dw.fill(0);
}

} // namespace Libraries::GnmDriver
