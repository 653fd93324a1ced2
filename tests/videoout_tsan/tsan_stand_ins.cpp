// What the driver asks of the GPU bridge, the runtime's clocks and the command processor,
// without them: no display to wait on, plain monotonic clocks, and no command processor (these
// tests attach none; reaching it stops the program).
#include <chrono>
#include <cstdio>
#include <cstdlib>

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
