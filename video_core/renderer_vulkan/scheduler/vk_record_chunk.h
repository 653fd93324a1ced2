#pragma once
// Deferred recording: callables stored as typed commands in large chunks and
// replayed, in order, by a recorder thread into the current command buffer, so
// that the recording thread spends no time in the driver.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <vulkan/vulkan.hpp>

#include "video_core/renderer_vulkan/device/runtime_settings_bridge.h"

namespace Vulkan {

class alignas(64) RecordChunk {
public:
    static constexpr size_t kStorageSize = 0x20000;

    class CommandBase {
    public:
        // Runs the callable's destructor; frees nothing (the chunk owns the bytes).
        virtual void DestroyInPlace() noexcept = 0;
        virtual ~CommandBase() = default;
        virtual void Execute(vk::CommandBuffer command_buffer) = 0;
        // Execute, then DestroyInPlace: one indirect call a command on the recorder thread.
        virtual void ExecuteAndDestroy(vk::CommandBuffer command_buffer) = 0;

        CommandBase* next = nullptr;
    };

    template <typename F>
    class TypedCommand final : public CommandBase {
    public:
        template <typename From>
        explicit TypedCommand(From&& from) : func(std::forward<From>(from)) {}
        void DestroyInPlace() noexcept override {
            if constexpr (!std::is_trivially_destructible_v<F>) {
                func.~F();
            }
        }
        void Execute(vk::CommandBuffer command_buffer) override { func(command_buffer); }
        void ExecuteAndDestroy(vk::CommandBuffer command_buffer) override {
            func(command_buffer);
            if constexpr (!std::is_trivially_destructible_v<F>) {
                func.~F();
            }
        }

    private:
        F func;
    };

    bool Empty() const { return first == nullptr; }
    size_t Used() const { return used; }
    // Room for `size` bytes at `align`, or null when they do not fit.
    void* Allocate(size_t size, size_t align);
    void Link(CommandBase* command);
    // Runs and destroys every command in order, then resets the chunk.
    void ExecuteAll(vk::CommandBuffer command_buffer);
    // Destroys the commands unrun (teardown of work never submitted).
    void Discard();
    void Reset() {
        used = 0;
        first = nullptr;
        last = nullptr;
    }
    const std::byte* StorageEnd() const { return storage + used; }

    // The next chunk of whichever list holds this one (full, queued or free): a chunk is in
    // one list at a time, so the lists need no storage of their own.
    RecordChunk* next_chunk = nullptr;

private:
    // Left unset: nothing reads a byte before a command or a copy writes it, and a chunk that
    // carries less than its storage a hand-over then touches only those pages.
    std::byte storage[kStorageSize];
    size_t used = 0;
    CommandBase* first = nullptr;
    CommandBase* last = nullptr;
};

// How long the recorder spins for the next chunk before it sleeps. A spin pays only when work
// comes within it (the hand-over then costs the recording thread no wake-up); when the gaps
// between chunks run longer, every spin is lost time. So the budget follows the last gap: the
// full budget after a gap the full budget would have covered, half the last budget after a
// longer one, down to no spin at all.
class RecorderSpin {
public:
    explicit RecorderSpin(uint64_t full_ns) : full(full_ns), budget(full_ns) {}
    uint64_t BudgetNs() const { return budget; }
    // The time from the end of the last chunk until the next came (spun or slept through).
    void NoteGap(uint64_t gap_ns) {
        budget = gap_ns <= full ? full : budget / 2;
        if (budget < kLeastNs) {
            budget = 0;
        }
    }

private:
    static constexpr uint64_t kLeastNs = 1000;
    uint64_t full;
    uint64_t budget;
};

// A first-in first-out list of chunks linked through their next_chunk; owns them.
struct ChunkList {
    RecordChunk* head = nullptr;
    RecordChunk* tail = nullptr;
    size_t count = 0;

    bool Empty() const { return head == nullptr; }
    void PushBack(RecordChunk* chunk) {
        chunk->next_chunk = nullptr;
        if (tail) {
            tail->next_chunk = chunk;
        } else {
            head = chunk;
        }
        tail = chunk;
        ++count;
    }
    RecordChunk* PopFront() {
        RecordChunk* const chunk = head;
        head = chunk->next_chunk;
        if (!head) {
            tail = nullptr;
        }
        chunk->next_chunk = nullptr;
        --count;
        return chunk;
    }
    // Moves every chunk of `other`, in order, to the end of this list.
    void Splice(ChunkList& other) {
        if (other.Empty()) {
            return;
        }
        if (tail) {
            tail->next_chunk = other.head;
        } else {
            head = other.head;
        }
        tail = other.tail;
        count += other.count;
        other = {};
    }
};

// Bits of the runtime's optimisation mask that recording reads.
inline constexpr uint64_t kDisableDeferredRecording = 1ull << 4;
inline constexpr uint64_t kDisableRecordPrefetch = 1ull << 32;

// The chunk side of a scheduler: the current chunk, full chunks, the recorder
// queue, free chunks and the recorder thread. Without deferred recording every
// callable runs at once on the calling thread.
//
// Chunks are reused: the recorder pushes each chunk it ran onto a lock-free stack, and the
// recording thread takes the whole stack at once when its own spare list runs dry, so taking a
// chunk costs neither a lock nor an allocation once the chunks of a frame exist. When none is
// free a new one is allocated (the recording thread never waits for the recorder), and the
// recorder frees what it returns beyond kMaxIdleChunks, so a burst does not stay resident.
class ChunkRecorder {
public:
    // Unforced hand-over waits for a full chunk or this many bytes: each hand-over may wake
    // the recorder, and on a frame of thousands of draws the wakes cost the recording thread
    // more than the recorder's head start gains.
    static constexpr size_t kDispatchBytes = 0x18000;
    static constexpr size_t kReserveSlack = 1024;
    // Idle chunks kept for reuse: a frame of 2,000 draws hands over about 10.
    static constexpr size_t kMaxIdleChunks = 64;

    explicit ChunkRecorder(bool deferred);
    ~ChunkRecorder();
    ChunkRecorder(const ChunkRecorder&) = delete;
    ChunkRecorder& operator=(const ChunkRecorder&) = delete;

    template <typename F>
    void Record(F&& func) {
        if (!deferred || direct_mode) {
            func(command_buffer);
            return;
        }
        if (gpu_disabled_optimizations_mask() & kDisableDeferredRecording) {
            EnterDirectMode();
            func(command_buffer);
            return;
        }
        using Command = RecordChunk::TypedCommand<std::decay_t<F>>;
        static_assert(sizeof(Command) <= RecordChunk::kStorageSize, "command larger than a chunk");
        void* place = AllocateCommand(sizeof(Command), alignof(Command));
        current->Link(new (place) Command(std::forward<F>(func)));
        Prefetch();
    }

    // The next `size` bytes of commands land in one chunk.
    void Reserve(uint64_t size);
    // Whether Record stores commands for the recorder (else it runs them at once).
    bool RecordsDeferred() const {
        return deferred && !direct_mode &&
               !(gpu_disabled_optimizations_mask() & kDisableDeferredRecording);
    }
    // Only while RecordsDeferred: a copy of the bytes in the current chunk, in
    // the same chunk as the next command (which must follow at once), so the
    // copy lives exactly as long as the command that reads it.
    const void* PlaceData(const void* data, size_t size);
    // As PlaceData, room for `size` bytes (8-aligned) that the caller fills.
    void* PlaceRoom(size_t size);
    void Dispatch(bool force);
    // Hands everything over and returns once the recorder has executed it.
    void WaitIdle();
    // WaitIdle, then every callable runs at once until the next Dispatch.
    void EnterDirect() { EnterDirectMode(); }

    bool Deferred() const { return deferred; }
    bool DirectMode() const { return direct_mode; }
    // Changed only while the recorder is idle (between submissions).
    vk::CommandBuffer CommandBuffer() const { return command_buffer; }
    void SetCommandBuffer(vk::CommandBuffer buffer) { command_buffer = buffer; }

    // For tests: bytes in the current chunk, chunks waiting for hand-over, and
    // chunks ever allocated and freed.
    size_t CurrentChunkUsed() const { return current ? current->Used() : 0; }
    size_t FullChunkCount() const { return full.count; }
    size_t ChunksAllocated() const { return chunks_allocated.load(std::memory_order_relaxed); }
    size_t ChunksFreed() const { return chunks_freed.load(std::memory_order_relaxed); }
    // The chunks' bytes for the memory report: all that exist, and those holding commands not
    // yet executed (the others wait for reuse).
    struct ChunkMemory {
        uint64_t reserved = 0;
        uint64_t used = 0;
        uint64_t chunks = 0;
    };
    ChunkMemory Memory() const;
    // For tests: hand-overs to the recorder, each of which may wake it.
    uint64_t HandOvers() const { return hand_overs; }
    // For tests: called on the recorder thread before it runs each chunk (a slow recorder).
    // Set before the first hand-over.
    void SetChunkHook(void (*hook)(void* context), void* context) {
        chunk_hook = hook;
        chunk_hook_context = context;
    }
    // For tests: called on the recorder thread, under its lock, each time it is about to sleep
    // for work.
    void SetSleepHook(void (*hook)(void* context), void* context) {
        std::scoped_lock lock{chunk_mutex};
        sleep_hook = hook;
        sleep_hook_context = context;
    }

private:
    void* AllocateCommand(size_t size, size_t align);
    void EnterDirectMode();
    void Prefetch() const;
    // Recording thread: a spare chunk, the recorder's returned ones, or a new one.
    RecordChunk* AcquireChunk();
    // Recorder thread: an executed (reset) chunk back for reuse, or freed beyond the bound.
    void ReturnChunk(RecordChunk* chunk);
    void FreeChunk(RecordChunk* chunk);
    void RecorderLoop(std::stop_token stop);

    const bool deferred;
    bool direct_mode = false;
    vk::CommandBuffer command_buffer;
    // Recording thread only.
    RecordChunk* current = nullptr;
    ChunkList full;
    RecordChunk* spare = nullptr;
    uint64_t hand_overs = 0;

    // Pushed by the recorder, taken whole by the recording thread.
    std::atomic<RecordChunk*> returned{nullptr};
    // Chunks in the spare list and on the returned stack.
    std::atomic<size_t> idle_chunks{0};
    std::atomic<size_t> chunks_allocated{0};
    std::atomic<size_t> chunks_freed{0};

    std::mutex chunk_mutex;
    // A plain condition variable: the stop-token kind signals under its own mutex, so each
    // wake of the recorder cost the recording thread a second wake for that mutex.
    std::condition_variable wake;
    std::condition_variable idle;
    ChunkList queue;
    bool executing = false;
    bool recorder_waiting = false;
    std::atomic<uint64_t> queued_count{0};
    void (*chunk_hook)(void* context) = nullptr;
    void* chunk_hook_context = nullptr;
    void (*sleep_hook)(void* context) = nullptr;
    void* sleep_hook_context = nullptr;
    std::jthread thread;
};

// Bits set in the process affinity mask; hardware concurrency (at least 1) when unknown.
uint32_t UsableCpuCount();

} // namespace Vulkan
