#include "platform/host_clock.h"

#include <algorithm>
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
    timespec cpu;
    if (getrusage(RUSAGE_THREAD, &usage) != 0 || clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu) != 0) {
        return false;
    }
    // getrusage's thread times only move when the scheduler updates them (a tick or a switch), so
    // a busy thread reads up to a tick behind. The thread clock is exact, so the two add up to it;
    // getrusage only splits it, and neither share goes back between reads on this thread.
    thread_local uint64_t last_user_us = 0;
    const uint64_t total_us = (static_cast<uint64_t>(cpu.tv_sec) * 1'000'000'000 +
                               static_cast<uint64_t>(cpu.tv_nsec)) /
                              1000;
    const uint64_t rusage_system_us = std::min(microseconds(usage.ru_stime), total_us);
    last_user_us = std::max(last_user_us, total_us - rusage_system_us);
    out->user_us = last_user_us;
    out->system_us = total_us - last_user_us;
    out->preempted = static_cast<uint64_t>(usage.ru_nivcsw);
    out->waits = static_cast<uint64_t>(usage.ru_nvcsw);
    out->page_faults =
        static_cast<uint64_t>(usage.ru_minflt) + static_cast<uint64_t>(usage.ru_majflt);
    return true;
}

} // namespace Platform
