/*
 * Turns a relative timeout into an absolute deadline, sleeps against it and converts what remains
 * back to microseconds. Because the deadline is absolute, sleeping again with the same one after
 * an early wakeup does not lengthen the total wait.
 */
#include "runtime/kernel/sync/wait_deadline.h"

#include "platform/host_sync.h"
#include "runtime/kernel/sync/host_sync_error.h"

namespace {

constexpr int64_t kNanosecondsPerSecond = 1000000000;

} // namespace

WaitDeadline wait_deadline_after(uint32_t microseconds) {
    WaitDeadline deadline{};
    Platform::MonotonicNow(&deadline.seconds, &deadline.nanoseconds);
    // Widened first, since UINT32_MAX microseconds is about 4.29e12 nanoseconds, far beyond 32
    // bits.
    const int64_t add = static_cast<int64_t>(microseconds) * 1000;
    deadline.seconds += add / kNanosecondsPerSecond;
    deadline.nanoseconds += add % kNanosecondsPerSecond;
    // One carry is enough: 1500000 us added at 0.7 s gives 1 s and 1200000000 ns, which becomes 2
    // s and 200000000 ns.
    if (deadline.nanoseconds >= kNanosecondsPerSecond) {
        deadline.seconds += 1;
        deadline.nanoseconds -= kNanosecondsPerSecond;
    }
    return deadline;
}

uint32_t microseconds_left(const WaitDeadline& deadline) {
    int64_t seconds = 0;
    int64_t nanoseconds = 0;
    Platform::MonotonicNow(&seconds, &nanoseconds);
    const int64_t left = (deadline.seconds - seconds) * kNanosecondsPerSecond +
                         (deadline.nanoseconds - nanoseconds);
    if (left <= 0) {
        return 0;
    }
    const int64_t micro = left / 1000;
    return micro > int64_t{UINT32_MAX} ? UINT32_MAX : static_cast<uint32_t>(micro);
}

bool sleep_until(Platform::HostCond* wake, Platform::HostMutex* mutex, const WaitDeadline* deadline,
                 const char* object) {
    if (deadline == nullptr) {
        check_host_sync(object, Platform::HostCondWait(wake, mutex));
        return true;
    }
    const int error = Platform::HostCondTimedWait(wake, mutex, deadline->seconds, deadline->nanoseconds);
    // True may also mean a spurious wakeup, so the caller has to test its condition again.
    if (error == 0) {
        return true;
    }
    if (Platform::ClassifyHostSyncError(error) != Platform::HostSyncError::TimedOut) {
        stop_on_host_sync_error(object, error);
    }
    return false;
}
