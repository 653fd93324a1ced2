// The command-processor thread and its queues: submissions become tasks, the thread resumes them
// round-robin, runs sent functions between them, flushes when a frame closes and raises GpuIdle
// after every pass.
#include "video_core/amdgpu/liverpool.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string_view>

#include "common/env.h"
#include "common/thread.h"
#include "core/platform/interrupt_table.h"
#include "platform/guest_tls.h"
#include "platform/host_clock.h"
#include "runtime/gpu_services/gpu_services.h"
#include "runtime/hle/gpu_neo_mode.h"
#include "runtime/memory/gpu_access.h"
#include "runtime/memory/guest_address_space.h"
#include "video_core/amdgpu/rasterizer_interface.h"
#include "video_core/renderer_vulkan/scheduler/vk_wait_stats.h"

namespace AmdGpu {
namespace {

std::atomic<uint32_t> g_os_thread_id{0};
// Grows only by the time Process spends at its wait for work; the pauses between stalled passes
// are not added.
std::atomic<uint64_t> g_wait_nanoseconds{0};

constexpr uint32_t kCopyStoreReserveBytes = 0x200000;

// A wait on memory that nothing on the GPU side will change (a label only the game writes) is
// polled after a pause that doubles up to a bound, instead of on every pass of the loop.
constexpr std::chrono::nanoseconds kFirstStallPause = std::chrono::microseconds(20);
// The pauses run 20, 40, 80, 160, 320 and 640 microseconds; the next, 1280, is cut to this bound
// of 1000.
constexpr std::chrono::nanoseconds kLongestStallPause = std::chrono::milliseconds(1);

} // namespace

uint32_t CommandProcessorOsThreadId() {
    return g_os_thread_id.load(std::memory_order_relaxed);
}

uint64_t TakeCommandProcessorWaitTime() {
    // Reads and clears in one step, so time the command-processor thread adds meanwhile is counted
    // in this call or the next, never lost or counted twice.
    return g_wait_nanoseconds.exchange(0, std::memory_order_relaxed);
}

CommandProcessorUsage& GetCommandProcessorUsage() {
    static CommandProcessorUsage usage;
    return usage;
}

void NoteCommandProcessorUsage() {
    Platform::HostThreadUsage now;
    if (!Platform::ReadHostThreadUsage(&now)) {
        return;
    }
    CommandProcessorUsage& usage = GetCommandProcessorUsage();
    usage.user_us.store(now.user_us, std::memory_order_relaxed);
    usage.kernel_us.store(now.system_us, std::memory_order_relaxed);
    usage.preempted.store(now.preempted, std::memory_order_relaxed);
    usage.waits.store(now.waits, std::memory_order_relaxed);
    usage.page_faults.store(now.page_faults, std::memory_order_relaxed);
}

void Liverpool::Task::promise_type::unhandled_exception() {
    try {
        throw;
    } catch (const std::exception& e) {
        UNREACHABLE_MSG("Unhandled exception: {}", e.what());
    } catch (...) {
        // No message to report: the resumer gets it back, and on the command-processor thread
        // it ends the process.
        escaped = std::current_exception();
    }
}

// The task must not have finished, as resuming a finished coroutine is undefined. After an
// exception the coroutine stands at its final suspend point, so Finished is already true when the
// exception reaches the caller, and the exchange leaves nothing to throw twice.
void Liverpool::Task::Resume() {
    handle.resume();
    if (handle.promise().escaped) {
        std::rethrow_exception(std::exchange(handle.promise().escaped, nullptr));
    }
}

Liverpool::Liverpool() {
    std::memset(regs.reg_array.data(), 0, sizeof(regs.reg_array));
    regs.serial.Bump();
    regs.color_hints.fill(0);
    regs.depth_hint = 0;
    markers_enabled = EnvFlag("DUSKREND_VK_MARKERS", false);
    copy_gpu_buffers = EnvFlag("DUSKREND_COPY_GPU_BUFFERS", false);
    render_backend_count = duskrend_gpu_neo_mode() ? 16 : 8;
    asc_queues.Grow(2048);
    // Started last: Process reads the settings above without a lock, and starting a thread makes
    // everything written before it visible there.
    thread = std::jthread([this](std::stop_token stop) { Process(stop); });
}

Liverpool::~Liverpool() {
    thread.request_stop();
    // The label wait sleeps on VideoOut's condition, which the stop callback of its own wait
    // wakes; the work wait is woken the same way.
    if (thread.joinable()) {
        // The members may go only after this, since the thread may still be inside a task. Tasks
        // left in the queues are not run on; their frames are freed with the queues.
        thread.join();
    }
}

void Liverpool::AttachRasterizer(RasterizerInterface* attached) {
    // Release pairs with the acquire in GetRasterizer, so a thread that sees the pointer also sees
    // what was written before the attach. Until then due flush points are used up without OnSubmit
    // or Flush.
    rasterizer.store(attached, std::memory_order_release);
}

bool Liverpool::RegisterVideoOutLabels(VideoOutLabels* block) {
    VideoOutLabels* expected = nullptr;
    return video_out_labels.compare_exchange_strong(expected, block, std::memory_order_acq_rel);
}

bool Liverpool::IsGuestRangeMapped(uint64_t address, uint64_t size) const {
    if (size == 0) {
        return true;
    }
    // Refuses a range that wraps round: 0xFFFFFFFFFFFFFFF0 with size 0x20 would end at 0x10, and
    // such a small end could pass the label test below.
    if (address + size < address) {
        return false;
    }
    if (const VideoOutLabels* block = video_out_labels.load(std::memory_order_acquire)) {
        const uint64_t first = reinterpret_cast<uint64_t>(block->labels.data());
        const uint64_t end = first + sizeof(block->labels);
        if (address >= first && address + size <= end) {
            return true;
        }
    }
    return clamp_to_mapped(address, size) == size;
}

Liverpool::GpuWriteRoute Liverpool::RouteGpuWrite(uint64_t address, uint64_t size) const {
    if (const VideoOutLabels* block = video_out_labels.load(std::memory_order_acquire)) {
        const uint64_t first = reinterpret_cast<uint64_t>(block->labels.data());
        const uint64_t end = first + sizeof(block->labels);
        // No sum of address and size is formed, so a huge size cannot wrap. Testing address <= end
        // first keeps end - address from going below zero.
        if (address >= first && address <= end && size <= end - address) {
            return GpuWriteRoute::Direct;
        }
    }
    uint32_t protection = 0;
    if (!guest_range_protection(address, size, &protection)) {
        return GpuWriteRoute::Unmapped;
    }
    // The GPU permission decides whether to write, the CPU permission only how: both give Direct,
    // GPU alone gives HostView, CPU alone gives NotGpuWritable.
    if ((protection & kProtGpuWrite) == 0) {
        return GpuWriteRoute::NotGpuWritable;
    }
    return (protection & kProtCpuWrite) != 0 ? GpuWriteRoute::Direct : GpuWriteRoute::HostView;
}

void Liverpool::PrunePendingWrites() {
    const RasterizerInterface* r = GetRasterizer();
    const bool pipe = r != nullptr && r->HasDrawPipe();
    const uint64_t executed = pipe ? r->DrawPipeExecutedPosition() : 0;
    // With executed at 10 and positions 8, 10 and 12, the first two go and 12 stays. Stopping at
    // the first record not yet executed relies on positions never falling from front to back. With
    // no draw pipe, every record goes.
    while (!pending_writes.empty() && (!pipe || executed >= pending_writes.front().pipe_position)) {
        pending_writes.pop_front();
    }
}

void Liverpool::Process(std::stop_token stop) {
    NameCurrentThread("Vexel:GpuCommandProcessor");
    // Every frame passes through this thread: above the guest's threads where the host allows.
    ApplyThreadPriorityLevel(2);
    const uint32_t os_id = static_cast<uint32_t>(Platform::CurrentThreadSystemId());
    g_os_thread_id.store(os_id, std::memory_order_relaxed);
    os_thread_id.store(os_id, std::memory_order_release);
    // Stored before any task or sent function runs, so that a waiting SendCommand made from inside
    // one finds itself on this thread and runs in place instead of waiting for itself.
    std_thread_id.store(std::this_thread::get_id(), std::memory_order_release);

    while (!stop.stop_requested()) {
        {
            const auto start = std::chrono::steady_clock::now();
            std::unique_lock lock{submit_lock};
            work_cv.wait(lock, stop, [this] {
                return queued_commands.load(std::memory_order_acquire) != 0 ||
                       queued_submissions.load(std::memory_order_acquire) != 0 ||
                       flush_requested.load(std::memory_order_acquire) != 0;
            });
            const auto waited = std::chrono::steady_clock::now() - start;
            g_wait_nanoseconds.fetch_add(
                std::chrono::duration_cast<std::chrono::nanoseconds>(waited).count(),
                std::memory_order_relaxed);
        }
        if (stop.stop_requested()) {
            return;
        }
        duskrend_gpu_on_process_begin();
        // Makes the next step reach queue 0, so each drain starts with graphics.
        current_queue.store(-1, std::memory_order_relaxed);

        // A task that waits for something the game never does would hold the exit: the drain
        // also ends on a stop request.
        bool pass_resumed = false;
        bool pass_progressed = false;
        std::chrono::nanoseconds pause{0};
        uint64_t writes_seen = 0;
        while ((queued_submissions.load(std::memory_order_acquire) != 0 ||
                queued_commands.load(std::memory_order_acquire) != 0) &&
               !stop.stop_requested()) {
            if (queued_commands.load(std::memory_order_acquire) != 0) {
                pass_progressed = true;
            }
            ProcessCommands();
            const uint32_t count = active_queue_count.load(std::memory_order_acquire);
            // With four active queues the index runs 0, 1, 2, 3, 0. The count is read anew on each
            // turn because SubmitAsc may raise it; it starts at 1, so the division is valid.
            const int32_t queue_index =
                static_cast<int32_t>((current_queue.load(std::memory_order_relaxed) + 1) % count);
            current_queue.store(queue_index, std::memory_order_relaxed);
            // Also true on a drain's first turn, when no task has been resumed yet, so a drain
            // never begins with a pause.
            if (queue_index == 0) {
                // A pass over every queue ends here.
                if (pass_resumed && !pass_progressed) {
                    // Twice zero is still zero, which the clamp lifts to the first pause of 20
                    // microseconds; a pass with progress puts it back to zero.
                    pause = std::clamp(2 * pause, kFirstStallPause, kLongestStallPause);
                    PauseStalledPass(stop, pause, writes_seen);
                } else {
                    pause = std::chrono::nanoseconds{0};
                }
                pass_resumed = false;
                pass_progressed = false;
                // A write after this point lands after the pass's polls may have read the old
                // value: it must cut the next pause short.
                writes_seen = gpu_memory_writes.load(std::memory_order_seq_cst);
            }
            TaskQueue& queue = task_queues[queue_index];
            Task* task = nullptr;
            {
                // Held only to fetch the task, not while it runs, so game threads can go on
                // queueing behind it. Only this thread removes tasks.
                std::scoped_lock lock{queue.lock};
                if (queue.tasks.empty()) {
                    continue;
                }
                // References to deque elements survive pushes at the back.
                task = &queue.tasks.front();
            }
            const uint64_t walked_before = walked_packets;
            task->Resume();
            pass_resumed = true;
            if (walked_packets != walked_before) {
                pass_progressed = true;
            }
            if (task->Finished()) {
                pass_progressed = true;
                task->Destroy();
                {
                    // Takes submit_lock while holding the queue's lock. Submitters release the one
                    // before they take the other; nesting them the other way round could deadlock
                    // against this block.
                    std::scoped_lock lock{queue.lock};
                    queue.tasks.pop_front();
                    queued_submissions.fetch_sub(1, std::memory_order_acq_rel);
                    std::scoped_lock submit{submit_lock};
                    work_cv.notify_all();
                }
                if (queue_index == 0) {
                    ++graphics_finished;
                    RunDueFlushes(GetRasterizer());
                }
            }
        }

        RasterizerInterface* r = GetRasterizer();
        // Covers a submit-done that arrives when its last submission has already finished, so that
        // no task's end would pick it up.
        if (flush_requested.load(std::memory_order_acquire) != 0) {
            RunDueFlushes(r);
        }
        if (r != nullptr) {
            r->WaitDrawPipe(259, "Process");
            r->WaitIssuedHostCopies();
        }
        {
            std::scoped_lock lock{submit_lock};
            // Tested again under submit_lock, where submitters raise the count and clear idle
            // together: a submission that came after the loop ended must not have its cleared idle
            // flag overwritten.
            if (queued_submissions.load(std::memory_order_acquire) == 0) {
                idle.store(1, std::memory_order_release);
            }
        }
        Platform::InterruptTable::Instance().Signal(Platform::InterruptId::GpuIdle);
    }
}

void Liverpool::RunDueFlushes(RasterizerInterface* r) {
    while (true) {
        {
            std::scoped_lock lock{submit_lock};
            // With points 3 and 5 and three submissions finished, 3 is popped and flushed; on the
            // next turn 5 is still ahead, so the request stays at 1.
            if (flush_points.empty() || flush_points.front() > graphics_finished) {
                flush_requested.store(flush_points.empty() ? 0 : 1, std::memory_order_release);
                return;
            }
            flush_points.pop_front();
        }
        duskrend_gpu_on_submit_flush();
        if (r != nullptr) {
            r->OnSubmit();
            r->Flush();
        }
    }
}

void Liverpool::PauseStalledPass(std::stop_token stop, std::chrono::nanoseconds pause,
                                 uint64_t writes_seen) {
    if (stall_pause_hook) {
        stall_pause_hook(pause);
        return;
    }
    if (stall_pause_begin_hook) {
        stall_pause_begin_hook();
    }
    std::unique_lock lock{submit_lock};
    const uint32_t submissions = queued_submissions.load(std::memory_order_acquire);
    // Set before the first test of the condition: a writer that reads it clear has made its
    // write visible to that test (both sequentially consistent).
    pause_waiting.store(true, std::memory_order_seq_cst);
    // Compares with the count at entry rather than with zero: the stalled tasks keep the count
    // above zero, so a test for non-zero would end each pause at once.
    const bool woken = work_cv.wait_for(lock, stop, pause, [&] {
        return queued_commands.load(std::memory_order_acquire) != 0 ||
               queued_submissions.load(std::memory_order_acquire) != submissions ||
               gpu_memory_writes.load(std::memory_order_seq_cst) != writes_seen;
    });
    pause_waiting.store(false, std::memory_order_relaxed);
    (woken ? stall_pause_wakes : stall_pause_timeouts).fetch_add(1, std::memory_order_relaxed);
}

void Liverpool::NoteGpuMemoryWrite() {
    if (IsCommandProcessorThread()) {
        return; // the poller itself: its next poll reads the write
    }
    // The order matters: count first, then the flag, the reverse of PauseStalledPass, which sets
    // the flag and then reads the count. Whatever the timing, at least one side sees the other, so
    // the write is not slept through. Call this after the memory write itself.
    gpu_memory_writes.fetch_add(1, std::memory_order_seq_cst);
    if (pause_waiting.load(std::memory_order_seq_cst)) {
        // Taking the lock keeps the notification from falling between the waiter's test and its
        // sleep.
        std::scoped_lock lock{submit_lock};
        work_cv.notify_all();
    }
}

void Liverpool::ProcessCommands() {
    while (queued_commands.load(std::memory_order_acquire) != 0) {
        if (RasterizerInterface* r = GetRasterizer()) {
            r->WaitDrawPipe(257, "ProcessCommands");
        }
        Common::UniqueFunction<void> func;
        {
            std::scoped_lock lock{submit_lock};
            func = std::move(commands.front());
            commands.pop_front();
            // Lowered before the function runs, so zero means that none is waiting, not that all
            // have finished. The call below is made without submit_lock, so the function may
            // itself send another, which this loop then also runs.
            queued_commands.fetch_sub(1, std::memory_order_acq_rel);
        }
        func();
    }
}

void Liverpool::EnqueueCommand(Common::UniqueFunction<void> func) {
    std::scoped_lock lock{submit_lock};
    commands.push_back(std::move(func));
    queued_commands.fetch_add(1, std::memory_order_acq_rel);
    work_cv.notify_one();
}

bool Liverpool::MustRunInPlace() const {
    if (IsCommandProcessorThread()) {
        return true;
    }
    const RasterizerInterface* r = GetRasterizer();
    return r != nullptr && r->IsDrawRecordThread();
}

void Liverpool::SubmitGraphics(std::span<const uint32_t> dcb, std::span<const uint32_t> ccb) {
    Vulkan::NoteFrameStage(Vulkan::FrameStage::GuestSubmit);
    if (copy_gpu_buffers) {
        // Comes first and redirects both spans, so that BuildSubmission and the interpreter task
        // read the same copies.
        CopyCmdBuffers(dcb, ccb);
    }
    RasterizerInterface* r = GetRasterizer();
    const bool prepare = r != nullptr && r->HasDrawPreparation();
    std::shared_ptr<void> submission;
    if (prepare) {
        submission = r->BuildSubmission(dcb);
    }
    {
        TaskQueue& queue = task_queues[0];
        std::scoped_lock lock{queue.lock};
        int64_t sequence = -1;
        if (prepare) {
            // Number, hand-over and push happen under one lock, so sequence order equals queue
            // order even with several submitting threads.
            sequence = static_cast<int64_t>(next_submission_sequence++);
            r->EnqueueSubmission(static_cast<uint64_t>(sequence), std::move(submission));
        }
        // The coroutine starts suspended and receives only spans, so the dwords must stay readable
        // until the command-processor thread has finished the task.
        queue.tasks.push_back(ProcessGraphics(*this, dcb, ccb, sequence));
    }
    std::scoped_lock lock{submit_lock};
    ++graphics_queued;
    queued_submissions.fetch_add(1, std::memory_order_acq_rel);
    idle.store(0, std::memory_order_release);
    work_cv.notify_one();
}

void Liverpool::CopyCmdBuffers(std::span<const uint32_t>& dcb, std::span<const uint32_t>& ccb) {
    TaskQueue& queue = task_queues[0];
    const uint32_t dcb_used = queue.dcb_copy_used.load(std::memory_order_acquire);
    const uint32_t ccb_used = queue.ccb_copy_used.load(std::memory_order_acquire);
    // Counted in dwords: with room for 524288 and 500000 used, 20000 more fit and 30000 fail.
    // ReserveCopySpace has to come before the first copied submission to provide that room.
    ASSERT_MSG(queue.dcb_copy.capacity() >= dcb_used + dcb.size(),
               "dcb copy buffer out of reserved space");
    ASSERT_MSG(queue.ccb_copy.capacity() >= ccb_used + ccb.size(),
               "ccb copy buffer out of reserved space");
    // Within the capacity a resize never moves the store, so earlier spans stay valid.
    auto copy = [](std::vector<uint32_t>& store, std::atomic<uint32_t>& used,
                   std::span<const uint32_t>& span) {
        if (span.empty()) {
            return;
        }
        const uint32_t at = used.load(std::memory_order_acquire);
        if (store.size() < at + span.size()) {
            store.resize(at + span.size());
        }
        std::copy(span.begin(), span.end(), store.begin() + at);
        used.fetch_add(static_cast<uint32_t>(span.size()), std::memory_order_acq_rel);
        span = {store.data() + at, span.size()};
    };
    copy(queue.dcb_copy, queue.dcb_copy_used, dcb);
    copy(queue.ccb_copy, queue.ccb_copy_used, ccb);
}

void Liverpool::ReserveCopySpace() {
    TaskQueue& queue = task_queues[0];
    std::scoped_lock lock{queue.lock};
    for (std::vector<uint32_t>* store : {&queue.ccb_copy, &queue.dcb_copy}) {
        if (store->capacity() * sizeof(uint32_t) < kCopyStoreReserveBytes) {
            store->reserve(kCopyStoreReserveBytes / sizeof(uint32_t));
        }
    }
}

void Liverpool::NotifySubmitDone() {
    std::scoped_lock lock{submit_lock};
    task_queues[0].ccb_copy_used.store(0, std::memory_order_release);
    task_queues[0].dcb_copy_used.store(0, std::memory_order_release);
    // A second submit-done with no submission between adds nothing to flush, whether or not
    // the first one's flush has run.
    if (!last_flush_point || *last_flush_point != graphics_queued) {
        // Three queued submissions give point 3, and a second call adds nothing. With nothing ever
        // queued, the first call adds point 0, which is due at once. Skipping equal counts makes
        // the points rise from front to back, which RunDueFlushes needs because it looks only at
        // the front.
        flush_points.push_back(graphics_queued);
        last_flush_point = graphics_queued;
    }
    flush_requested.store(1, std::memory_order_release);
    work_cv.notify_one();
}

void Liverpool::SubmitAsc(uint32_t vqid, std::span<const uint32_t> acb) {
    ASSERT_MSG(vqid >= 1 && vqid < NumTaskQueues, "Invalid virtual ASC queue index");
    {
        TaskQueue& queue = task_queues[vqid];
        std::scoped_lock lock{queue.lock};
        queue.tasks.push_back(ProcessCompute(*this, acb, vqid - 1));
    }
    std::scoped_lock lock{submit_lock};
    uint32_t count = active_queue_count.load(std::memory_order_acquire);
    // vqid 5 raises the count to 6, so that queues 0 to 5 take turns. A lower vqid leaves it as it
    // is, and Process simply passes over the empty queues in between.
    active_queue_count.store(std::max(count, vqid + 1), std::memory_order_release);
    queued_submissions.fetch_add(1, std::memory_order_acq_rel);
    idle.store(0, std::memory_order_release);
    work_cv.notify_one();
}

} // namespace AmdGpu
