#include "runtime/services/audio_out/audio_clock.h"

#include <atomic>

#include "runtime/kernel/process/process_clock.h"

namespace {

const AudioClock kProcessClock{process_time_ns, sleep_ns};
std::atomic<const AudioClock*> g_clock{&kProcessClock};

} // namespace

const AudioClock& audio_clock() {
    return *g_clock.load(std::memory_order_acquire);
}

void set_audio_clock(const AudioClock* clock) {
    g_clock.store(clock != nullptr ? clock : &kProcessClock, std::memory_order_release);
}

void audio_sleep_until(uint64_t wake) {
    const AudioClock& clock = audio_clock();
    for (uint64_t now = clock.now_ns(); now < wake; now = clock.now_ns()) {
        clock.sleep_ns(wake - now);
    }
}
