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

} // namespace Platform
