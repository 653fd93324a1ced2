// Clocks, time of day, time zone and sleeps.

#include "platform/guest_tls.h"
#include "platform/host_clock.h"
#include "runtime/kernel/process/host_errno.h"
#include "runtime/kernel/process/process_natives.h"
#include "runtime/kernel/process/time_zone.h"
#include "runtime/kernel/threads/guest_thread.h"
#include "runtime/kernel/threads/kernel_error.h"

namespace {

// Answers the guest's calls for clocks, time of day, zone conversion and sleeping through host
// helpers, keeping no state of its own. Errors leave in one of two ways: a kernel code as the
// return value, or -1 with the console's errno set by fail_with_errno. Wall-clock readings share
// wall_clock_timeval, zone answers rest on the offset and daylight helpers of time_zone, and the
// timed sleeps meet in sleep_counting_zero.
constexpr uint64_t kNanosecondsPerSecond = 1'000'000'000;
constexpr int kZeroLengthSleep = 1;

int32_t fail_with_errno(int32_t console_errno) {
    *errno_location() = console_errno;
    return -1;
}

GuestTimeval wall_clock_timeval() {
    int64_t seconds = 0;
    int64_t nanoseconds = 0;
    Platform::ReadHostClock(Platform::HostClock::Realtime, &seconds, &nanoseconds);
    return {seconds, nanoseconds / 1000};
}

// The record counts minutes west of UTC, hence the minus: an offset of 19800 seconds (UTC+5:30)
// gives -330. The second field stays 0 even during daylight saving, which is already part of the
// offset.
GuestTimezone timezone_at(int64_t seconds) {
    // Integer division truncates toward zero, as the record wants.
    return {-(utc_offset_seconds(seconds) / 60), 0};
}

// dst_seconds is also filled in while daylight saving is not in effect, so it applies only when
// the flag is set.
int32_t applied_dst(const LocalZoneInfo& info) {
    return info.dst_in_effect ? info.dst_seconds : 0;
}

// A zero-length sleep is counted as a yield of its own kind, 1 against the 0 of guest_sched_yield,
// and still goes on to sleep_ns.
void sleep_counting_zero(uint64_t nanoseconds) {
    if (nanoseconds == 0) {
        count_yield(kZeroLengthSleep);
    }
    sleep_ns(nanoseconds);
}

} // namespace

namespace libkernel {

int32_t sceKernelClockGettime(int32_t clock_id, GuestTimespec* out) {
    const int error = map_clock_id(clock_id, out);
    return error == 0 ? 0 : kernel_error(map_host_errno(error));
}

int32_t guest_clock_gettime(int32_t clock_id, GuestTimespec* out) {
    const int error = map_clock_id(clock_id, out);
    return error == 0 ? 0 : fail_with_errno(map_host_errno(error));
}

uint64_t sceKernelGetProcessTime() {
    return process_time_us();
}

uint64_t sceKernelReadTsc() {
    return read_tsc();
}

uint64_t sceKernelGetTscFrequency() {
    return tsc_frequency();
}

int32_t guest_gettimeofday(GuestTimeval* time, GuestTimezone* zone) {
    const GuestTimeval now = wall_clock_timeval();
    if (zone != nullptr) {
        *zone = timezone_at(now.seconds);
    }
    if (time != nullptr) {
        *time = now;
    }
    return 0;
}

int32_t sceKernelGettimeofday(GuestTimeval* time) {
    if (time == nullptr) {
        return kKernelEINVAL;
    }
    *time = wall_clock_timeval();
    return 0;
}

int32_t sceKernelGettimezone(GuestTimezone* zone) {
    if (zone == nullptr) {
        return kKernelEINVAL;
    }
    *zone = timezone_at(wall_clock_timeval().seconds);
    return 0;
}

int32_t sceKernelConvertUtcToLocaltime(int64_t time, int64_t* local, GuestZoneRecord* zone,
                                       int64_t* dst_seconds) {
    if (local == nullptr) {
        return kKernelEINVAL;
    }
    const LocalZoneInfo info = local_zone_info(time);
    // The record splits the offset: 7200 with 3600 of daylight saving is stored as 3600 standard
    // plus 3600 daylight.
    const int32_t dst = applied_dst(info);
    *local = time + info.offset;
    if (zone != nullptr) {
        *zone = {time, info.offset - dst, dst};
    }
    if (dst_seconds != nullptr) {
        *dst_seconds = dst;
    }
    return 0;
}

int32_t sceKernelConvertLocaltimeToUtc(int64_t local, int64_t unused, int64_t* utc,
                                       GuestZoneRecord* zone, int32_t* dst_seconds) {
    if (zone == nullptr) {
        return kKernelEINVAL;
    }
    // The offset depends on the instant being looked for: settle it in up to three rounds
    // (local times inside a daylight-saving change have no stable answer).
    const int32_t first = utc_offset_seconds(local);
    int64_t result = local - first;
    const int32_t second = utc_offset_seconds(result);
    // Say the offset falls from 7200 to 3600 at instant 0 and local is 1800: the first guess,
    // 3600, gives -1800, where the offset is 7200, so the result becomes -5400, whose offset is
    // 7200 again and settles it.
    if (second != first) {
        result = local - second;
        const int32_t third = utc_offset_seconds(result);
        if (third != second) {
            result = local - third;
        }
    }
    const LocalZoneInfo info = local_zone_info(result);
    const int32_t dst = applied_dst(info);
    if (utc != nullptr) {
        *utc = result;
    }
    *zone = {result, info.offset - dst, dst};
    if (dst_seconds != nullptr) {
        *dst_seconds = info.dst_seconds;
    }
    return 0;
}

int64_t guest_time(int64_t* out) {
    const int64_t seconds = wall_clock_timeval().seconds;
    if (out != nullptr) {
        *out = seconds;
    }
    return seconds;
}

int32_t sceKernelUsleep(uint32_t microseconds) {
    sleep_counting_zero(uint64_t{microseconds} * 1000);
    return 0;
}

int32_t sceKernelSleep(uint32_t seconds) {
    sleep_counting_zero(uint64_t{seconds} * kNanosecondsPerSecond);
    return 0;
}

int32_t guest_nanosleep(const GuestTimespec* request, GuestTimespec* remainder) {
    // The cast turns negative nanoseconds into huge values, so one comparison rejects both ends of
    // the range.
    if (request == nullptr || static_cast<uint64_t>(request->nanoseconds) >= kNanosecondsPerSecond ||
        request->seconds < 0) {
        return fail_with_errno(kConsoleEINVAL);
    }
    const uint64_t seconds = static_cast<uint64_t>(request->seconds);
    // Leaves room for a full second, so seconds up to 18,446,744,072 plus any valid nanoseconds
    // fit in 64 bits; longer requests become UINT64_MAX instead of wrapping to a short sleep.
    const uint64_t limit = (UINT64_MAX - kNanosecondsPerSecond) / kNanosecondsPerSecond;
    const uint64_t total = seconds > limit ? UINT64_MAX
                                           : seconds * kNanosecondsPerSecond +
                                                 static_cast<uint64_t>(request->nanoseconds);
    sleep_counting_zero(total);
    if (remainder != nullptr) {
        *remainder = {0, 0};
    }
    return 0;
}

int32_t guest_sched_yield() {
    count_yield(0);
    Platform::YieldHostThread();
    return 0;
}

} // namespace libkernel
