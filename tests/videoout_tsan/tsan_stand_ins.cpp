// What the driver asks of the GPU bridge, the runtime's clocks, the command processor, the frame
// capture and the frame statistics, without them: no display to wait on, plain monotonic clocks,
// no command processor (these tests attach none; reaching it stops the program), and no capture
// or statistics (they have tests of their own; here they only count their calls).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "core/libraries/videoout/frame_stats.h"
#include "gpu/shim/capture/frame_capture.h"
#include "gpu/shim/gpu_bridge.h"
#include "runtime/gpu_services/gpu_services.h"
#include "video_core/amdgpu/liverpool.h"

double duskrend_gpu_display_refresh_hz() {
    return 0.0;
}

bool duskrend_gpu_wait_vblank() {
    return false;
}

uint64_t duskrend_gpu_read_tsc() {
    return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

uint64_t duskrend_gpu_process_time() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

namespace AmdGpu {

namespace {
[[noreturn]] void NoCommandProcessor() {
    std::fputs("videoout_tsan_tests: no command processor in this program\n", stderr);
    std::abort();
}
} // namespace

void Liverpool::EnqueueCommand(Common::UniqueFunction<void>) {
    NoCommandProcessor();
}

bool Liverpool::RegisterVideoOutLabels(VideoOutLabels*) {
    NoCommandProcessor();
}

} // namespace AmdGpu

namespace {
std::atomic<uint64_t> g_capture_and_stats_calls{0};
} // namespace

void FrameCapture::RegisterDisplayBuffer(uint64_t) {
    g_capture_and_stats_calls.fetch_add(1, std::memory_order_relaxed);
}

void FrameCapture::PollTrigger(uint64_t) {
    g_capture_and_stats_calls.fetch_add(1, std::memory_order_relaxed);
}

void Libraries::VideoOut::FrameStatsOnFlip() {
    g_capture_and_stats_calls.fetch_add(1, std::memory_order_relaxed);
}
