#include "runtime/kernel/process/process_clock.h"

#include <cerrno>

#include "platform/guest_tls.h"
#include "platform/host_clock.h"
#include "platform/sleep.h"

namespace {

using Platform::HostClock;

constexpr int32_t kLastClockId = 19;
constexpr int64_t kNanosecondsPerSecond = 1'000'000'000;

// What each console clock id reads; Refused marks the ids the console does not offer.
enum class ClockSource : uint8_t { Refused, Realtime, RealtimeCoarse, Monotonic, ProcessCpu, ThreadCpu };

constexpr ClockSource kClockSources[kLastClockId + 1] = {
    ClockSource::Realtime,       // 0 realtime
    ClockSource::Refused,        // 1 virtual
    ClockSource::ProcessCpu,     // 2 profiling
    ClockSource::Refused,        // 3
    ClockSource::Monotonic,      // 4 monotonic
    ClockSource::Monotonic,      // 5 uptime
    ClockSource::Refused,        // 6
    ClockSource::Monotonic,      // 7 uptime precise
    ClockSource::Monotonic,      // 8 uptime fast
    ClockSource::Realtime,       // 9 realtime precise
    ClockSource::Realtime,       // 10 realtime fast
    ClockSource::Monotonic,      // 11 monotonic precise
    ClockSource::Monotonic,      // 12 monotonic fast
    ClockSource::RealtimeCoarse, // 13 second
    ClockSource::ThreadCpu,      // 14 thread CPU time
    ClockSource::ProcessCpu,     // 15 process CPU time
    ClockSource::Monotonic,      // 16 to 19
    ClockSource::Monotonic,
    ClockSource::Monotonic,
    ClockSource::Monotonic,
};

constexpr HostClock host_clock_of(ClockSource source) {
    switch (source) {
    case ClockSource::Realtime:
        return HostClock::Realtime;
    case ClockSource::RealtimeCoarse:
        return HostClock::RealtimeCoarse;
    case ClockSource::ProcessCpu:
        return HostClock::ProcessCpu;
    case ClockSource::ThreadCpu:
        return HostClock::ThreadCpu;
    default:
        return HostClock::Monotonic;
    }
}

int64_t monotonic_ns() {
    int64_t seconds = 0;
    int64_t nanoseconds = 0;
    Platform::ReadHostClock(HostClock::Monotonic, &seconds, &nanoseconds);
    return seconds * kNanosecondsPerSecond + nanoseconds;
}

// The start stamp: taken while the program's statics are set up, before main.
const int64_t g_start_ns = monotonic_ns();

} // namespace

int map_clock_id(int32_t clock_id, GuestTimespec* out) {
    if (out == nullptr || clock_id < 0 || clock_id > kLastClockId) {
        return EINVAL;
    }
    const ClockSource source = kClockSources[clock_id];
    if (source == ClockSource::Refused) {
        return EINVAL;
    }
    int64_t seconds = 0;
    int64_t nanoseconds = 0;
    const int error = Platform::ReadHostClock(host_clock_of(source), &seconds, &nanoseconds);
    if (error != 0) {
        return error;
    }
    out->seconds = seconds;
    // The coarse clock answers whole seconds.
    out->nanoseconds = source == ClockSource::RealtimeCoarse ? 0 : nanoseconds;
    return 0;
}

uint64_t process_time_ns() {
    return static_cast<uint64_t>(monotonic_ns() - g_start_ns);
}

uint64_t process_time_us() {
    return process_time_ns() / 1000;
}

uint64_t read_tsc() {
    return process_time_ns();
}

void sleep_ns(uint64_t nanoseconds) {
    if (nanoseconds == 0) {
        Platform::YieldHostThread();
        return;
    }
    // The monotonic clock has nanosecond resolution, so no rounding to a timer's units.
    const uint64_t limit = static_cast<uint64_t>(INT64_MAX);
    Platform::SleepPrecise(static_cast<int64_t>(nanoseconds < limit ? nanoseconds : limit), false);
}

int process_cpu_times(int which, uint64_t* user_us, uint64_t* system_us) {
    return Platform::HostCpuTimes(which != 0, user_us, system_us) ? 0 : -1;
}

int compare_thread_cpu_time(double a, double b) {
    if (a > b) {
        return -1;
    }
    return a < b ? 1 : 0;
}
