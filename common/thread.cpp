/*
 * Passes thread naming, priority and sleep requests to the platform layer, adding a fallback name,
 * a table from level numbers to priorities and the time left after a sleep.
 */
#include "common/thread.h"

#include <chrono>

#include "platform/sleep.h"
#include "platform/thread.h"

void NameCurrentThread(std::string_view name) {
    Platform::SetCurrentThreadName(name);
}

void NameThread(std::thread::native_handle_type thread, std::string_view name) {
    Platform::SetThreadName(thread, name);
}

std::string CurrentThreadName() {
    return Platform::CurrentThreadFullName().value_or("<unknown name>");
}

bool ApplyThreadPriorityLevel(uint32_t level) {
    static constexpr Platform::ThreadPriority kLevels[] = {
        Platform::ThreadPriority::BelowNormal, Platform::ThreadPriority::Normal,
        Platform::ThreadPriority::AboveNormal, Platform::ThreadPriority::Highest,
        Platform::ThreadPriority::TimeCritical,
    };
    // The bounds test keeps a level of 5 or more from indexing past the table.
    const Platform::ThreadPriority priority =
        level < std::size(kLevels) ? kLevels[level] : Platform::ThreadPriority::Normal;
    return Platform::SetCurrentThreadPriority(priority);
}

bool PreciseSleep(int64_t nanoseconds, int64_t* remaining, bool alertable) {
    const auto start = std::chrono::steady_clock::now();
    const bool fired = Platform::SleepPrecise(nanoseconds, alertable);
    if (remaining) {
        // Measured on the clock, not derived from the sleep's result: 10 ms asked and 4 ms passed
        // leaves 6000000, and an overshoot gives 0 instead of a negative value.
        const int64_t passed = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now() - start)
                                   .count();
        *remaining = passed >= nanoseconds ? 0 : nanoseconds - passed;
    }
    return fired;
}
