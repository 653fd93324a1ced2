#include "core/libraries/videoout/vblank_pacing.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include "common/env.h"
#include "gpu/shim/gpu_bridge.h"
#include "runtime/settings/settings_store.h"

namespace Libraries::VideoOut {

namespace {

int64_t MonotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

void SleepUntil(int64_t deadline_ns) {
    const timespec until{.tv_sec = deadline_ns / 1'000'000'000,
                         .tv_nsec = deadline_ns % 1'000'000'000};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) != 0) {
    }
}

} // namespace

int32_t NominalVblankRate(int32_t override_hz, int32_t frame_rate) {
    if (override_hz >= 1) {
        return override_hz;
    }
    return frame_rate >= 61 ? frame_rate : 60;
}

int64_t VblankIntervalFor(int32_t nominal_rate, bool override_absent, double display_hz) {
    double rate = nominal_rate;
    if (override_absent && std::fabs(display_hz - rate) < 0.5) {
        rate = display_hz;
    }
    return static_cast<int64_t>(1e9 / rate + 0.5);
}

int64_t VblankIntervalNs() {
    static const int32_t override_hz = EnvInt("DUSKREND_VBLANK_HZ", -1);
    static const bool override_absent = std::getenv("DUSKREND_VBLANK_HZ") == nullptr;
    static const double display_hz = duskrend_gpu_display_refresh_hz();
    return VblankIntervalFor(NominalVblankRate(override_hz, GetFrameRate()), override_absent,
                             display_hz);
}

PacingTimer::PacingTimer(int64_t interval_ns, Clock clock_, Sleep sleep_)
    : interval(interval_ns), clock(clock_ ? clock_ : MonotonicNs),
      sleep(sleep_ ? sleep_ : SleepUntil) {}

void PacingTimer::BeginFrame() {
    budget += interval + last_end - clock();
    budget = std::max(budget, -2 * interval);
}

void PacingTimer::WaitFrameEnd() {
    const int64_t start = clock();
    if (budget > 0) {
        sleep(start + budget);
    }
    last_end = clock();
    budget -= last_end - start;
}

} // namespace Libraries::VideoOut
