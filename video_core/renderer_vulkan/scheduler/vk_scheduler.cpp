/*
 * Records GPU work into a command buffer, submits it under a timeline tick, and runs follow-up
 * work once the GPU has reached that tick. Commands pass through the ChunkRecorder, which replays
 * them on its own thread or runs them at once; SubmitExecution drains it, ends and submits the
 * buffer, then begins the next one. Deferred operations carry the tick current when they were
 * deferred: PopPendingOperations runs the ordinary ones on the calling thread, and a separate
 * thread waits for the priority ones. Copies done by the CPU travel in the same command stream,
 * and counters of recorded and executed copies let a submission wait for them.
 */
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

#include <cstdio>
#include <cstdlib>
#include <new>

#include "common/assert.h"
#include "common/atomic_wait.h"
#include "common/thread.h"
#include "video_core/renderer_vulkan/transfer/duskrend_copy.h"
#include "video_core/renderer_vulkan/device/runtime_settings_bridge.h"
#include "video_core/renderer_vulkan/scheduler/vk_command_census.h"
#include "video_core/renderer_vulkan/scheduler/vk_dynamic_state_commit.h"
#include "video_core/renderer_vulkan/scheduler/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/scheduler/vk_wait_stats.h"

namespace Vulkan {
namespace {

// Read once and kept for the life of the process. Only a value that starts with '0' turns the
// thread off; an unset or empty variable leaves it on.
bool RecordThreadAllowed() {
    static const bool allowed = [] {
        const char* value = std::getenv("DUSKREND_VK_RECORD_THREAD");
        return !(value && value[0] == '0');
    }();
    return allowed;
}

// The exact opposite of ChunkRecorder::RecordsDeferred.
bool DeferredRecordingOff(const ChunkRecorder& recorder) {
    return !recorder.Deferred() || recorder.DirectMode() ||
           (gpu_disabled_optimizations_mask() & kDisableDeferredRecording);
}

} // namespace

// Shared by all schedulers: Vulkan requires that one queue is never submitted to from two threads
// at once.
std::mutex Scheduler::submit_mutex;

Scheduler::Scheduler(const Instance& instance_, bool use_recorder)
    : instance(&instance_), checkpoints(instance_.GetCapabilities().nv_checkpoints),
      master_semaphore(instance_), command_pool(instance_, &master_semaphore),
      recorder(use_recorder && RecordThreadAllowed()) {
    // The device's commands are in the dispatcher by now.
    StartCommandCensusFromEnvironment();
    BeginCommandBuffer();
    // Started last, since the loop uses the semaphore and the queue members as soon as it runs.
    priority_thread = std::jthread([this](std::stop_token stop) { PriorityPendingOpsLoop(stop); });
}

// The thread must be joined before the members it reads are destroyed. A priority operation still
// waiting for its tick is not run.
Scheduler::~Scheduler() {
    priority_thread.request_stop();
    priority_cv.notify_all();
    if (priority_thread.joinable()) {
        priority_thread.join();
    }
}

void Scheduler::RecordCheckpoint(const std::source_location& where) {
    const uint64_t number = AllocateCheckpoint(&where);
    recorder.Record([number](vk::CommandBuffer cmd) {
        // The marker is the number itself carried in the pointer argument; Vulkan stores it and
        // never dereferences it.
        cmd.setCheckpointNV(reinterpret_cast<const void*>(static_cast<uintptr_t>(number)));
    });
}

// Needs an idle recorder, because it swaps the buffer that queued commands would be replayed into.
// SubmitExecution calls it only after draining the recorder.
void Scheduler::BeginCommandBuffer() {
    const vk::CommandBuffer buffer = command_pool.Commit();
    recorder.SetCommandBuffer(buffer);
    // A new command buffer inherits no state from the last one, so dynamic state and bindings must
    // all be recorded again.
    dynamic_state.MarkAllDirty();
    bound_state.Forget();
    // Beginning a used buffer resets it, which a driver may do at length (lavapipe frees the
    // previous submission's commands): with deferred recording the recorder thread begins it,
    // ahead of its first command, so the submitting thread does not pay for the reset. Not on a
    // thread of its own: the frees of another thread's allocations cost the recorder more in
    // its next allocations than the reset saves it (game_frame_bench's BM_GameFramePeerReset).
    auto begin = [hook = begin_hook, context = begin_hook_context](vk::CommandBuffer cmd) {
        if (hook != nullptr) {
            hook(context);
        }
        Check(cmd.begin(vk::CommandBufferBeginInfo{
            .flags = vk::CommandBufferUsageFlagBits::eOneTimeSubmit}));
    };
    begin_queued = recorder.RecordsDeferred();
    if (begin_queued) {
        recorder.Record(std::move(begin));
    } else {
        begin(buffer);
    }
}

// Asking for the state of the open pass continues that pass, so draws with the same targets share
// one. Any difference in the state, a clear flag included, ends it and starts another.
void Scheduler::BeginRendering(const RenderState& state) {
    if (rendering && state == render_state) {
        return;
    }
    // One pass straight after another: nothing is recorded between them that could disturb the
    // draws' bindings, which stay bound across passes.
    EndPass();
    rendering = true;
    ++pass_serial;
    render_state = state;

    // The description is rebuilt where it runs, so that its pointers point at
    // the command's own copies.
    struct Pass {
        // A copy, because the command may run after the caller has changed or dropped its own
        // state.
        RenderState state;
        bool full_barriers;
        void operator()(vk::CommandBuffer cmd) const {
            // Local to the call: Vulkan reads the attachment infos only during beginRendering. The
            // array bounds num_color_attachments at 8.
            std::array<vk::RenderingAttachmentInfo, 8> colors{};
            for (uint32_t i = 0; i < state.num_color_attachments; ++i) {
                const auto& color = state.color_attachments[i];
                colors[i] = vk::RenderingAttachmentInfo{
                    .imageView = color.image_view,
                    .imageLayout = color.image_layout,
                    .loadOp = color.clear ? vk::AttachmentLoadOp::eClear : vk::AttachmentLoadOp::eLoad,
                    .storeOp = vk::AttachmentStoreOp::eStore,
                    .clearValue = color.clear_value,
                };
            }
            const vk::RenderingAttachmentInfo depth{
                .imageView = state.depth_image_view,
                .imageLayout = state.depth_image_layout,
                .loadOp = state.depth_clear ? vk::AttachmentLoadOp::eClear : vk::AttachmentLoadOp::eLoad,
                .storeOp = vk::AttachmentStoreOp::eStore,
                .clearValue = vk::ClearValue(vk::ClearDepthStencilValue{.depth = state.depth_clear_value}),
            };
            // Depth and stencil share one image view but have their own load operations, so one
            // can be cleared while the other is kept.
            const vk::RenderingAttachmentInfo stencil{
                .imageView = state.depth_image_view,
                .imageLayout = state.depth_image_layout,
                .loadOp =
                    state.stencil_clear ? vk::AttachmentLoadOp::eClear : vk::AttachmentLoadOp::eLoad,
                .storeOp = vk::AttachmentStoreOp::eStore,
                .clearValue = vk::ClearValue(vk::ClearDepthStencilValue{.stencil = state.stencil_clear_value}),
            };
            const vk::RenderingInfo info{
                .renderArea = {.offset = {0, 0}, .extent = {state.width, state.height}},
                .layerCount = state.layers,
                .viewMask = 0,
                .colorAttachmentCount = state.num_color_attachments,
                .pColorAttachments = colors.data(),
                .pDepthAttachment = state.has_depth ? &depth : nullptr,
                .pStencilAttachment = state.has_stencil ? &stencil : nullptr,
            };
            // Recorded before the pass begins, as EndPass records its own after the pass ends: a
            // general barrier does not belong inside a rendering pass.
            if (full_barriers) {
                RecordFullBarrier(cmd);
            }
            cmd.beginRendering(info);
        }
    };
    const Pass pass{state, FullBarriersEnabled()};
    if (recorder.Deferred()) {
        Record(pass);
    } else {
        pass(recorder.CommandBuffer());
    }
}

// The bindings are forgotten even when no pass is open, since the caller is about to record work
// outside one either way.
void Scheduler::EndRendering() {
    // What follows outside a pass (copies, dispatches, other passes' binds) may disturb it.
    bound_state.ForgetAfterPass();
    EndPass();
}

// Ends the pass but keeps the known bindings, which is right only when another pass follows
// directly; other callers need EndRendering.
void Scheduler::EndPass() {
    if (!rendering) {
        return;
    }
    // This flag follows the recording side; endRendering itself may run later on the recorder
    // thread.
    rendering = false;
    Record([full_barriers = FullBarriersEnabled()](vk::CommandBuffer cmd) {
        cmd.endRendering();
        if (full_barriers) {
            RecordFullBarrier(cmd);
        }
    });
}

// Called with nothing dirty it costs one test. Otherwise the support flags keep commands the
// device lacks out of the stream; the colour write mask needs both the extension and its own
// feature bit.
void Scheduler::CommitDynamicState() {
    if (dynamic_state.DirtyBits() == 0) {
        return;
    }
    const DeviceFeatureRecords& features = instance->GetFeatures();
    const DeviceCapabilities& caps = instance->GetCapabilities();
    const DynamicStateSupport support{
        .depth_bounds = features.core.depthBounds == VK_TRUE,
        .color_write_mask = caps.extended_dynamic_state3 &&
                            features.extended_dynamic_state3.extendedDynamicState3ColorWriteMask,
        .attachment_feedback_loop = caps.attachment_feedback_loop,
    };
    // The callback is generic because each state command has its own type, and the recorder stores
    // a command by its type.
    dynamic_state.CommitWith(support.depth_bounds, support.color_write_mask,
                             support.attachment_feedback_loop,
                             [this](auto&& command) { Record(std::move(command)); });
}

namespace {

// The pushed words live in the chunk beside the command (or are the caller's while it runs
// at once).
struct PushConstantsCommand {
    vk::PipelineLayout layout;
    vk::ShaderStageFlags stages;
    uint32_t offset;
    uint32_t size;
    const uint8_t* values;

    void operator()(vk::CommandBuffer cmd) const {
        cmd.pushConstants(layout, stages, offset, size, values);
    }
};

} // namespace

// Pushes only the range that bound_state asks for, and nothing when that is empty. The offset
// counts both in `bytes` and in the layout: a range of offset 16 and size 8 pushes bytes 16 to 23
// to offset 16.
void Scheduler::PushDrawConstants(vk::PipelineLayout layout, vk::ShaderStageFlags stages,
                                  std::span<const uint8_t> bytes) {
    const BoundDrawState::PushRange range = bound_state.PushConstants(layout, bytes);
    if (!range) {
        return;
    }
    // The words must sit in the same chunk as the command that reads them, so nothing may be
    // recorded between this line and the next.
    const uint8_t* values = PlaceArray(bytes.subspan(range.offset, range.size));
    Record(PushConstantsCommand{layout, stages, range.offset, range.size, values});
}

// The caller records into the returned buffer itself, so commands still queued must run first, or
// they would land after the caller's and two threads would write one buffer. EnterDirect waits for
// them and keeps later callables immediate until the next Dispatch. The bindings are forgotten
// because the caller may change them unseen.
vk::CommandBuffer Scheduler::DirectCommandBuffer() {
    NoteRecorded();
    bound_state.Forget();
    if (recorder.Deferred() && !recorder.DirectMode()) {
        recorder.EnterDirect();
    }
    return recorder.CommandBuffer();
}

// The order matters: take the tick, let the hook and the profiler add their commands, drain the
// recorder and the host copies, end the buffer, submit, and only then begin the next buffer and
// run operations that have come due.
void Scheduler::SubmitExecution(SubmitInfo& info) {
    std::scoped_lock submit_lock{Scheduler::submit_mutex};
    // Taken first, so anything stamped from here on belongs to the next tick and cannot be
    // released by this submission.
    const uint64_t tick = master_semaphore.NextTick();
    if (on_submit) {
        // Runs while the buffer is still open, so commands the hook records go out with this
        // submission.
        on_submit(info);
    }
    EndRendering();
    if (GpuProfiler* profiler = GpuProfiler::Get(); profiler && profiler->GetScheduler() == this) {
        profiler->NameLabel(GpuProfiler::kSubmissionGapLabel, "(between submissions: GPU idle)");
        profiler->WriteTimestamp(GpuProfiler::kSubmissionGapLabel);
    }
    // All queued commands must be in the buffer before it is ended, and the host copies must be
    // complete before the GPU can read what they wrote.
    WaitRecorderIdle();
    WaitRecorder();
    begin_queued = false;

    const vk::CommandBuffer cmd = recorder.CommandBuffer();
    Check(cmd.end());

    // Signals must leave one slot free for the master semaphore added below; waits are limited to
    // the two entries of kWaitStages.
    ASSERT_MSG(info.num_signal_semas < info.signal_semas.size() && info.num_wait_semas <= 2,
               "Too many semaphores in a submission: {} waits, {} signals", info.num_wait_semas,
               info.num_signal_semas);
    info.AddSignal(master_semaphore.Handle(), tick);

    // Matched to the waits by index: the first holds back all commands, the second only colour
    // output, so earlier stages can start before it is signalled.
    static constexpr std::array<vk::PipelineStageFlags, 2> kWaitStages{
        vk::PipelineStageFlagBits::eAllCommands,
        vk::PipelineStageFlagBits::eColorAttachmentOutput,
    };
    // The values run parallel to the semaphore arrays; Vulkan ignores the value of a binary
    // semaphore. The signal count is read after AddSignal, so it includes the master semaphore.
    const vk::TimelineSemaphoreSubmitInfo timeline{
        .waitSemaphoreValueCount = info.num_wait_semas,
        .pWaitSemaphoreValues = info.wait_ticks.data(),
        .signalSemaphoreValueCount = info.num_signal_semas,
        .pSignalSemaphoreValues = info.signal_ticks.data(),
    };
    const vk::SubmitInfo submit{
        .pNext = &timeline,
        .waitSemaphoreCount = info.num_wait_semas,
        .pWaitSemaphores = info.wait_semas.data(),
        .pWaitDstStageMask = kWaitStages.data(),
        .commandBufferCount = 1,
        .pCommandBuffers = &cmd,
        .signalSemaphoreCount = info.num_signal_semas,
        .pSignalSemaphores = info.signal_semas.data(),
    };
    const vk::Result result = instance->GetGraphicsQueue().submit(submit, info.fence);
    if (result == vk::Result::eErrorDeviceLost) {
        instance->ReportDeviceFault();
        ASSERT_MSG(false, "Device lost during submit");
    }
    // Any other failure leaves the tick unsignalled and every wait for it
    // endless: stop here, where the cause is known.
    ASSERT_MSG(result == vk::Result::eSuccess, "Submit failed: {}", vk::to_string(result));

    master_semaphore.Refresh();
    recorded_since_submit.store(0, std::memory_order_relaxed);
    // Comes before the pending operations so that one which records finds an open buffer. The
    // submit lock is still held while they run, so an operation must not submit: the mutex cannot
    // be locked twice by one thread.
    BeginCommandBuffer();
    PopPendingOperations();
}

// The tick is read before the submission that signals it. With 7 current, the submission signals 7
// and moves the current tick to 8, so WaitTick(7) only waits and does not submit again.
void Scheduler::Finish(std::source_location where) {
    const uint64_t tick = master_semaphore.CurrentTick();
    SubmitInfo info{};
    const bool diag = PerfDiagEnabled();
    const uint64_t start = diag ? NowNs() : 0;
    SubmitExecution(info);
    WaitTick(tick, where, diag ? NowNs() - start : 0);
}

void Scheduler::WaitTick(uint64_t tick, std::source_location where, uint64_t submit_ns) {
    const bool diag = PerfDiagEnabled();
    const uint64_t t0 = diag ? NowNs() : 0;
    // A tick not yet submitted would never be signalled, so the open buffer is submitted first.
    // That covers the current tick only; a later one must not be passed.
    if (tick >= master_semaphore.CurrentTick()) {
        SubmitInfo info{};
        SubmitExecution(info);
    }
    // Read even without diagnostics, because the wait counter at the end is always updated.
    const uint64_t t1 = NowNs();
    const uint64_t tw = diag ? t1 : t0;
    master_semaphore.Wait(tick);
    const uint64_t now = NowNs();
    if (diag) {
        const bool located = where.line() != 0;
        RecordWaitSite(located ? where.file_name() : "", located ? where.line() : 0,
                       submit_ns + (tw - t0), now - tw);
    }
    GetWaitCounters().gpu_tick_wait_ns.fetch_add(now - t1, std::memory_order_relaxed);
}

// Gathers copies that share a run function into one command. A joined copy runs at the place of
// its batch in the stream, ahead of commands recorded after the batch was opened.
void Scheduler::RecordGuestCopy(const DuskRendCopy::Item& item, GuestCopyBatch::RunAll run_all) {
    ++guest_copies;
    GuestCopyBatch* const batch = open_batch;
    // After a hand-over the recorder may have run and freed the batch's chunk: the count is
    // checked before the batch is read.
    if (batch != nullptr && open_batch_hand_overs == recorder.HandOvers() &&
        batch->run_all == run_all && batch->count < GuestCopyBatch::kCapacity &&
        recorder.RecordsDeferred() &&
        !(gpu_disabled_optimizations_mask() & kOneCommandPerGuestCopy)) {
        // With no hand-over since the batch was placed, the recorder cannot see it yet, so plain
        // writes are enough.
        batch->items[batch->count++] = item;
        // The command publishes only the last number of its batch: with copies 5, 6 and 7 joined
        // it stores 7, which also satisfies a wait for 5 or 6.
        batch->last_seq = ++host_copies_recorded;
        GetWaitCounters().host_copy_count.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    open_batch = nullptr;
    ++guest_copy_batches;
    if (!recorder.RecordsDeferred() || checkpoints ||
        (gpu_disabled_optimizations_mask() & kOneCommandPerGuestCopy)) {
        // One command each: run at once when recording directly, and a checkpoint before each.
        RecordHostCopy([item, run_all] { run_all(&item, 1); });
        return;
    }
    const uint64_t seq = ++host_copies_recorded;
    GetWaitCounters().host_copy_count.fetch_add(1, std::memory_order_relaxed);
    // The batch lives in the chunk beside its command, as long as the command does.
    auto* const placed = new (recorder.PlaceRoom(sizeof(GuestCopyBatch))) GuestCopyBatch;
    placed->run_all = run_all;
    placed->count = 1;
    placed->last_seq = seq;
    placed->items[0] = item;
    // Captures the pointer, so the count is read when the command runs and includes copies joined
    // after this point.
    Record([this, placed](vk::CommandBuffer) {
        placed->run_all(placed->items, placed->count);
        // Sequentially consistent, as the waiter's wait needs it (see Common::WaitAtLeast).
        host_copies_executed.store(placed->last_seq, std::memory_order_seq_cst);
        host_copies_executed.notify_all();
    });
    open_batch = placed;
    // Any later hand-over makes the counts differ, which closes the batch.
    open_batch_hand_overs = recorder.HandOvers();
}

// Waits in stages: first until the recorder has run every host copy recorded so far, then until
// the copy pool is idle, since those commands can leave work on the pool.
void Scheduler::WaitRecorder() {
    WaitCounters& counters = GetWaitCounters();
    if (host_copies_executed.load(std::memory_order_acquire) < host_copies_recorded) {
        const uint64_t start = NowNs();
        counters.recorder_sync_count.fetch_add(1, std::memory_order_relaxed);
        // Without the forced hand-over the copies could stay in the current chunk and the wait
        // would never end.
        DispatchChunks(true);
        Common::WaitAtLeast(host_copies_executed, host_copies_recorded);
        const uint64_t waited = NowNs() - start;
        counters.host_copy_wait_ns.fetch_add(waited, std::memory_order_relaxed);
        counters.host_copy_wait_total_ns.fetch_add(waited, std::memory_order_relaxed);
    }
    const uint64_t start = NowNs();
    DuskRendCopy::WaitIdle();
    counters.copy_pool_wait_ns.fetch_add(NowNs() - start, std::memory_order_relaxed);
}

// Calls back once the copies recorded before it are done: on this thread after a full wait when
// recording is immediate, otherwise through the copy pool without blocking the caller.
void Scheduler::SignalAfterHostCopies(std::function<void()> callback) {
    if (DeferredRecordingOff(recorder)) {
        WaitRecorder();
        callback();
        return;
    }
    DuskRendCopy::FlushBatch();
    // Counted before the command is recorded, so the fired count cannot run ahead of the issued
    // one.
    signals_issued.fetch_add(1, std::memory_order_acq_rel);
    Record([callback = std::move(callback), fired = signals_fired](vk::CommandBuffer) {
        DuskRendCopy::RunAfterPendingCopies([callback, fired] {
            callback();
            // Raised after the callback returns, so whoever sees the count knows that the callback
            // has finished.
            fired->fetch_add(1, std::memory_order_seq_cst);
            fired->notify_all();
        });
    });
    // Forced, so the signal does not wait for later work to fill the chunk.
    DispatchChunks(true);
}

void Scheduler::WaitIssuedHostCopies() {
    // Taken once: with 3 issued and 1 fired it waits for 3, and signals issued during the wait do
    // not prolong it.
    const uint64_t issued = signals_issued.load(std::memory_order_acquire);
    if (signals_fired->load(std::memory_order_acquire) >= issued) {
        return;
    }
    if (gpu_disabled_optimizations_mask() & kSkipIssuedHostCopyWait) {
        return;
    }
    const uint64_t start = NowNs();
    DispatchChunks(true);
    // The copies before the signals finish on the pool, and the pool runs the signals.
    DuskRendCopy::WaitIdle();
    // An idle pool is not proof enough, because the recorder may not have reached the signal
    // commands yet; the count is.
    Common::WaitAtLeast(*signals_fired, issued);
    const uint64_t waited = NowNs() - start;
    GetWaitCounters().host_copy_wait_ns.fetch_add(waited, std::memory_order_relaxed);
    GetWaitCounters().host_copy_wait_total_ns.fetch_add(waited, std::memory_order_relaxed);
}

void Scheduler::DeferOperation(Common::UniqueFunction<void> operation) {
    std::scoped_lock lock{pending_mutex};
    // The tick is read under the lock, which keeps the queue in tick order; PopPendingOperations
    // relies on that when it looks only at the front.
    pending_ops.push_back({std::move(operation), master_semaphore.CurrentTick()});
    pending_count.fetch_add(1, std::memory_order_release);
}

// The atomic count lets the common empty case return without taking the lock.
void Scheduler::PopPendingOperations() {
    if (pending_count.load(std::memory_order_acquire) == 0) {
        return;
    }
    std::scoped_lock lock{pending_mutex};
    if (!pending_ops.empty() && pending_ops.front().tick > master_semaphore.KnownGpuTick()) {
        // Reading the counter from the device is costly: only every 32nd poll.
        ++pop_counter;
        // Only polls that find the front not yet due are counted: the first 31 return here, and
        // the 32nd goes on to refresh the tick.
        if (pop_counter % 32 != 0 &&
            !(gpu_disabled_optimizations_mask() & kPollDeferredEveryTime)) {
            return;
        }
        master_semaphore.Refresh();
    }
    while (!pending_ops.empty() && pending_ops.front().tick <= master_semaphore.KnownGpuTick()) {
        // Moved out first: the operation may defer further operations.
        PendingOp op = std::move(pending_ops.front());
        pending_ops.pop_front();
        pending_count.fetch_sub(1, std::memory_order_release);
        op.operation();
    }
}

void Scheduler::DeferPriorityOperation(Common::UniqueFunction<void> operation) {
    {
        std::scoped_lock lock{priority_mutex};
        priority_ops.push_back({std::move(operation), master_semaphore.CurrentTick()});
    }
    // Notified after the lock is released, so the woken thread does not block on it at once.
    priority_cv.notify_one();
}

// Takes one operation at a time in the order deferred. An operation may be queued before its tick
// is submitted: a timeline semaphore can be waited on ahead of the submission that signals it.
void Scheduler::PriorityPendingOpsLoop(std::stop_token stop) {
    NameCurrentThread("Vexel:GpuSchedPriorityPendingOpsRunner");
    while (!stop.stop_requested()) {
        PendingOp op;
        {
            std::unique_lock lock{priority_mutex};
            priority_cv.wait(lock, stop, [this] { return !priority_ops.empty(); });
            // A stop also ends the wait with an empty queue, where front() would be invalid.
            if (stop.stop_requested()) {
                return;
            }
            op = std::move(priority_ops.front());
            priority_ops.pop_front();
        }
        // In slices, so that a scheduler torn down with an unsubmitted tick
        // still stops this thread.
        while (master_semaphore.KnownGpuTick() < op.tick) {
            if (stop.stop_requested()) {
                return;
            }
            const vk::Semaphore handle = master_semaphore.Handle();
            const vk::SemaphoreWaitInfo wait_info{
                .semaphoreCount = 1, .pSemaphores = &handle, .pValues = &op.tick};
            // 50,000,000 ns is 50 ms, about the longest a stop request goes unnoticed here. A
            // timeout is expected and leads to another round.
            const vk::Result result = instance->GetDevice().waitSemaphores(wait_info, 50'000'000);
            if (result == vk::Result::eErrorDeviceLost) {
                instance->ReportDeviceFault();
            }
            ASSERT_MSG(result == vk::Result::eSuccess || result == vk::Result::eTimeout,
                       "Waiting for GPU tick {} failed: {}", op.tick, vk::to_string(result));
            master_semaphore.Refresh();
        }
        if (stop.stop_requested()) {
            return;
        }
        // Runs without the priority lock, so other threads can go on deferring meanwhile.
        op.operation();
    }
}

void Scheduler::ReportHang(std::string_view label) {
    master_semaphore.Refresh();
    const uint64_t gpu = master_semaphore.KnownGpuTick();
    // The current tick is still being recorded, so the last one submitted is one less: with 9
    // current and the GPU at 6, the line reads 6 of 8.
    const uint64_t submitted = master_semaphore.CurrentTick() - 1;
    // The label is printed by length because a string_view need not end in a null character.
    std::printf("Hang: %.*s GPU timeline reached %llu of %llu submitted%s\n",
                static_cast<int>(label.size()), label.data(), static_cast<unsigned long long>(gpu),
                static_cast<unsigned long long>(submitted),
                gpu < submitted ? " (the GPU has not finished)" : "");
    // Flushed at once so that the line survives if the hung process is killed.
    std::fflush(stdout);
    if (gpu < submitted) {
        instance->PrintCheckpoints();
    }
}

} // namespace Vulkan
