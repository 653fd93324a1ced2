/*
 * Lets one thread queue commands that a second thread records into the Vulkan command buffer.
 * Commands are built inside fixed-size chunks; Dispatch hands filled chunks to `queue`,
 * RecorderLoop runs them in order and returns each for reuse, and WaitIdle blocks until nothing is
 * queued or running. `current`, `full` and `spare` belong to the producing side and are used
 * without a lock, while `queue`, `executing` and `recorder_waiting` change under chunk_mutex.
 */
#include "video_core/renderer_vulkan/scheduler/vk_record_chunk.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <immintrin.h>

#include "common/assert.h"
#include "common/thread.h"
#include "platform/guest_tls.h"
#include "video_core/renderer_vulkan/scheduler/vk_wait_stats.h"

namespace Vulkan {

// Bumps `used` past the aligned block; `align` must be a power of two. With 13 bytes used and
// align 8 the offset is (13 + 7) & ~7 = 16. A request that does not fit leaves `used` alone, so a
// smaller one may still succeed.
void* RecordChunk::Allocate(size_t size, size_t align) {
    const size_t offset = (used + align - 1) & ~(align - 1);
    if (offset + size > kStorageSize) {
        return nullptr;
    }
    used = offset + size;
    return storage + offset;
}

void RecordChunk::Link(CommandBase* command) {
    if (last) {
        last->next = command;
    } else {
        first = command;
    }
    last = command;
}

void RecordChunk::ExecuteAll(vk::CommandBuffer command_buffer) {
    for (CommandBase* command = first; command;) {
        // Read first: the command's own memory holds the link, and the command is destroyed by the
        // call below.
        CommandBase* const next = command->next;
        command->ExecuteAndDestroy(command_buffer);
        command = next;
    }
    Reset();
}

// Destroys the commands without running them, so whatever they captured is still released.
void RecordChunk::Discard() {
    for (CommandBase* command = first; command;) {
        CommandBase* const next = command->next;
        command->DestroyInPlace();
        command = next;
    }
    Reset();
}

uint32_t UsableCpuCount() {
    const long count = Platform::ProcessHardwareThreads();
    if (count > 0) {
        return static_cast<uint32_t>(count);
    }
    // The standard lets hardware_concurrency return 0 when the count is unknown, hence the floor
    // of one.
    return std::max(1u, std::thread::hardware_concurrency());
}

ChunkRecorder::ChunkRecorder(bool deferred_) : deferred(deferred_) {
    if (deferred) {
        current = AcquireChunk();
        thread = std::jthread([this](std::stop_token stop) { RecorderLoop(stop); });
    }
}

ChunkRecorder::~ChunkRecorder() {
    if (!deferred) {
        return;
    }
    // Everything already queued is run before the stop is requested. After the join no other
    // thread touches the lists, so they are emptied without the lock.
    WaitIdle();
    thread.request_stop();
    {
        // Taking the mutex orders the stop before the recorder's next check.
        std::scoped_lock lock{chunk_mutex};
    }
    wake.notify_all();
    thread.join();
    while (!full.Empty()) {
        RecordChunk* const chunk = full.PopFront();
        chunk->Discard();
        FreeChunk(chunk);
    }
    if (current) {
        current->Discard();
        FreeChunk(current);
    }
    for (RecordChunk* list : {spare, returned.exchange(nullptr, std::memory_order_acquire)}) {
        while (list) {
            RecordChunk* const next = list->next_chunk;
            FreeChunk(list);
            list = next;
        }
    }
}

void* ChunkRecorder::AllocateCommand(size_t size, size_t align) {
    if (void* place = current->Allocate(size, align)) {
        return place;
    }
    // The filled chunk waits in `full`, unseen by the recorder until the next Dispatch. A command
    // must fit an empty chunk, as the assert below demands.
    full.PushBack(current);
    current = AcquireChunk();
    void* place = current->Allocate(size, align);
    ASSERT(place != nullptr);
    return place;
}

void ChunkRecorder::EnterDirectMode() {
    // Must precede the assignment: WaitIdle goes through Dispatch, which clears direct_mode.
    WaitIdle();
    direct_mode = true;
}

void ChunkRecorder::Prefetch() const {
    if (gpu_disabled_optimizations_mask() & kDisableRecordPrefetch) {
        return;
    }
    // Prefetching past the storage's end touches nothing: it never faults.
    const char* end = reinterpret_cast<const char*>(current->StorageEnd());
    _mm_prefetch(end + 384, _MM_HINT_T0);
    _mm_prefetch(end + 448, _MM_HINT_T0);
}

// Makes sure the current chunk has `size` bytes plus the slack left, starting a new chunk if not,
// so that what is placed next stays together in one chunk.
void ChunkRecorder::Reserve(uint64_t size) {
    if (!deferred || direct_mode ||
        (gpu_disabled_optimizations_mask() & kDisableDeferredRecording)) {
        return;
    }
    const uint64_t need = size + kReserveSlack;
    ASSERT(need <= RecordChunk::kStorageSize);
    if (RecordChunk::kStorageSize - current->Used() < need) {
        full.PushBack(current);
        current = AcquireChunk();
    }
}

// The copy lives as long as its chunk's contents. A command that reads it has to sit in the same
// chunk, because the chunk goes back for reuse once its own commands have run.
const void* ChunkRecorder::PlaceData(const void* data, size_t size) {
    void* place = PlaceRoom(size);
    std::memcpy(place, data, size);
    return place;
}

void* ChunkRecorder::PlaceRoom(size_t size) {
    // The extra 8 bytes cover alignment: from 13 used bytes, a 16-byte block starts at 16 and ends
    // at 32, taking 19.
    Reserve(size + 8);
    void* place = current->Allocate(size, 8);
    ASSERT(place != nullptr);
    return place;
}

RecordChunk* ChunkRecorder::AcquireChunk() {
    // The relaxed load is a hint, and missing a fresh return merely costs a new chunk. The
    // exchange takes the whole list at once; its acquire pairs with the release in ReturnChunk,
    // making the links visible.
    if (!spare && returned.load(std::memory_order_relaxed)) {
        spare = returned.exchange(nullptr, std::memory_order_acquire);
    }
    if (RecordChunk* const chunk = spare) {
        spare = chunk->next_chunk;
        chunk->next_chunk = nullptr;
        idle_chunks.fetch_sub(1, std::memory_order_relaxed);
        return chunk;
    }
    chunks_allocated.fetch_add(1, std::memory_order_relaxed);
    // Default-initialised: the storage is not cleared.
    return new RecordChunk;
}

void ChunkRecorder::ReturnChunk(RecordChunk* chunk) {
    if (idle_chunks.load(std::memory_order_relaxed) >= kMaxIdleChunks) {
        FreeChunk(chunk);
        return;
    }
    // Counted before it can be taken, so the taker's decrement never comes first.
    idle_chunks.fetch_add(1, std::memory_order_relaxed);
    RecordChunk* head = returned.load(std::memory_order_relaxed);
    // A failed exchange reloads `head`, so the link is rewritten on every try.
    do {
        chunk->next_chunk = head;
    } while (!returned.compare_exchange_weak(head, chunk, std::memory_order_release,
                                             std::memory_order_relaxed));
}

void ChunkRecorder::FreeChunk(RecordChunk* chunk) {
    chunks_freed.fetch_add(1, std::memory_order_relaxed);
    delete chunk;
}

ChunkRecorder::ChunkMemory ChunkRecorder::Memory() const {
    const uint64_t chunks = chunks_allocated.load(std::memory_order_relaxed) -
                            chunks_freed.load(std::memory_order_relaxed);
    // The counters are read one by one and may disagree. The clamp keeps the subtraction below
    // from wrapping: 5 idle against 4 chunks counts as 4, leaving 0 in use.
    const uint64_t idle_count = std::min<uint64_t>(idle_chunks.load(std::memory_order_relaxed), chunks);
    return {chunks * sizeof(RecordChunk), (chunks - idle_count) * sizeof(RecordChunk), chunks};
}

void ChunkRecorder::Dispatch(bool force) {
    if (!deferred) {
        return;
    }
    // Direct mode ends here even when nothing is handed over.
    direct_mode = false;
    // Small amounts stay back to be handed over in larger batches, unless the caller forces it.
    if (!force && full.Empty() && current->Used() < kDispatchBytes) {
        return;
    }
    if (full.Empty() && current->Empty()) {
        return;
    }
    bool was_waiting;
    ++hand_overs;
    {
        std::scoped_lock lock{chunk_mutex};
        // Full chunks go ahead of the current one, which keeps the commands in recording order.
        queue.Splice(full);
        if (!current->Empty()) {
            queue.PushBack(current);
            current = nullptr;
        }
        // Mirrors the queue's length so the recorder can spin on it without taking the mutex.
        queued_count.store(queue.count, std::memory_order_release);
        was_waiting = recorder_waiting;
    }
    // The queue changed under the lock the recorder tests it under before it waits: a recorder
    // seen waiting there is inside the wait by now, so the notice cannot be lost.
    if (was_waiting) {
        wake.notify_one();
    }
    if (!current) {
        current = AcquireChunk();
    }
}

void ChunkRecorder::WaitIdle() {
    if (!deferred) {
        return;
    }
    Dispatch(true);
    const uint64_t start = NowNs();
    {
        std::unique_lock lock{chunk_mutex};
        // An empty queue is not enough: the last chunk may have been popped and still be running.
        idle.wait(lock, [this] { return queue.Empty() && !executing; });
    }
    GetWaitCounters().recorder_wait_ns.fetch_add(NowNs() - start, std::memory_order_relaxed);
}

void ChunkRecorder::RecorderLoop(std::stop_token stop) {
    NameCurrentThread("duskrend:VkRecorder");
    // Every frame passes through this thread: above the guest's threads where the host allows.
    ApplyThreadPriorityLevel(2);
    static const uint64_t full_spin_ns = UsableCpuCount() < 12 ? 20'000 : 200'000;
    RecorderSpin spin{full_spin_ns};
    while (true) {
        const uint64_t idle_start = NowNs();
        if (const uint64_t budget = spin.BudgetNs();
            budget != 0 && queued_count.load(std::memory_order_acquire) == 0) {
            const uint64_t spin_end = idle_start + budget;
            // The clock every 32 pauses: a pause takes up to ~40 ns.
            uint8_t pauses = 0;
            // The counter wraps at 256, a multiple of 32, so the clock check keeps its rhythm.
            while (queued_count.load(std::memory_order_acquire) == 0) {
                _mm_pause();
                if ((++pauses & 31) == 0 && (stop.stop_requested() || NowNs() >= spin_end)) {
                    break;
                }
            }
        }
        RecordChunk* chunk;
        {
            std::unique_lock lock{chunk_mutex};
            if (queue.Empty()) {
                recorder_waiting = true;
                if (sleep_hook != nullptr) {
                    sleep_hook(sleep_hook_context);
                }
                // The destructor requests the stop and passes through the mutex before it
                // notifies: the stop cannot fall between this check and the wait.
                wake.wait(lock, [&] { return !queue.Empty() || stop.stop_requested(); });
                recorder_waiting = false;
                // A stop ends the loop only once the queue is empty; chunks still queued are run
                // first.
                if (queue.Empty()) {
                    return;
                }
            }
            chunk = queue.PopFront();
            queued_count.store(queue.count, std::memory_order_release);
            // Set under the same lock as the pop, so WaitIdle cannot see an empty queue before the
            // chunk counts as running.
            executing = true;
        }
        spin.NoteGap(NowNs() - idle_start);
        if (chunk_hook != nullptr) {
            chunk_hook(chunk_hook_context);
        }
        // Runs outside the lock, so the producer can hand over more chunks meanwhile.
        chunk->ExecuteAll(command_buffer);
        // Back for reuse before the idle signal: a waiter that wakes finds it there.
        ReturnChunk(chunk);
        bool now_idle;
        {
            std::scoped_lock lock{chunk_mutex};
            executing = false;
            now_idle = queue.Empty();
        }
        // Notified after the unlock: a waiter woken under the lock would only block on it again.
        // The recorder is joined before the recorder object goes, so `idle` outlives this.
        if (now_idle) {
            idle.notify_all();
        }
    }
}

} // namespace Vulkan
