#pragma once
#include <cstdint>

namespace Platform {

// Sleeps on the monotonic clock until `nanoseconds` have passed. A signal
// delivered to the thread ends an alertable sleep early; a non-alertable one
// resumes until the deadline. True when the deadline was reached.
bool SleepPrecise(int64_t nanoseconds, bool alertable);

} // namespace Platform
