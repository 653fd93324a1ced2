#pragma once
// The command processor: the live GPU register file with its change record and state hash, the
// task queues of the graphics ring and the virtual compute queues, and the thread that runs every
// queued interpreter task and every sent function in packet order.
#include <array>
#include <atomic>
#include <bitset>
#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "common/assert.h"
#include "common/slot_vector.h"
#include "common/unique_function.h"
#include "video_core/amdgpu/color_buffer.h"
#include "video_core/amdgpu/pm4.h"
#include "video_core/amdgpu/video_out_labels.h"

namespace AmdGpu {

class RasterizerInterface;

class Liverpool {
public:
    static constexpr uint32_t NumRegs = 0xD000;
    static constexpr uint32_t NumColorTargets = 8;
    static constexpr uint32_t NumTaskQueues = 57;
    static constexpr uint32_t NumComputeRegs = 80;
    static constexpr uint32_t ComputeRegsFirst = 0x2E00;
    // Virtual compute queues 1-56 (task queues 1-56).
    static constexpr uint32_t NumAscQueues = NumTaskQueues - 1;
    // The constant engine's RAM.
    static constexpr uint32_t ConstantRamBytes = 0xC000;
    // The longest packet: a header and a body of 0x3FFF dwords.
    static constexpr uint32_t MaxPacketDwords = 0x4000;

    using ComputeRegs = std::array<uint32_t, NumComputeRegs>;

    // One bit per block of 32 registers, and a flag that every register changed. The draw
    // hand-off reads and clears it.
    struct RegBlockChanges {
        static constexpr size_t NumBlocks = NumRegs / 32;
        std::bitset<NumBlocks> blocks;
        bool all = false;
    };

    // Counts the register writes a draw's register-derived steps may read: every write but
    // user data set by SET_SH_REG and the draw packets' own VGT registers. A step that kept the
    // value and the file it read may skip re-reading while both are unchanged. A copied file
    // takes a value no file had, so a copy never looks unchanged.
    struct StateSerial {
        uint64_t value = Fresh();
        StateSerial() = default;
        StateSerial(const StateSerial&) : value{Fresh()} {}
        StateSerial& operator=(const StateSerial&) {
            value = Fresh();
            return *this;
        }
        void Bump() { ++value; }
        // A new generation in the high half: writes count in the low half.
        static uint64_t Fresh() {
            static std::atomic<uint64_t> generations{0};
            return (generations.fetch_add(1, std::memory_order_relaxed) + 1) << 32;
        }
    };

    struct Regs {
        std::array<uint32_t, NumRegs> reg_array;
        // Set from the NOP hints that follow the packets setting up colour and depth targets;
        // they travel with the registers wherever the file is copied.
        std::array<uint32_t, NumColorTargets> color_hints;
        uint32_t depth_hint;
        // Whoever writes reg_array, color_hints or depth_hint directly bumps it; writes through
        // the non-const accessors bump it themselves.
        StateSerial serial;

        // Every word 0, then the power-on defaults.
        void Reset();

        // Applies one state packet (a type-3 header with its whole body behind it) and folds it
        // into `state_hash`; marks what it writes in `changes` when one is given. Opcodes that do
        // not change the register file return at once. A packet whose body is shorter than the
        // fields its opcode reads is refused with an error and applies nothing.
        void ApplyStatePacket(const uint32_t* packet, uint64_t& state_hash,
                              RegBlockChanges* changes);
        // The same writes without the fold, for a walk that already knows its hashes; marks
        // them in `changes` when one is given.
        void ApplyStatePacketUnhashed(const uint32_t* packet, RegBlockChanges* changes = nullptr);

        uint32_t& operator[](uint32_t reg) {
            serial.Bump();
            return reg_array[reg];
        }
        uint32_t operator[](uint32_t reg) const {
            return reg_array[reg];
        }

        ColorBuffer& color_buffer(uint32_t target) {
            serial.Bump();
            return *reinterpret_cast<ColorBuffer*>(&reg_array[ColorBufferRegister(target)]);
        }
        const ColorBuffer& color_buffer(uint32_t target) const {
            return *reinterpret_cast<const ColorBuffer*>(&reg_array[ColorBufferRegister(target)]);
        }

    private:
        static uint32_t ColorBufferRegister(uint32_t target) {
            ASSERT(target < NumColorTargets);
            return Reg::CB_COLOR0_BASE + 15 * target;
        }
    };

    // `hash` with `count` dwords folded in, in order.
    static uint64_t FoldStateHash(uint64_t hash, const uint32_t* dwords, size_t count);

    // A resumable interpreter task run by the command-processor thread. Created suspended; owns
    // its frame and frees it when destroyed.
    class Task {
    public:
        struct promise_type {
            Task get_return_object() {
                return Task{std::coroutine_handle<promise_type>::from_promise(*this)};
            }
            std::suspend_always initial_suspend() noexcept {
                return {};
            }
            std::suspend_always final_suspend() noexcept {
                return {};
            }
            void return_void() noexcept {}
            void unhandled_exception();
            // An exception without a message, handed on to whoever resumed the task.
            std::exception_ptr escaped;
        };

        Task() = default;
        explicit Task(std::coroutine_handle<promise_type> handle_) : handle{handle_} {}
        Task(Task&& other) noexcept : handle{std::exchange(other.handle, {})} {}
        Task& operator=(Task&& other) noexcept {
            if (this != &other) {
                Destroy();
                handle = std::exchange(other.handle, {});
            }
            return *this;
        }
        Task(const Task&) = delete;
        Task& operator=(const Task&) = delete;
        ~Task() {
            Destroy();
        }

        // Runs the task until it suspends or finishes.
        void Resume();
        bool Finished() const {
            return !handle || handle.done();
        }
        void Destroy() {
            if (handle) {
                handle.destroy();
                handle = {};
            }
        }
        explicit operator bool() const {
            return static_cast<bool>(handle);
        }

    private:
        std::coroutine_handle<promise_type> handle;
    };

    struct TaskQueue {
        std::mutex lock;
        std::atomic<uint32_t> dcb_copy_used{0};
        std::atomic<uint32_t> ccb_copy_used{0};
        // The copy stores of DUSKREND_COPY_GPU_BUFFERS (queue 0 only). Their capacity is fixed once
        // reserved, so spans into them stay valid while later submissions are copied behind.
        std::vector<uint32_t> dcb_copy;
        std::vector<uint32_t> ccb_copy;
        std::deque<Task> tasks;
        // Registers 0x2E00-0x2E4F: COMPUTE_DISPATCH_INITIATOR, the thread-group counts, ...
        ComputeRegs compute_regs{};
    };

    // One mapped compute ring; record s belongs to vqid s + 1.
    struct AscQueue {
        AscQueue(uint64_t base, uint64_t read_ptr, uint32_t size, uint32_t pipe)
            : ring_base{base}, read_ptr_address{read_ptr}, ring_size_dw{size}, pipe_id{pipe},
              carry(MaxPacketDwords, 0) {}

        uint64_t ring_base;
        uint64_t read_ptr_address; // a u32 holding the read offset in dwords
        uint32_t ring_size_dw;     // a power of two
        uint32_t pipe_id;          // 0-6, also the interrupt its release packets raise
        // The start of a packet cut by the end of a submission, sized for the longest packet.
        std::vector<uint32_t> carry;
        uint32_t carried = 0;
        // Cleared by the unmap; the slot is freed once its queued tasks have finished.
        bool mapped = true;
    };

    // A memory write handed to the draw pipe and not yet executed.
    struct PendingWrite {
        uint64_t address;
        uint64_t value; // the first 8 bytes written, zero-extended
        uint32_t size;
        uint64_t pipe_position;
    };

    // Starts the command-processor thread.
    Liverpool();
    // Stops the thread (waking every wait, the VideoOut label wait included) and joins it.
    ~Liverpool();
    Liverpool(const Liverpool&) = delete;
    Liverpool& operator=(const Liverpool&) = delete;

    // Queues one graphics submission on queue 0.
    void SubmitGraphics(std::span<const uint32_t> dcb, std::span<const uint32_t> ccb);
    // Queues one piece of a compute ring on queue vqid (1-56).
    void SubmitAsc(uint32_t vqid, std::span<const uint32_t> acb);

    // The table of compute rings. A mapping answers its vqid, or 0 when every one of the 56 is
    // taken. An unmapped slot is handed out again only once its queued tasks have finished.
    uint32_t MapAscQueue(uint64_t ring_base, uint64_t read_ptr_address, uint32_t ring_size_dw,
                         uint32_t pipe_id);
    // False for a vqid that names no mapped ring.
    bool UnmapAscQueue(uint32_t vqid);
    // The ring of a mapped vqid: its base and size in dwords; nothing for any other vqid.
    struct AscRing {
        uint64_t base;
        uint32_t size_dw;
    };
    std::optional<AscRing> MappedAscRing(uint32_t vqid);

    // The compute registers of the queue being served (queue 0 between passes): what a dispatch
    // reads.
    const ComputeRegs& DispatchComputeRegs() const {
        const int32_t queue = current_queue.load(std::memory_order_relaxed);
        return task_queues[queue < 0 ? 0 : queue].compute_regs;
    }
    // Closes a frame: the copy stores start over, and a flush follows the last graphics
    // submission queued before this call, however far the command processor has got.
    void NotifySubmitDone();
    // Makes the copy stores of queue 0 hold at least 2 MiB each.
    void ReserveCopySpace();

    // Runs `func` on the command-processor thread, between packets. With `wait` the caller
    // blocks until it has run; on the command-processor thread itself, or on the draw-record
    // thread that the command processor drains before running sent functions, a waiting send
    // would never return, so the function runs in place there.
    template <typename Func>
    void SendCommand(Func&& func, bool wait) {
        if (!wait) {
            EnqueueCommand(Common::UniqueFunction<void>{std::forward<Func>(func)});
            return;
        }
        if (MustRunInPlace()) {
            func();
            return;
        }
        auto done = std::make_shared<std::atomic<bool>>(false);
        EnqueueCommand(Common::UniqueFunction<void>{
            [f = std::forward<Func>(func), done]() mutable {
                f();
                done->store(true, std::memory_order_release);
                done->notify_all();
            }});
        done->wait(false, std::memory_order_acquire);
    }

    // Runs the sent functions now waiting; the thread's loop and the interpreters call it.
    void ProcessCommands();

    // The rasterizer attaches itself once, when it is built.
    void AttachRasterizer(RasterizerInterface* attached);
    RasterizerInterface* GetRasterizer() const {
        return rasterizer.load(std::memory_order_acquire);
    }

    // VideoOut stores its port's label block once; false for a second registration.
    bool RegisterVideoOutLabels(VideoOutLabels* block);

    // Whether every byte of the guest range may be touched by a packet: mapped guest memory, or
    // the registered VideoOut label block.
    bool IsGuestRangeMapped(uint64_t address, uint64_t size) const;

    // How the GPU writes a guest range. Direct: at the address itself, where the CPU may write
    // too (the write tracking sees the store as any other), or the VideoOut label block.
    // HostView: through the backing section's view, as the game let only the GPU write there.
    // Unmapped and NotGpuWritable: not at all.
    enum class GpuWriteRoute : uint8_t { Unmapped, NotGpuWritable, Direct, HostView };
    GpuWriteRoute RouteGpuWrite(uint64_t address, uint64_t size) const;

    // Removes from the front of `pending_writes` every record the draw pipe has executed.
    void PrunePendingWrites();

    // The interpreter of one graphics submission (draw and constant command buffers). A
    // sequence of -1 means no draw preparation.
    static Task ProcessGraphics(Liverpool& liverpool, std::span<const uint32_t> dcb,
                                std::span<const uint32_t> ccb, int64_t sequence);
    // The interpreter of one piece of compute ring `slot` (vqid - 1); it moves the ring's read
    // pointer as it goes and carries a packet cut by the piece's end over to the next piece.
    static Task ProcessCompute(Liverpool& liverpool, std::span<const uint32_t> acb, uint32_t slot);
    // The constant engine of one constant command buffer, driven by its graphics task.
    static Task ProcessCeUpdate(Liverpool& liverpool, std::span<const uint32_t> ccb);

    // Stopped when the object is destroyed; long waits of the interpreters end on it.
    std::stop_token StopToken() const {
        return thread.get_stop_token();
    }

    // Queue 0's two copy stores for the memory report: capacity and the words used this frame.
    struct CopyStoreMemory {
        uint64_t reserved = 0;
        uint64_t used = 0;
    };
    CopyStoreMemory CopyStoreUse() const {
        const TaskQueue& queue = task_queues[0];
        return {(queue.dcb_copy.capacity() + queue.ccb_copy.capacity()) * sizeof(uint32_t),
                (uint64_t{queue.dcb_copy_used.load(std::memory_order_acquire)} +
                 queue.ccb_copy_used.load(std::memory_order_acquire)) *
                    sizeof(uint32_t)};
    }

    // Whether the calling thread is the command-processor thread.
    bool IsCommandProcessorThread() const {
        return std::this_thread::get_id() == std_thread_id.load(std::memory_order_acquire);
    }

    Regs regs;
    RegBlockChanges reg_changes;
    std::deque<PendingWrite> pending_writes;
    uint64_t state_hash = 0;
    uint64_t next_submission_sequence = 0;
    std::array<TaskQueue, NumTaskQueues> task_queues;
    std::atomic<uint32_t> active_queue_count{1};
    uint64_t indirect_base = 0;
    uint32_t render_backend_count = 8;
    uint64_t occlusion_counter = 0;
    uint32_t ce_counter = 0;
    uint32_t de_counter = 0;
    // The constant engine's RAM, zero at start.
    std::vector<uint8_t> constant_ram = std::vector<uint8_t>(ConstantRamBytes, 0);
    // Mapped compute rings; room for 2048 records is reserved, so records never move.
    Common::SlotVector<AscQueue> asc_queues;
    // Guards the table's slots: mappings come from game threads.
    std::mutex asc_lock;
    std::atomic<VideoOutLabels*> video_out_labels{nullptr};
    bool markers_enabled = false;
    // DUSKREND_COPY_GPU_BUFFERS: submissions are interpreted from copies, not guest memory.
    bool copy_gpu_buffers = false;

    // Packets the interpreters have begun; a pass of the queues that adds none only re-tested
    // waits that still fail. Command-processor thread only.
    uint64_t walked_packets = 0;
    // Tests only: called in place of the pause between such passes, with its length.
    std::function<void(std::chrono::nanoseconds)> stall_pause_hook;
    // Tests only: called on the command-processor thread just before a pause begins to wait.
    std::function<void()> stall_pause_begin_hook;
    // Pauses that ended early (a label write, new work or a stop) and pauses that ran their time.
    std::atomic<uint64_t> stall_pause_wakes{0};
    std::atomic<uint64_t> stall_pause_timeouts{0};

    // A GPU-side thread other than this one (the draw-record thread, the recorder thread, the
    // copy pool) wrote guest memory: a paused wait polls again at once instead of after its pause.
    void NoteGpuMemoryWrite();

    std::atomic<uint32_t> queued_submissions{0};
    std::atomic<uint8_t> idle{1};
    std::atomic<uint32_t> queued_commands{0};
    std::atomic<uint8_t> flush_requested{0};
    // Flush points: the number of graphics submissions queued when a submit-done came; each is
    // flushed once that many have finished, so the flushes fall on the same submissions however
    // the command processor's pace meets the game's. Under submit_lock.
    std::deque<uint64_t> flush_points;
    uint64_t graphics_queued = 0;
    std::optional<uint64_t> last_flush_point;
    // Graphics submissions finished; command-processor thread only.
    uint64_t graphics_finished = 0;

    std::atomic<std::thread::id> std_thread_id{};
    std::atomic<uint32_t> os_thread_id{0};
    std::atomic<int32_t> current_queue{-1};

private:
    void Process(std::stop_token stop);
    // OnSubmit and Flush for every flush point the finished graphics submissions reached.
    void RunDueFlushes(RasterizerInterface* r);
    // Waits `pause` unless new work, a GPU-side memory write after `writes_seen` or a stop
    // comes first.
    void PauseStalledPass(std::stop_token stop, std::chrono::nanoseconds pause,
                          uint64_t writes_seen);
    void EnqueueCommand(Common::UniqueFunction<void> func);
    bool MustRunInPlace() const;
    // Moves the submission into the copy stores of queue 0; the spans then point there.
    void CopyCmdBuffers(std::span<const uint32_t>& dcb, std::span<const uint32_t>& ccb);

    std::atomic<RasterizerInterface*> rasterizer{nullptr};
    std::mutex submit_lock;
    std::condition_variable_any work_cv;
    std::deque<Common::UniqueFunction<void>> commands;
    // GPU-side memory writes made off this thread, and whether a pause is waiting for one.
    std::atomic<uint64_t> gpu_memory_writes{0};
    std::atomic<bool> pause_waiting{false};
    // Declared last: the thread starts after every field above is built and is joined first.
    std::jthread thread;

};

static_assert(Reg::CB_COLOR0_BASE + 15 * Liverpool::NumColorTargets <= Liverpool::NumRegs);

// The OS id of the command-processor thread, 0 before it started.
uint32_t CommandProcessorOsThreadId();
// Nanoseconds the command-processor thread spent waiting for work since the last call.
uint64_t TakeCommandProcessorWaitTime();
// Graphics submissions with draw preparation finished while DUSKREND_FRAME_STATS starts with '1'.
uint64_t ProcessedGraphicsSubmissions();

// The command-processor thread's own resource use as it last noted it (running totals): user and
// kernel CPU microseconds, times preempted, waits, page faults.
struct CommandProcessorUsage {
    std::atomic<uint64_t> user_us{0};
    std::atomic<uint64_t> kernel_us{0};
    std::atomic<uint64_t> preempted{0};
    std::atomic<uint64_t> waits{0};
    std::atomic<uint64_t> page_faults{0};
};
CommandProcessorUsage& GetCommandProcessorUsage();
// Stores the calling thread's resource use there: the command-processor thread calls it after
// each graphics submission while the frame statistics count.
void NoteCommandProcessorUsage();

// The outcome of walking a command buffer's state packets.
enum class StateWalkStop : uint8_t {
    End,           // every packet was whole and walked
    Truncated,     // a packet claims more dwords than remain; the rest is dropped
    UnknownType,   // a type-0 or type-1 header; not interpreted, the rest is dropped
};

struct StateWalkResult {
    size_t packets = 0;       // whole packets walked
    size_t stop_offset = 0;   // dword index where the walk stopped
    StateWalkStop stop = StateWalkStop::End;
};

// Walks a command buffer packet by packet and applies each state packet to `regs`, as the draw
// preparation's scanner does. Every length is checked against the span before a dword is read.
StateWalkResult ApplyStatePackets(Liverpool::Regs& regs, PacketSpan span, uint64_t& state_hash,
                                  Liverpool::RegBlockChanges* changes);

} // namespace AmdGpu
