/*
 * Turns a duration into an absolute monotonic deadline and waits for it, resuming after signals
 * unless the sleep is alertable.
 */
#include "platform/sleep.h"

#include <cerrno>
#include <ctime>

namespace Platform {

bool SleepPrecise(int64_t nanoseconds, bool alertable) {
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    // Zero or less leaves the deadline at now, so the wait succeeds at once.
    if (nanoseconds > 0) {
        deadline.tv_sec += static_cast<time_t>(nanoseconds / 1'000'000'000);
        deadline.tv_nsec += static_cast<long>(nanoseconds % 1'000'000'000);
        // 900'000'000 + 200'000'000 becomes 100'000'000 and one more second; both parts are below
        // a second, so one carry is enough.
        if (deadline.tv_nsec >= 1'000'000'000) {
            deadline.tv_nsec -= 1'000'000'000;
            deadline.tv_sec += 1;
        }
    }
    // An absolute deadline keeps a resumed sleep from drifting.
    for (;;) {
        const int result = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr);
        if (result == 0) {
            return true;
        }
        if (result != EINTR || alertable) {
            return false;
        }
    }
}

} // namespace Platform
