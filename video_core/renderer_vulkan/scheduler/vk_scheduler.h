#pragma once
// All GPU work of one submission stream: callables recorded (deferred through
// the recorder thread, or at once), the open rendering pass and dynamic state,
// submission on the timeline, waits for ticks, host copies kept in order with
// the recorded work, and operations deferred until the GPU reaches a tick.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <source_location>
#include <span>
#include <stop_token>
#include <string_view>
#include <thread>

#include <vulkan/vulkan.hpp>

#include "common/unique_function.h"
#include "video_core/renderer_vulkan/transfer/duskrend_copy.h"
#include "video_core/renderer_vulkan/scheduler/vk_bound_state.h"
#include "video_core/renderer_vulkan/scheduler/vk_checkpoints.h"
#include "video_core/renderer_vulkan/scheduler/vk_dynamic_state.h"
#include "video_core/renderer_vulkan/scheduler/vk_record_chunk.h"
#include "video_core/renderer_vulkan/scheduler/vk_wait_stats.h"
#include "video_core/renderer_vulkan/scheduler/vk_resource_pool.h"
#include "video_core/renderer_vulkan/scheduler/vk_semaphore.h"

namespace Vulkan {

class Instance;

struct SubmitInfo {
    std::array<vk::Semaphore, 4> wait_semas{};
    std::array<uint64_t, 4> wait_ticks{};
    std::array<vk::Semaphore, 4> signal_semas{};
    std::array<uint64_t, 4> signal_ticks{};
    vk::Fence fence;
    uint32_t num_wait_semas = 0;
    uint32_t num_signal_semas = 0;

    void AddWait(vk::Semaphore semaphore, uint64_t tick = 1) {
        wait_semas[num_wait_semas] = semaphore;
        wait_ticks[num_wait_semas++] = tick;
    }
    void AddSignal(vk::Semaphore semaphore, uint64_t tick = 1) {
        signal_semas[num_signal_semas] = semaphore;
        signal_ticks[num_signal_semas++] = tick;
    }
};

// Bits of the runtime's optimisation mask read by the waits.
inline constexpr uint64_t kPollDeferredEveryTime = 1ull << 3;
inline constexpr uint64_t kSkipIssuedHostCopyWait = 1ull << 49;
// One recorded command per guest copy (no batches).
inline constexpr uint64_t kOneCommandPerGuestCopy = 1ull << 55;

// Guest copies recorded into one command; the items are run together by one call.
struct GuestCopyBatch {
    static constexpr size_t kCapacity = 64;
    using RunAll = void (*)(const DuskRendCopy::Item* items, size_t count);

    RunAll run_all;
    uint32_t count;
    // The host-copy count that the batch's last item makes executed.
    uint64_t last_seq;
    DuskRendCopy::Item items[kCapacity];
};

class Scheduler {
public:
    Scheduler(const Instance& instance, bool use_recorder);
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // The one process-wide submission mutex: every scheduler's submissions and the swapchain's
    // presents share the queue, which needs external synchronisation.
    static std::mutex submit_mutex;

    template <typename F>
    void Record(F&& func, std::source_location where = std::source_location::current()) {
        if (checkpoints) {
            RecordCheckpoint(where);
        }
        NoteRecorded();
        recorder.Record(std::forward<F>(func));
    }
    // Commands recorded since the last submission (what a flush would submit).
    uint64_t RecordedSinceSubmit() const {
        return recorded_since_submit.load(std::memory_order_relaxed);
    }
    void ReserveRecordData(uint64_t size) { recorder.Reserve(size); }
    bool RecordsDeferred() const { return recorder.RecordsDeferred(); }
    // An array a command about to be recorded refers to: copied into the
    // chunk when recording is deferred, else the caller's own array.
    template <typename T>
    const T* PlaceArray(std::span<const T> array) {
        if (array.empty() || !recorder.RecordsDeferred()) {
            return array.data();
        }
        return static_cast<const T*>(recorder.PlaceData(array.data(), array.size_bytes()));
    }
    // Only while RecordsDeferred: room for `count` values in the chunk of the next command,
    // which the caller fills.
    template <typename T>
    T* PlaceRoom(size_t count) {
        return static_cast<T*>(recorder.PlaceRoom(count * sizeof(T)));
    }
    void DispatchChunks(bool force) { recorder.Dispatch(force); }
    // The command buffer for recording here and now: waits for the recorder thread and stays
    // in direct mode until the next hand-over of chunks.
    vk::CommandBuffer DirectCommandBuffer();
    void WaitRecorderIdle() { recorder.WaitIdle(); }

    void BeginRendering(const RenderState& state);
    void EndRendering();
    bool IsRendering() const { return rendering; }
    const RenderState& GetRenderState() const { return render_state; }
    // Counts the passes begun: while it and IsRendering hold, the render state is unchanged.
    uint64_t PassSerial() const { return pass_serial; }
    DynamicState& GetDynamicState() { return dynamic_state; }
    // The graphics bindings the open command buffer's draws left; forgotten with a new command
    // buffer, at the end of a rendering pass and whenever the command buffer is handed out.
    BoundDrawState& GetBoundState() { return bound_state; }
    // Records the dirty state's commands with the device's capabilities.
    void CommitDynamicState();
    // A draw's push block: pushes only the words that differ from what this command buffer
    // holds for the layout (all of them when the bound state has been forgotten or the layout
    // changed), or nothing.
    void PushDrawConstants(vk::PipelineLayout layout, vk::ShaderStageFlags stages,
                           std::span<const uint8_t> bytes);

    void Flush(SubmitInfo& info) { SubmitExecution(info); }
    void SubmitExecution(SubmitInfo& info);
    void Finish(std::source_location where = std::source_location::current());
    void WaitTick(uint64_t tick, std::source_location where = std::source_location::current(),
                  uint64_t submit_ns = 0);

    // A CPU action run in order with the recorded commands.
    template <typename F>
    void RecordHostCopy(F&& func) {
        // An open batch of guest copies would run after this one and count past it.
        open_batch = nullptr;
        const uint64_t seq = ++host_copies_recorded;
        GetWaitCounters().host_copy_count.fetch_add(1, std::memory_order_relaxed);
        Record([this, seq, func = std::forward<F>(func)](vk::CommandBuffer) mutable {
            func();
            // Sequentially consistent, as the waiter's wait needs it (see Common::WaitAtLeast).
            host_copies_executed.store(seq, std::memory_order_seq_cst);
            host_copies_executed.notify_all();
        });
    }
    // A copy of guest memory into host memory that the GPU reads later, run by the recorder
    // thread before the commands recorded after it. Guest copies recorded while no chunk was
    // handed over in between (so while the recorder has run none of the commands between
    // them) share one command at the place of the first, which runs them with one call of
    // `run_all`: the recorder runs nothing between those places that writes guest memory or
    // reads the copies' bytes, the guest's own writes made before the hand-over reach every
    // copy of the batch, and each copy still runs before the commands recorded after it.
    void RecordGuestCopy(const DuskRendCopy::Item& item, GuestCopyBatch::RunAll run_all);
    // Guest copies recorded and batches made of them (for tests and statistics).
    uint64_t GuestCopiesRecorded() const { return guest_copies; }
    uint64_t GuestCopyBatches() const { return guest_copy_batches; }
    void WaitRecorder();
    void SignalAfterHostCopies(std::function<void()> callback);
    void WaitIssuedHostCopies();

    void DeferOperation(Common::UniqueFunction<void> operation);
    void PopPendingOperations();
    void DeferPriorityOperation(Common::UniqueFunction<void> operation);

    void ReportHang(std::string_view label);

    // Runs with every submission of this scheduler, under the submit mutex.
    void SetOnSubmit(Common::UniqueFunction<void, SubmitInfo&> callback) {
        on_submit = std::move(callback);
    }

    const Instance& GetInstance() const { return *instance; }
    // The command buffer for direct recording: counts as recorded. Waits for the recorder
    // thread while the buffer's begin is still queued there.
    vk::CommandBuffer CommandBuffer() {
        NoteRecorded();
        bound_state.Forget();
        if (begin_queued) {
            recorder.WaitIdle();
            begin_queued = false;
        }
        return recorder.CommandBuffer();
    }
    // For tests: called on the thread that begins, and so resets, each command buffer.
    void SetCommandBufferBeginHook(void (*hook)(void* context), void* context) {
        begin_hook = hook;
        begin_hook_context = context;
    }
    Semaphore* GetMasterSemaphore() { return &master_semaphore; }
    uint64_t CurrentTick() const { return master_semaphore.CurrentTick(); }
    bool IsDeferred() const { return recorder.Deferred(); }
    ChunkRecorder::ChunkMemory RecorderChunkMemory() { return recorder.Memory(); }
    bool IsDirectMode() const { return recorder.DirectMode(); }

private:
    struct PendingOp {
        Common::UniqueFunction<void> operation;
        uint64_t tick = 0;
    };

    void RecordCheckpoint(const std::source_location& where);
    // One recording thread at a time: a load and a store, no locked add on the record path.
    void NoteRecorded() const {
        recorded_since_submit.store(recorded_since_submit.load(std::memory_order_relaxed) + 1,
                                    std::memory_order_relaxed);
    }
    void BeginCommandBuffer();
    // Records the end of the open pass, if any; the bound draw state stays.
    void EndPass();
    void PriorityPendingOpsLoop(std::stop_token stop);

    const Instance* instance;
    const bool checkpoints;
    Semaphore master_semaphore;
    CommandPool command_pool;
    DynamicState dynamic_state;
    mutable BoundDrawState bound_state;
    RenderState render_state{};
    bool rendering = false;
    uint64_t pass_serial = 0;
    mutable std::atomic<uint64_t> recorded_since_submit{0};
    // The current buffer's begin is a command the recorder thread has not surely run yet.
    bool begin_queued = false;
    void (*begin_hook)(void* context) = nullptr;
    void* begin_hook_context = nullptr;

    Common::UniqueFunction<void, SubmitInfo&> on_submit;
    std::recursive_mutex pending_mutex;
    std::deque<PendingOp> pending_ops;
    uint32_t pop_counter = 0;
    std::atomic<uint32_t> pending_count{0};
    std::mutex priority_mutex;
    std::condition_variable_any priority_cv;
    std::deque<PendingOp> priority_ops;
    uint64_t host_copies_recorded = 0;
    // The batch in a chunk not handed over yet that guest copies join, and the hand-over count
    // when it was recorded.
    GuestCopyBatch* open_batch = nullptr;
    uint64_t open_batch_hand_overs = 0;
    uint64_t guest_copies = 0;
    uint64_t guest_copy_batches = 0;
    std::atomic<uint64_t> host_copies_executed{0};
    std::atomic<uint64_t> signals_issued{0};
    std::shared_ptr<std::atomic<uint64_t>> signals_fired =
        std::make_shared<std::atomic<uint64_t>>(0);

    // Last members: the recorder thread stops before the state it touches goes,
    // and the priority thread before the queues.
    ChunkRecorder recorder;
    std::jthread priority_thread;
};

} // namespace Vulkan
