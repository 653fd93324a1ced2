#pragma once
// Host clocks and CPU times.
#include <cstdint>

namespace Platform {

enum class HostClock { Realtime, RealtimeCoarse, Monotonic, ProcessCpu, ThreadCpu };

// Reads one clock; 0 or the host error number.
int ReadHostClock(HostClock clock, int64_t* seconds, int64_t* nanoseconds);

// User and system CPU time in microseconds of the process (thread false) or of the calling
// thread; false when the host cannot tell.
bool HostCpuTimes(bool thread, uint64_t* user_us, uint64_t* system_us);

// The calling thread's resource use so far: CPU times in microseconds (user and system add up to
// the thread's exact CPU time; neither goes back), the times it was taken off the processor
// (preempted) or gave it up (waited), and its page faults.
struct HostThreadUsage {
    uint64_t user_us = 0;
    uint64_t system_us = 0;
    uint64_t preempted = 0;
    uint64_t waits = 0;
    uint64_t page_faults = 0;
};
// False when the host cannot tell.
bool ReadHostThreadUsage(HostThreadUsage* usage);

} // namespace Platform
