#pragma once
// The process-wide pool of threads that move bytes between guest and host
// memory off the threads that ask for the copies: per-thread batches of copy
// items, queued jobs, callbacks that run after every earlier job, and a
// parallel loop. Off (everything runs on the caller) without workers or while
// the runtime's mask switches it off.
#include <cstddef>
#include <cstdint>
#include <functional>

namespace DuskRendCopy {

struct Item {
    // Called once with the address of the item being run (the pool's copy, or
    // the caller's item when the pool is off).
    void (*run)(const Item* item);
    uint8_t payload[24];
    // Bytes the item copies; only counts towards the batch limit.
    uint64_t size;
    uint8_t payload_tail[8];
};
static_assert(offsetof(Item, size) == 32 && sizeof(Item) == 48);

// A batch is flushed as one job once its sizes reach 512 KiB or it holds 256 items.
inline constexpr uint64_t kBatchBytesLimit = 0x7FFFF;
inline constexpr size_t kBatchItemsLimit = 256;

bool Enabled();
void Push(const Item& item);
void FlushBatch();
void Submit(std::function<void()> work);
void RunAfterPendingCopies(std::function<void()> callback);
// Not from inside a pool job, item or callback.
void WaitIdle();
void ParallelFor(uint64_t count, const std::function<void(uint64_t)>& fn);
uint64_t YieldCount();

// Parallel loops handed to the pool's threads, and the indices they held; a loop run on the
// caller alone (too short, pool off, or called from pool work) counts in neither.
struct ParallelLoopCounts {
    uint64_t loops = 0;
    uint64_t indices = 0;
};
ParallelLoopCounts GetParallelLoopCounts();

// Worker count for a number of usable processors and the DUSKREND_COPY_THREADS
// text (null: unset).
uint32_t WorkerCountFor(uint64_t usable_processors, const char* copy_threads);
// The pool's workers.
uint32_t WorkerCount();

} // namespace DuskRendCopy
