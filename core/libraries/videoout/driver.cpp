#include "core/libraries/videoout/driver.h"

#include <cstdlib>
#include <optional>

#include "common/assert.h"
#include "common/thread.h"
#include "core/libraries/kernel/equeue.h"
#include "core/libraries/videoout/frame_stats.h"
#include "core/libraries/videoout/driver_command_queue.h"
#include "gpu/shim/capture/frame_capture.h"
#include "runtime/gpu_services/gpu_services.h"
#include "runtime/settings/settings_store.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/scheduler/vk_wait_stats.h"

namespace Libraries::VideoOut {

namespace {

constexpr int16_t kFilterVideoOut = -13;
constexpr uint64_t kFlipEventId = 6;
constexpr uint64_t kVblankEventId = 7;

std::atomic<uint64_t> g_flip_counter{0};

void TriggerAll(const std::vector<uint64_t>& handles, uint64_t ident, uint64_t data) {
    for (const uint64_t handle : handles) {
        if (auto queue = Libraries::Kernel::FindEventQueue(static_cast<int32_t>(handle))) {
            queue->TriggerEvent(ident, kFilterVideoOut, data);
        }
    }
}

} // namespace

uint64_t DriverFlipCounter() {
    return g_flip_counter.load();
}

VideoOutDriver::VideoOutDriver(int32_t width, int32_t height, FramePresenter& presenter_,
                               const VblankSources* vblank,
                               AmdGpu::Liverpool* command_processor_)
    : presenter(presenter_), command_processor(command_processor_) {
    main_port.resolution = ResolutionStatus{.full_width = width,
                                            .full_height = height,
                                            .pane_width = width,
                                            .pane_height = height,
                                            .refresh_rate = 3,
                                            .screen_size_in_inch = 50.0f};
    const char* present_thread_env = std::getenv("DUSKREND_PRESENT_THREAD");
    present_thread_enabled = !(present_thread_env && present_thread_env[0] == '0');
    // Started either way: without it a present that blocks (a swapchain waiting for the display)
    // would stop the vblank ticks and every event the game waits for.
    present_thread = std::jthread([this](std::stop_token stop) { PresentLoop(stop); });
    if (vblank != nullptr) {
        vblank_thread = std::jthread(
            [this, vblank](std::stop_token stop) { PresentThread(stop, *vblank); });
    }
}

VideoOutDriver::~VideoOutDriver() {
    {
        // Waits for a flip being prepared; those still queued find the gate closed.
        std::scoped_lock lock{flip_gate->mutex};
        flip_gate->open = false;
    }
    if (vblank_thread.joinable()) {
        vblank_thread.request_stop();
        vblank_thread.join();
    }
    // Flips nobody will show any more hold frames that a blank picture still queued on the
    // present thread may be waiting for: give them back before that thread is joined.
    std::deque<Request> dropped;
    {
        std::scoped_lock lock{request_mutex};
        dropped.swap(requests);
    }
    for (const Request& request : dropped) {
        if (request.frame != nullptr) {
            presenter.Discard(request.frame);
        }
    }
    if (present_thread.joinable()) {
        present_thread.request_stop();
        present_thread.join();
    }
}

VideoOutPort* VideoOutDriver::GetPort(int32_t handle) {
    return handle == 1 ? &main_port : nullptr;
}

int32_t VideoOutDriver::Open(const void*) {
    if (main_port.is_open) {
        return kErrorResourceBusy;
    }
    main_port.is_open = true;
    if (command_processor != nullptr) {
        // A second open hands the same block again; the command processor keeps the first.
        command_processor->RegisterVideoOutLabels(&main_port.label_block);
    }
    return 1;
}

void VideoOutDriver::Close(int32_t) {
    std::scoped_lock lock{request_mutex};
    VideoOutPort& port = main_port;
    port.is_open = false;
    port.flip_rate = 0;
    port.prev_index = -1;
    // The vblank thread keeps flipping and ticking meanwhile: what it reads and writes is reset
    // under its locks.
    std::vector<uint64_t> flip_events;
    std::vector<uint64_t> vblank_events;
    {
        // A flip being prepared has copied its group and slot under this lock; one not yet
        // there finds the slot free and shows a blank picture.
        std::scoped_lock flip_lock{port.flip_mutex};
        port.flip_status = FlipStatus{};
        flip_events.swap(port.flip_events);
        port.groups.fill(BufferAttributeGroup{});
        port.buffer_slots.fill(BufferSlot{});
    }
    {
        std::scoped_lock label_lock{port.label_mutex};
        port.vblank_status = {};
        port.buffer_labels.fill(0);
        vblank_events.swap(port.vblank_events);
    }
    for (const uint64_t handle : flip_events) {
        if (auto queue = Libraries::Kernel::FindEventQueue(static_cast<int32_t>(handle))) {
            queue->RemoveEvent(kFlipEventId, kFilterVideoOut);
        }
    }
    for (const uint64_t handle : vblank_events) {
        if (auto queue = Libraries::Kernel::FindEventQueue(static_cast<int32_t>(handle))) {
            queue->RemoveEvent(kVblankEventId, kFilterVideoOut);
        }
    }
}

int32_t VideoOutDriver::RegisterBuffers(VideoOutPort* port, int32_t start_index,
                                        const uint64_t* addresses, int32_t buffer_num,
                                        const BufferAttribute* attribute) {
    return VideoOut::RegisterBuffers(
        *port, start_index, addresses, buffer_num, *attribute,
        [this](const BufferAttributeGroup& group, uint64_t address) {
            FrameCapture::RegisterDisplayBuffer(address);
            presenter.RegisterDisplayBuffer(group, address);
        });
}

int32_t VideoOutDriver::UnregisterBuffers(VideoOutPort* port, int32_t group_index) {
    return VideoOut::UnregisterBuffers(*port, group_index);
}

int32_t VideoOutDriver::ChangeBufferAttribute(VideoOutPort* port, int32_t group_index,
                                              const BufferAttribute* attribute) {
    return VideoOut::ChangeBufferAttribute(*port, group_index, *attribute);
}

bool VideoOutDriver::SubmitFlip(VideoOutPort* port, int32_t index, int64_t flip_arg,
                                bool is_eop) {
    {
        std::scoped_lock lock{port->flip_mutex};
        if (index != -1 && port->flip_status.flip_pending_num >= 17) {
            LOG_ERROR("Lib.VideoOut", "Flip queue is full");
            return false;
        }
        if (is_eop) {
            ++port->flip_status.gc_queue_num;
        }
        ++port->flip_status.flip_pending_num;
        port->flip_status.submit_tsc = duskrend_gpu_read_tsc();
    }
    if (is_eop) {
        SubmitFlipInternal(port, index, flip_arg, true);
    } else {
        auto prepare = [this, gate = flip_gate, port, index, flip_arg] {
            std::scoped_lock lock{gate->mutex};
            if (gate->open) {
                SubmitFlipInternal(port, index, flip_arg, false);
            }
        };
        if (command_processor != nullptr) {
            command_processor->SendCommand(std::move(prepare), false);
        } else {
            SendOnDriverQueue(std::move(prepare));
        }
    }
    return true;
}

void VideoOutDriver::SubmitFlipInternal(VideoOutPort* port, int32_t index, int64_t flip_arg,
                                        bool is_eop) {
    Vulkan::Frame* frame = nullptr;
    // Copied under the lock: Close or an unregistration may clear the port's groups and slots
    // while the picture is being prepared.
    int32_t group_index = -1;
    BufferAttributeGroup group{};
    uint64_t address = 0;
    if (index >= 0 && index < kMaxDisplayBuffers) {
        std::scoped_lock lock{port->flip_mutex};
        group_index = port->buffer_slots[index].group_index;
        if (group_index >= 0) {
            group = port->groups[group_index];
            address = port->buffer_slots[index].address_left;
        }
    }
    if (index == -1) {
        frame = presenter.PrepareBlankFrame(false);
    } else if (group_index < 0) {
        // Unregistered between submission (or never checked, end-of-pipe): a blank picture
        // takes its place, so that the flip still completes and the counts stay right.
        LOG_ERROR("Lib.VideoOut", "Flip of unregistered buffer {} shown as a blank picture",
                  index);
        frame = presenter.PrepareBlankFrame(false);
        index = -1;
    } else {
        frame = presenter.PrepareFrame(group, address);
    }
    Vulkan::NoteFrameStage(Vulkan::FrameStage::FlipPrepared);
    std::scoped_lock lock{request_mutex};
    requests.push_back({frame, port, flip_arg, index, is_eop});
    requests_cv.notify_all();
}

int32_t VideoOutDriver::Flip(const Request& request) {
    ++g_flip_counter;
    Vulkan::NoteFrameStage(Vulkan::FrameStage::FlipAtVblank);
    VideoOutPort* port = request.port;
    PresentJob present = [this, frame = request.frame, hdr = port->hdr_output] {
        presenter.SetHdr(hdr);
        presenter.Present(frame, false, true);
    };
    if (presenter.PresentsInPlace()) {
        present();
        CompleteFlip(request);
    } else if (present_thread_enabled) {
        RunOnPresentThread(std::move(present), false);
        CompleteFlip(request);
    } else {
        // The game learns of the flip once its picture is presented; the vblank ticks go on
        // meanwhile, and no other flip is taken until then.
        flip_in_flight.store(true, std::memory_order_release);
        RunOnPresentThread(
            [this, present = std::move(present), request] {
                present();
                // The display is free before the game hears of the flip: the first tick after
                // the game's flip event may show its next flip.
                flip_in_flight.store(false, std::memory_order_release);
                CompleteFlip(request);
            },
            false);
    }
    return request.index;
}

void VideoOutDriver::CompleteFlip(const Request& request) {
    VideoOutPort* port = request.port;
    uint64_t shown_address = 0;
    if (request.index >= 0) {
        std::scoped_lock lock{port->flip_mutex};
        shown_address = port->buffer_slots[request.index].address_left;
    }
    FrameCapture::PollTrigger(shown_address);
    FrameStatsOnFlip();
    // Before the game can see this flip (its status or its event): a game that then writes the
    // previous buffer's label for its next flip must not have that write undone here.
    if (const int32_t previous = port->prev_index.exchange(request.index); previous != -1) {
        // Under the lock that the command processor's label wait re-checks under.
        std::scoped_lock lock{port->label_mutex};
        port->buffer_labels[previous] = 0;
        port->label_cv.notify_one();
    }
    std::vector<uint64_t> flip_events;
    {
        std::scoped_lock lock{port->flip_mutex};
        FlipStatus& status = port->flip_status;
        ++status.count;
        status.process_time = duskrend_gpu_process_time();
        status.tsc = duskrend_gpu_read_tsc();
        status.flip_arg = request.flip_arg;
        status.current_buffer = request.index;
        // A request queued before Close counted in the status that Close reset.
        if (request.eop && status.gc_queue_num > 0) {
            --status.gc_queue_num;
        }
        if (status.flip_pending_num > 0) {
            --status.flip_pending_num;
        }
        flip_events = port->flip_events;
        flips_cv.notify_all();
    }
    TriggerAll(flip_events, kFlipEventId,
               (static_cast<uint64_t>(request.flip_arg) << 16) | kFlipEventId);
    if (after_flip_events) {
        after_flip_events();
    }
}

void VideoOutDriver::RunOnPresentThread(PresentJob job, bool skip_if_busy) {
    {
        std::scoped_lock lock{present_mutex};
        if (skip_if_busy && (present_busy || !present_queue.empty())) {
            return;
        }
        present_queue.push_back(std::move(job));
    }
    present_hand_overs.fetch_add(1, std::memory_order_relaxed);
    present_cv.notify_one();
}

void VideoOutDriver::PresentLoop(std::stop_token stop) {
    NameCurrentThread("duskrend:Present");
    // The frame path: above the guest's threads where the host allows.
    ApplyThreadPriorityLevel(2);
    for (;;) {
        PresentJob job;
        {
            std::unique_lock lock{present_mutex};
            present_busy = false;
            present_cv.wait(lock, stop, [this] { return !present_queue.empty(); });
            if (present_queue.empty()) {
                return;
            }
            job = std::move(present_queue.front());
            present_queue.pop_front();
            present_busy = true;
        }
        job();
    }
}

void VideoOutDriver::DrawBlankFrame() {
    RunOnPresentThread(
        [this] {
            if (Vulkan::Frame* frame = presenter.PrepareBlankFrame(true)) {
                presenter.Present(frame, false, false);
            }
        },
        true);
}

void VideoOutDriver::DrawLastFrame() {
    RunOnPresentThread(
        [this] {
            if (Vulkan::Frame* frame = presenter.PrepareLastFrame()) {
                presenter.Present(frame, true, true);
            }
        },
        true);
}

size_t VideoOutDriver::QueuedRequests() {
    std::scoped_lock lock{request_mutex};
    return requests.size();
}

bool VideoOutDriver::WaitQueuedRequests(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock{request_mutex};
    return requests_cv.wait_for(lock, timeout, [&] { return requests.size() >= count; });
}

bool VideoOutDriver::WaitFlipCount(uint64_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock{main_port.flip_mutex};
    return flips_cv.wait_for(lock, timeout,
                             [&] { return main_port.flip_status.count >= count; });
}

void VideoOutDriver::VblankStep(bool offer_blank) {
    VideoOutPort& port = main_port;
    // A flip still waiting for its present holds the display: nothing else is shown this tick.
    // A tick that may not flip (every other one at 30 frames per second) shows nothing new
    // either: a blank picture there would come between queued flips, and on the present thread
    // it would wait for a frame that only those flips' presents, queued behind it, give back.
    if (!flip_in_flight.load(std::memory_order_acquire) &&
        (EffectiveFrameRate() > 30 || port.vblank_status.count % 2 == 0)) {
        std::optional<Request> request;
        {
            std::scoped_lock lock{request_mutex};
            if (!requests.empty()) {
                request = requests.front();
                requests.pop_front();
            }
        }
        if (request && request->frame) {
            Flip(*request);
        } else if (offer_blank && !port.is_open) {
            DrawBlankFrame();
        }
    }
    std::scoped_lock lock{port.label_mutex};
    TriggerAll(port.vblank_events, kVblankEventId,
               (port.vblank_status.count << 16) | kVblankEventId);
    ++port.vblank_status.count;
    port.vblank_status.process_time = duskrend_gpu_process_time();
    port.vblank_status.tsc = duskrend_gpu_read_tsc();
    port.vblank_cv.notify_all();
}

void VideoOutDriver::PresentThread(std::stop_token stop, const VblankSources& sources) {
    NameCurrentThread("Vexel:PresentThread");
    ApplyThreadPriorityLevel(2);
    VblankTicker ticker(sources);
    while (!stop.stop_requested()) {
        VblankStep(ticker.Wait());
        ticker.EndTick();
    }
}

} // namespace Libraries::VideoOut
