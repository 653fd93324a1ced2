// The pad's counters: reads, vibration calls and, per timing class, the calls of 2 ms or more.
// Several game threads and the host thread update them without a lock, so every counter is a
// relaxed atomic.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "runtime/crt/process_natives.h"
#include "runtime/services/pad/pad_hooks.h"
#include "runtime/services/pad/pad_internal.h"
#include "runtime/services/pad/pad_testing.h"

namespace {

constexpr uint64_t kSlowPadCallUs = 2000;
constexpr uint64_t kSlowPadLinesPrinted = 20;
// Indexed by PadTiming, so the order must follow the enum. The assertion below compares the number
// of names, not their order.
constexpr const char* kPadTimingNames[] = {"read", "vibration", "info", "host sample"};
constexpr size_t kPadTimingCount = static_cast<size_t>(PadTiming::Count);
static_assert(std::size(kPadTimingNames) == kPadTimingCount);

// Calls shorter than 2 ms leave both values untouched, so longest_us stays 0 until a slow one
// comes.
struct PadTimingCounters {
    std::atomic<uint64_t> slow{0};
    std::atomic<uint64_t> longest_us{0};
};

std::atomic<uint64_t> g_reads{0};
std::atomic<uint64_t> g_vibrations{0};
PadTimingCounters g_timings[kPadTimingCount];
std::atomic<bool> g_time_base_set{false};
std::atomic<uint64_t> g_time_base_us{0};
std::atomic<uint64_t> g_slow_lines{0};

double pad_ms(uint64_t us) {
    return static_cast<double>(us) / 1000.0;
}

} // namespace

// May run on several threads at once. The first call since the start or a test reset supplies the
// time base, and the slow-call lines give their times relative to it.
void note_pad_timing(PadTiming timing, uint64_t start_us) {
    bool expected = false;
    if (g_time_base_set.compare_exchange_strong(expected, true, std::memory_order_relaxed)) {
        g_time_base_us.store(start_us, std::memory_order_relaxed);
    }
    const uint64_t now = pad_hooks().now_us();
    // A clock value at or before the start counts as 0 instead of wrapping to a huge duration.
    const uint64_t duration = now > start_us ? now - start_us : 0;
    if (duration < kSlowPadCallUs) {
        return;
    }
    PadTimingCounters& counters = g_timings[static_cast<size_t>(timing)];
    counters.slow.fetch_add(1, std::memory_order_relaxed);
    uint64_t longest = counters.longest_us.load(std::memory_order_relaxed);
    // Raises the maximum without a lock. A failed exchange loads the current value into `longest`,
    // so the loop ends once this duration is stored or another thread has stored one at least as
    // long.
    while (duration > longest &&
           !counters.longest_us.compare_exchange_weak(longest, duration,
                                                      std::memory_order_relaxed)) {
    }
    // The line number is taken just in verbose mode, and the limit of 20 is shared by the timing
    // classes. Numbers 0 to 19 print; later slow calls still count in the statistics.
    if (verbose_enabled() &&
        g_slow_lines.fetch_add(1, std::memory_order_relaxed) < kSlowPadLinesPrinted) {
        const uint64_t base = g_time_base_us.load(std::memory_order_relaxed);
        // A call on another thread may have begun before the base was taken; it is shown at 0 s.
        std::printf("Runtime: slow pad %s %.1f ms at %.3f s\n",
                    kPadTimingNames[static_cast<size_t>(timing)], pad_ms(duration),
                    static_cast<double>(start_us > base ? start_us - base : 0) / 1e6);
    }
}

void count_pad_read() {
    g_reads.fetch_add(1, std::memory_order_relaxed);
}

void count_pad_vibration() {
    g_vibrations.fetch_add(1, std::memory_order_relaxed);
}

// Loads the counters one by one, so calls that finish meanwhile may show in some figures and not
// in others.
void print_pad_statistics() {
    char name[64];
    {
        PadShared& shared = pad_shared();
        // The name is a plain array that needs the state lock. Copying it keeps the lock from
        // being held during the printing.
        std::lock_guard lock(shared.state_mutex);
        static_assert(sizeof(name) == sizeof(shared.name));
        std::memcpy(name, shared.name, sizeof(name));
    }
    auto slow = [](PadTiming timing) {
        return static_cast<size_t>(
            g_timings[static_cast<size_t>(timing)].slow.load(std::memory_order_relaxed));
    };
    auto longest = [](PadTiming timing) {
        return pad_ms(
            g_timings[static_cast<size_t>(timing)].longest_us.load(std::memory_order_relaxed));
    };
    std::printf("Runtime: pad reads=%zu, vibrations=%zu, gamepad=%s; over 2 ms: reads %zu (max "
                "%.1f ms), vibrations %zu (max %.1f ms), info %zu (max %.1f ms), host samples "
                "%zu (max %.1f ms)\n",
                static_cast<size_t>(g_reads.load(std::memory_order_relaxed)),
                static_cast<size_t>(g_vibrations.load(std::memory_order_relaxed)), name,
                slow(PadTiming::Read), longest(PadTiming::Read), slow(PadTiming::Vibration),
                longest(PadTiming::Vibration), slow(PadTiming::Info), longest(PadTiming::Info),
                slow(PadTiming::HostSample), longest(PadTiming::HostSample));
}

void pad_timing_for_test(uint32_t timing, uint64_t* slow, uint64_t* longest_us) {
    // The remainder keeps the index inside the array: 3 is the host samples and 4 comes round to
    // the reads.
    const PadTimingCounters& counters = g_timings[timing % kPadTimingCount];
    *slow = counters.slow.load();
    *longest_us = counters.longest_us.load();
}

void pad_statistics_reset_for_test() {
    g_reads.store(0);
    g_vibrations.store(0);
    for (PadTimingCounters& counters : g_timings) {
        counters.slow.store(0);
        counters.longest_us.store(0);
    }
    // Clearing the flag is enough: the next timed call overwrites the old base.
    g_time_base_set.store(false);
    g_slow_lines.store(0);
}
