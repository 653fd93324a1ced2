#include "platform/host_clock.h"

#include <cerrno>
#include <ctime>

#include <sys/resource.h>

namespace Platform {

namespace {

constexpr clockid_t kClockIds[] = {CLOCK_REALTIME, CLOCK_REALTIME_COARSE, CLOCK_MONOTONIC,
                                   CLOCK_PROCESS_CPUTIME_ID, CLOCK_THREAD_CPUTIME_ID};

uint64_t microseconds(const timeval& value) {
    return static_cast<uint64_t>(value.tv_sec) * 1'000'000 + static_cast<uint64_t>(value.tv_usec);
}

} // namespace

int ReadHostClock(HostClock clock, int64_t* seconds, int64_t* nanoseconds) {
    timespec now;
    if (clock_gettime(kClockIds[static_cast<int>(clock)], &now) != 0) {
        return errno;
    }
    *seconds = now.tv_sec;
    *nanoseconds = now.tv_nsec;
    return 0;
}

bool HostCpuTimes(bool thread, uint64_t* user_us, uint64_t* system_us) {
    rusage usage;
    if (getrusage(thread ? RUSAGE_THREAD : RUSAGE_SELF, &usage) != 0) {
        return false;
    }
    *user_us = microseconds(usage.ru_utime);
    *system_us = microseconds(usage.ru_stime);
    return true;
}

bool ReadHostThreadUsage(HostThreadUsage* out) {
    rusage usage;
    if (getrusage(RUSAGE_THREAD, &usage) != 0) {
        return false;
    }
    out->user_us = microseconds(usage.ru_utime);
    out->system_us = microseconds(usage.ru_stime);
    out->preempted = static_cast<uint64_t>(usage.ru_nivcsw);
    out->waits = static_cast<uint64_t>(usage.ru_nvcsw);
    out->page_faults =
        static_cast<uint64_t>(usage.ru_minflt) + static_cast<uint64_t>(usage.ru_majflt);
    return true;
}

} // namespace Platform
