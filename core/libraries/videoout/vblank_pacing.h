#pragma once
// The emulated display's refresh: its rate, its period, and the drift-compensating timer that
// the vblank thread waits on.
#include <cstdint>

namespace Libraries::VideoOut {

// The rate the game's display refreshes at: an override of at least 1, else the frame rate
// when it is 61 or more, else 60.
int32_t NominalVblankRate(int32_t override_hz, int32_t frame_rate);

// The period in nanoseconds for a nominal rate; a display within half a hertz of it gives its
// own rate unless the override variable is present (even empty). display_hz 0: unknown.
int64_t VblankIntervalFor(int32_t nominal_rate, bool override_absent, double display_hz);

// The same for this process: DUSKREND_VBLANK_HZ, the frame-rate setting and the display's
// refresh rate (the environment and the display read once).
int64_t VblankIntervalNs();

// Waits out what is left of each period and carries lateness into the next, so that the mean
// rate holds when single waits overshoot. Lateness is capped at two periods: after a long
// stall (suspend, a debugger) the missed vblanks are skipped, not fired back to back.
class PacingTimer {
public:
    using Clock = int64_t (*)();                 // monotonic nanoseconds
    using Sleep = void (*)(int64_t deadline_ns);  // until the monotonic deadline

    explicit PacingTimer(int64_t interval_ns, Clock clock = nullptr, Sleep sleep = nullptr);

    // At the end of a period's work: the next period's wait is the interval less the time
    // spent since the last wait ended.
    void BeginFrame();
    // Sleeps for the budget when positive; returns at once when the loop is late.
    void WaitFrameEnd();

    int64_t Budget() const { return budget; }
    int64_t Interval() const { return interval; }

private:
    int64_t interval;
    int64_t budget = 0;
    int64_t last_end = 0;
    Clock clock;
    Sleep sleep;
};

} // namespace Libraries::VideoOut
