#pragma once
// Deadlines of the kernel waits that take a timeout in microseconds and write the time left
// back. They run on the realtime clock, as the host condition variables do.
#include <cstdint>

struct WaitDeadline {
    int64_t seconds;
    int64_t nanoseconds;
};

// Now plus the timeout. A clock that cannot be read ends the process (exit code 1).
WaitDeadline wait_deadline_after(uint32_t microseconds);
// Whole microseconds until the deadline; 0 once it has passed.
uint32_t microseconds_left(const WaitDeadline& deadline);
