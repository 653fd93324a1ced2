#pragma once
// The engine behind the VideoOut library: the display port, the game's flips queued behind its
// GPU work and taken one per emulated vblank, and the present thread that hands the pictures to
// the presenter.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "core/libraries/videoout/vblank_pacing.h"
#include "core/libraries/videoout/video_out_port.h"

namespace AmdGpu {
class Liverpool;
}
namespace Vulkan {
struct Frame;
}

namespace Libraries::VideoOut {

// What the driver needs of the presenter: the presenter itself in the program, a recording
// stand-in in tests.
class FramePresenter {
public:
    virtual ~FramePresenter() = default;
    // Finds or makes the display buffer's image, touched and flagged as a display buffer.
    virtual void RegisterDisplayBuffer(const BufferAttributeGroup& group, uint64_t address) = 0;
    virtual Vulkan::Frame* PrepareFrame(const BufferAttributeGroup& group, uint64_t address) = 0;
    // On the present thread null when no frame is free (the blank picture is then left out).
    virtual Vulkan::Frame* PrepareBlankFrame(bool on_present_thread) = 0;
    virtual Vulkan::Frame* PrepareLastFrame() = 0;
    virtual void Present(Vulkan::Frame* frame, bool reusing, bool game_picture) = 0;
    // The game's HDR choice before each flip's present, when the swapchain can show it.
    virtual void SetHdr(bool hdr) = 0;
    // Whether the swapchain can show HDR (BT.2020 PQ) output.
    virtual bool HdrSupported() = 0;
    // The game's gamma for the pictures prepared from now on (1.0 at start).
    virtual void SetGamma(float gamma) = 0;
    // True when a present costs next to nothing and never blocks (no window): the vblank
    // thread then presents itself instead of waking the present thread for every flip.
    virtual bool PresentsInPlace() const { return false; }
    // A prepared frame whose flip is dropped: it goes back unshown.
    virtual void Discard(Vulkan::Frame*) {}
};

class VideoOutDriver {
public:
    struct Request {
        Vulkan::Frame* frame;
        VideoOutPort* port;
        int64_t flip_arg;
        int32_t index;
        bool eop;
    };
    static_assert(sizeof(Request) == 32);
    using PresentJob = std::function<void()>;

    // vblank null: no vblank thread, the caller ticks with VblankStep (tests). Ordinary flips
    // go through the command processor's queue; without one (tests) through a stand-in queue.
    VideoOutDriver(int32_t width, int32_t height, FramePresenter& presenter,
                   const VblankSources* vblank = &ProcessVblankSources(),
                   AmdGpu::Liverpool* command_processor = nullptr);
    ~VideoOutDriver();
    VideoOutDriver(const VideoOutDriver&) = delete;
    VideoOutDriver& operator=(const VideoOutDriver&) = delete;

    VideoOutPort* GetPort(int32_t handle);
    int32_t Open(const void* parameter);
    void Close(int32_t handle);

    int32_t RegisterBuffers(VideoOutPort* port, int32_t start_index, const uint64_t* addresses,
                            int32_t buffer_num, const BufferAttribute* attribute);
    int32_t UnregisterBuffers(VideoOutPort* port, int32_t group_index);
    int32_t ChangeBufferAttribute(VideoOutPort* port, int32_t group_index,
                                  const BufferAttribute* attribute);

    bool SubmitFlip(VideoOutPort* port, int32_t index, int64_t flip_arg, bool is_eop);
    void SubmitFlipInternal(VideoOutPort* port, int32_t index, int64_t flip_arg, bool is_eop);
    int32_t Flip(const Request& request);

    void RunOnPresentThread(PresentJob job, bool skip_if_busy);
    void DrawBlankFrame();
    void DrawLastFrame();

    // One emulated vblank: at most one queued flip (when the frame rate lets this vblank flip),
    // else a blank picture when offered and the port is closed; then the vblank status and
    // events. What the vblank thread does after each wait.
    void VblankStep(bool offer_blank);

    bool PresentThreadEnabled() const { return present_thread_enabled; }
    // Jobs handed to the present thread so far (each wakes it when it sleeps).
    uint64_t PresentHandOvers() const { return present_hand_overs.load(std::memory_order_relaxed); }
    size_t QueuedRequests();
    // Tests: block until at least `count` flips are queued, or until the port's flip count
    // reaches `count`; false when the timeout passed first.
    bool WaitQueuedRequests(size_t count, std::chrono::milliseconds timeout);
    bool WaitFlipCount(uint64_t count, std::chrono::milliseconds timeout);

    // Tests: runs on the flipping thread right after a flip's events were triggered, where a
    // game waiting for them may already act.
    std::function<void()> after_flip_events;

private:
    // What a flip does after handing its picture over: capture, statistics, the previous
    // buffer's label, the flip status and the game's flip events.
    void CompleteFlip(const Request& request);
    void PresentLoop(std::stop_token stop);
    void PresentThread(std::stop_token stop, const VblankSources& sources);

    // Ordinary flips wait on a queue the driver does not own: each holds this gate while it is
    // prepared, and the driver closes it when destroyed, so a flip still queued then does nothing.
    struct FlipGate {
        std::mutex mutex;
        bool open = true;
    };

    FramePresenter& presenter;
    AmdGpu::Liverpool* command_processor;
    std::shared_ptr<FlipGate> flip_gate = std::make_shared<FlipGate>();
    std::mutex present_mutex;
    std::condition_variable_any present_cv;
    std::deque<PresentJob> present_queue;
    bool present_busy = false;
    std::atomic<uint64_t> present_hand_overs{0};
    // Off (DUSKREND_PRESENT_THREAD=0): a flip is reported only after its present.
    bool present_thread_enabled = true;
    // Set while such a flip's present is still to finish.
    std::atomic<bool> flip_in_flight{false};
    std::jthread present_thread;
    std::mutex request_mutex;
    // Notified when a request is queued (under request_mutex) and when a flip is counted
    // (under the port's flip_mutex).
    std::condition_variable requests_cv;
    std::condition_variable flips_cv;
    VideoOutPort main_port;
    std::jthread vblank_thread;
    std::deque<Request> requests;
};

// Flips since the start; what the bridge's GetFlipCounter answers once the GPU start creates
// the driver.
uint64_t DriverFlipCounter();

} // namespace Libraries::VideoOut
