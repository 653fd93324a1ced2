/*
 * Times waits and prints those that reach a threshold in milliseconds. The begin call returns a
 * start time, or 0 when reporting is off, and the report call takes that value back and does
 * nothing for 0.
 */
#include "runtime/kernel/threads/slow_wait.h"

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "common/env.h"
#include "platform/host_sync.h"
#include "runtime/kernel/threads/guest_thread.h"

namespace {

constexpr uint64_t kMaxSlowWaitLines = 4000;

// INT64_MIN means no override; the setter takes 32-bit values, so it can never store that by
// accident.
std::atomic<int64_t> g_threshold_override{INT64_MIN};
std::atomic<uint64_t> g_lines{0};

int64_t threshold_ms() {
    const int64_t forced = g_threshold_override.load(std::memory_order_relaxed);
    if (forced != INT64_MIN) {
        return forced;
    }
    // Read once, on the first call that finds no override; later changes to the environment have
    // no effect.
    static const int64_t from_env = EnvInt("DUSKREND_SLOW_WAITS", 0);
    return from_env;
}

} // namespace

uint64_t slow_wait_begin() {
    if (threshold_ms() <= 0) {
        return 0;
    }
    return Platform::MonotonicNanoseconds();
}

void slow_wait_report(const char* label, uint64_t start, const char* object_label, int64_t value) {
    if (start == 0) {
        return;
    }
    // Printing may change errno, which the code around the wait may still need.
    const int saved_errno = errno;
    const int64_t threshold = threshold_ms();
    const uint64_t elapsed = Platform::MonotonicNanoseconds() - start;
    // The line counter comes last so that only waits long enough use up the limit; a threshold of
    // 5 means 5000000 ns.
    if (threshold > 0 && elapsed >= static_cast<uint64_t>(threshold) * 1000000ull &&
        g_lines.fetch_add(1, std::memory_order_relaxed) < kMaxSlowWaitLines) {
        const GuestThread* record = current_guest_thread_if_any();
        std::fprintf(stderr, "Slow wait: %s %.1f ms, thread '%s' %s %lld\n", label,
                     static_cast<double>(elapsed) / 1e6, record != nullptr ? record->name : "host",
                     object_label != nullptr ? object_label : "", static_cast<long long>(value));
    }
    errno = saved_errno;
}

void slow_wait_set_threshold_for_test(int32_t milliseconds) {
    g_threshold_override.store(milliseconds, std::memory_order_relaxed);
}

void slow_wait_reset_lines_for_test() {
    g_lines.store(0, std::memory_order_relaxed);
}
