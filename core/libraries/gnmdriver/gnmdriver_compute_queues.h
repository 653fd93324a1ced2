#pragma once
// The compute-queue exports: the game maps ring buffers of its own to virtual compute queues,
// writes packets into them and rings a doorbell with each new write offset; every doorbell hands
// the newly written part of the ring to the command processor's queue of that vqid.
#include <array>
#include <cstdint>
#include <span>

namespace Libraries::GnmDriver {

// The refusals of a mapping, in the order they are tested.
inline constexpr int32_t kMapErrorPipe = static_cast<int32_t>(0x80D17000);
inline constexpr int32_t kMapErrorQueue = static_cast<int32_t>(0x80D17001);
inline constexpr int32_t kMapErrorRingSize = static_cast<int32_t>(0x80D17002);
inline constexpr int32_t kMapErrorRingBase = static_cast<int32_t>(0x80D17003);
inline constexpr int32_t kMapErrorReadPointer = static_cast<int32_t>(0x80D17004);
// Every one of the 56 virtual queues is mapped.
inline constexpr int32_t kMapErrorNoQueue = static_cast<int32_t>(0x80D17005);

// The new vqid (1-56), or one of the codes above. The ring (size in dwords, a power of two) and
// the read pointer must lie in mapped guest memory; the read pointer is set to 0.
int32_t sceGnmMapComputeQueue(uint32_t pipe_id, uint32_t queue_id, uint64_t ring_base,
                              uint32_t ring_size_dw, uint64_t read_ptr_address);
// The priority is not used.
int32_t sceGnmMapComputeQueueWithPriority(uint32_t pipe_id, uint32_t queue_id, uint64_t ring_base,
                                          uint32_t ring_size_dw, uint64_t read_ptr_address,
                                          uint32_t priority);
// Always 0; a vqid that names no mapped ring is logged and ignored.
int32_t sceGnmUnmapComputeQueue(uint32_t vqid);
// Submits the ring from the last doorbell's offset up to `next_offset_dw` (0: the ring's end),
// as one or two pieces in ring order. vqid 0 does nothing; a vqid naming no mapped ring or an
// offset past the ring is logged and ignored.
void sceGnmDingDong(uint32_t vqid, uint32_t next_offset_dw);
void sceGnmDingDongForWorkload(uint32_t vqid, uint32_t next_offset_dw, uint64_t workload);

// Per vqid 1-56 (entry vqid - 1): the ring offset in dwords up to which the ring was handed on.
// Only the doorbell and the mapping change it, under submission_mutex.
extern std::array<uint32_t, 56> asc_next_offset_dw;

// Called with every piece just before it is handed to the command processor (tests).
using AscSubmitObserver = void (*)(uint32_t vqid, std::span<const uint32_t> piece);
void SetAscSubmitObserverForTesting(AscSubmitObserver observer);
// Every handed-on offset back to 0 (tests).
void ResetComputeQueuesForTesting();

} // namespace Libraries::GnmDriver
