// The runtime services the audio ports call, for their ThreadSanitizer build: the real ones sit
// in the runtime library among code that maps guest memory at fixed addresses, which cannot run
// under the sanitizer.
#include <chrono>
#include <thread>

#include "gpu/shim/gpu_bridge.h"
#include "runtime/kernel/process/process_clock.h"

uint64_t process_time_ns() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

void sleep_ns(uint64_t nanoseconds) {
    std::this_thread::sleep_for(std::chrono::nanoseconds(nanoseconds));
}

int duskrend_gpu_audio_channels() {
    return 0;
}
