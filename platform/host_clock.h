#pragma once
// Host clocks, CPU times and the system's cryptographic random source.
#include <cstddef>
#include <cstdint>

namespace Platform {

enum class HostClock { Realtime, RealtimeCoarse, Monotonic, ProcessCpu, ThreadCpu };

// Reads one clock; 0 or the host error number.
int ReadHostClock(HostClock clock, int64_t* seconds, int64_t* nanoseconds);

// User and system CPU time in microseconds of the process (thread false) or of the calling
// thread; false when the host cannot tell.
bool HostCpuTimes(bool thread, uint64_t* user_us, uint64_t* system_us);

// Fills the buffer from the system's preferred cryptographic generator; false on failure.
bool FillRandomBytes(void* buffer, size_t size);

} // namespace Platform
