#pragma once
// The emulated display's refresh: its rate, its period, the drift-compensating timer and the
// ticker that the vblank thread waits on.
#include <cstdint>
#include <string>

#include "common/vblank_override.h"

namespace Libraries::VideoOut {

// The rate the game's display refreshes at: an override of at least 1, else the frame rate
// when it is 61 or more, else 60.
int32_t NominalVblankRate(int32_t override_hz, int32_t frame_rate);

// The period in nanoseconds for a nominal rate; a display within half a hertz of it gives its
// own rate unless the override variable is present (even empty). display_hz 0: unknown.
int64_t VblankIntervalFor(int32_t nominal_rate, bool override_absent, double display_hz);

using ::kMaxVblankOverrideHz;
using ::kMinVblankOverrideHz;
using ::ReadVblankOverride;
using ::VblankOverride;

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

// What the vblank thread reads of its surroundings: the process's environment, settings and
// display in the program (ProcessVblankSources), injected in tests.
struct VblankSources {
    VblankOverride vblank_hz;
    bool force_timer = false;  // DUSKREND_VBLANK_TIMER begins with "1", "t" or "y"
    double display_hz = 0.0;   // the display's refresh rate, read once; 0 unknown
    int32_t (*frame_rate)() = nullptr;
    bool (*vsync)() = nullptr;
    // Blocks until the monitor's next vertical blank; false at once when it cannot.
    bool (*wait_display_vblank)() = nullptr;
    PacingTimer::Clock clock = nullptr;  // null: the monotonic clock
    PacingTimer::Sleep sleep = nullptr;  // null: clock_nanosleep on it
};

// The environment and the display are read once per process.
const VblankSources& ProcessVblankSources();

// The nominal rate and the period for these sources now.
int32_t NominalVblankRate(const VblankSources& sources);
int64_t VblankIntervalNs(const VblankSources& sources);
// The same for this process.
int64_t VblankIntervalNs();

// The emulated display's tick: the monitor's vertical blank when it runs at the emulated rate
// with vsync on, else the pacing timer. A change of the nominal rate restarts the timer and
// ends display waits for good.
class VblankTicker {
public:
    // Prints the rate line (and the override's warning).
    explicit VblankTicker(const VblankSources& sources);

    // Returns at the next vblank; true when this tick may offer a blank picture (the loop is
    // late, or the tick came from the display).
    bool Wait();
    // After the tick's work: the next period's budget.
    void EndTick() { timer.BeginFrame(); }

    int32_t Rate() const { return rate; }
    int64_t Interval() const { return interval; }
    bool UsesDisplay() const { return use_display; }
    bool DisplayTick() const { return display_tick; }

private:
    int64_t Now() const;

    const VblankSources& sources;
    int64_t interval;
    PacingTimer timer;
    int32_t rate;
    bool use_display = false;
    bool display_tick = false;
    int64_t previous_tick = 0;
};

} // namespace Libraries::VideoOut
