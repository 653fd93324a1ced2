/*
 * Works out how long one emulated vblank lasts and waits for each one. The rate comes from an
 * environment override or the frame rate setting, and is refined by the monitor's measured rate
 * when the two nearly agree. VblankTicker then alternates Wait and EndTick: Wait blocks on the
 * monitor or on a PacingTimer, and EndTick charges the tick's work against the next wait. The
 * frame rate is read again on every tick, so a changed setting takes effect while running.
 */
#include "core/libraries/videoout/vblank_pacing.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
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
    // A signal can end the sleep early with a nonzero result. The deadline is absolute, so
    // sleeping again does not lengthen the wait.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) != 0) {
    }
}

int32_t SettingsFrameRate() {
    return GetFrameRate();
}

bool SettingsVsync() {
    return GetSettingsStore().vsync.load();
}

} // namespace

int32_t NominalVblankRate(int32_t override_hz, int32_t frame_rate) {
    if (override_hz >= 1) {
        return override_hz;
    }
    // Low frame rates still get a 60 Hz display: 30 gives 60, while 120 gives 120.
    return frame_rate >= 61 ? frame_rate : 60;
}

int64_t VblankIntervalFor(int32_t nominal_rate, bool override_absent, double display_hz) {
    double rate = nominal_rate;
    // With a nominal 60 and a 59.94 Hz monitor the difference is 0.06, so the period becomes
    // 16683350 ns instead of 16666667 and the timer does not drift against the monitor. An unknown
    // rate of 0 is too far from the nominal rate to be taken.
    if (override_absent && std::fabs(display_hz - rate) < 0.5) {
        rate = display_hz;
    }
    return static_cast<int64_t>(1e9 / rate + 0.5);
}

const VblankSources& ProcessVblankSources() {
    // The override, the timer switch and the display rate are fixed at the first call. Frame rate
    // and vsync are stored as functions, so each use reads the current setting.
    static const VblankSources sources{
        .vblank_hz = ReadVblankOverride(std::getenv("DUSKREND_VBLANK_HZ")),
        .force_timer = EnvFlag("DUSKREND_VBLANK_TIMER", false),
        .display_hz = duskrend_gpu_display_refresh_hz(),
        .frame_rate = SettingsFrameRate,
        .vsync = SettingsVsync,
        .wait_display_vblank = duskrend_gpu_wait_vblank,
    };
    return sources;
}

int32_t NominalVblankRate(const VblankSources& sources) {
    return NominalVblankRate(sources.vblank_hz.hz, sources.frame_rate());
}

int64_t VblankIntervalNs(const VblankSources& sources) {
    return VblankIntervalFor(NominalVblankRate(sources), sources.vblank_hz.absent,
                             sources.display_hz);
}

int64_t VblankIntervalNs() {
    return VblankIntervalNs(ProcessVblankSources());
}

PacingTimer::PacingTimer(int64_t interval_ns, Clock clock_, Sleep sleep_)
    : interval(interval_ns), clock(clock_ ? clock_ : MonotonicNs),
      sleep(sleep_ ? sleep_ : SleepUntil) {}

void PacingTimer::BeginFrame() {
    // With a 16.67 ms interval and 4 ms of work since the last wait ended, 12.67 ms are added. A
    // budget left at -0.2 ms by an overshoot makes the next wait 12.47 ms.
    budget += interval + last_end - clock();
    budget = std::max(budget, -2 * interval);
}

void PacingTimer::WaitFrameEnd() {
    const int64_t start = clock();
    // A new timer has a zero budget, so its first wait returns at once and just records last_end,
    // which BeginFrame needs.
    if (budget > 0) {
        sleep(start + budget);
    }
    last_end = clock();
    // Subtracting the time really spent leaves the overshoot as a negative budget: 12.9 ms slept
    // for 12.67 ms leaves -0.23 ms.
    budget -= last_end - start;
}

// Members are initialized in declaration order, so interval is ready when the timer takes it.
VblankTicker::VblankTicker(const VblankSources& sources_)
    : sources(sources_), interval(VblankIntervalNs(sources_)),
      timer(interval, sources_.clock, sources_.sleep), rate(NominalVblankRate(sources_)) {
    if (sources.vblank_hz.refused) {
        std::printf("VideoOut: DUSKREND_VBLANK_HZ=%s is outside %lld to %lld Hz; ignored\n",
                    sources.vblank_hz.text.c_str(), static_cast<long long>(kMinVblankOverrideHz),
                    static_cast<long long>(kMaxVblankOverrideHz));
    }
    std::printf("VideoOut: vblank %.3f Hz\n", 1e9 / static_cast<double>(interval));
    if (!sources.vblank_hz.absent && !sources.vblank_hz.text.empty()) {
        std::printf("VideoOut: WARNING: DUSKREND_VBLANK_HZ=%s overrides frame_rate; the game "
                    "runs at another speed unless they match (measurements only)\n",
                    sources.vblank_hz.text.c_str());
    }
    std::fflush(stdout);
    // The monitor may drive the ticks only if neither the timer nor a rate is forced and its rate
    // is within half a hertz of the emulated one. Otherwise the game would run at the monitor's
    // speed.
    use_display = !sources.force_timer && sources.vblank_hz.absent &&
                  std::fabs(sources.display_hz - rate) < 0.5;
    previous_tick = Now();
}

int64_t VblankTicker::Now() const {
    return sources.clock ? sources.clock() : MonotonicNs();
}

bool VblankTicker::Wait() {
    const int32_t nominal = NominalVblankRate(sources);
    bool from_display = false;
    if (nominal != rate) {
        interval = VblankIntervalNs(sources);
        timer = PacingTimer(interval, sources.clock, sources.sleep);
        std::printf("VideoOut: vblank %.3f Hz (frame_rate %d)\n",
                    1e9 / static_cast<double>(interval), nominal);
        std::fflush(stdout);
        use_display = false;
        // Vsync is tested before the blocking call, so with vsync off no time is spent waiting for
        // the monitor. At 60 Hz a blank 3 ms after the previous tick is under the 8.33 ms limit
        // and is refused.
        rate = nominal;
    } else if (use_display && sources.vsync() && sources.wait_display_vblank()) {
        // A display blank that comes sooner than half a period is not this tick's.
        from_display = Now() - previous_tick >= interval / 2;
    }
    if (from_display) {
        display_tick = true;
    } else {
        if (display_tick) {
            // The timer sat idle while the display ticked: its budget is stale.
            timer = PacingTimer(interval, sources.clock, sources.sleep);
        }
        timer.WaitFrameEnd();
        display_tick = false;
    }
    previous_tick = Now();
    return timer.Budget() < 0 || display_tick;
}

} // namespace Libraries::VideoOut
