#pragma once
// Deadlines of the kernel waits that take a timeout in microseconds and write the time left
// back. They run on the realtime clock, as the host condition variables do.
#include <cstdint>

#include "platform/host_sync.h"

struct WaitDeadline {
    int64_t seconds;
    int64_t nanoseconds;
};

// Now plus the timeout. A clock that cannot be read ends the process (exit code 1).
WaitDeadline wait_deadline_after(uint32_t microseconds);
// Whole microseconds until the deadline; 0 once it has passed.
uint32_t microseconds_left(const WaitDeadline& deadline);
// One sleep on the condition, the mutex released meanwhile, with no deadline when it is null.
// False once the deadline has passed; any other host error stops the process, naming the object.
bool sleep_until(Platform::HostCond* wake, Platform::HostMutex* mutex, const WaitDeadline* deadline,
                 const char* object);
