// Thread counters and the CPU-time report.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>

#include "platform/guest_tls.h"
#include "platform/host_sync.h"
#include "runtime/kernel/process/process_clock.h"
#include "runtime/kernel/threads/guest_thread.h"
#include "runtime/kernel/threads/thread_registry.h"

namespace {

// Caps the snapshot; the totals cover every sampled thread, while kListedThreads limits only the
// printed rows.
constexpr size_t kMaxReportedThreads = 1024;
constexpr size_t kListedThreads = 15;

std::atomic<uint64_t> g_session_start_ns{0};

// The session clock starts with the process.
[[maybe_unused]] const bool g_session_clock_started = [] {
    // g_session_start_ns has a constant initialiser, so it is ready before this runs and is not
    // reset afterwards.
    start_cpu_session_clock();
    return true;
}();

} // namespace

// A further call restarts the session, and the percentages are then based on the time since that
// call.
void start_cpu_session_clock() {
    g_session_start_ns.store(Platform::MonotonicNanoseconds(), std::memory_order_relaxed);
}

void print_thread_statistics() {
    ThreadRegistry& registry = thread_registry();
    {
        // The lock covers the three plain counters only. It is released before the slower
        // snapshot, and the yield counters are atomics that need no lock.
        std::lock_guard lock(registry.mutex);
        std::printf("Runtime: guest threads created=%zu, exited=%zu, joined=%zu\n",
                    static_cast<size_t>(registry.created), static_cast<size_t>(registry.exited),
                    static_cast<size_t>(registry.joined));
    }

    std::vector<Platform::ThreadCpuSample> threads =
        Platform::SnapshotProcessThreads(kMaxReportedThreads);
    const double run_seconds =
        static_cast<double>(Platform::MonotonicNanoseconds() -
                            g_session_start_ns.load(std::memory_order_relaxed)) /
        1e9;
    double sum_ms = 0.0;
    for (const auto& thread : threads) {
        sum_ms += thread.cpu_ms;
    }
    // Threads that compare equal keep their snapshot order.
    std::stable_sort(threads.begin(), threads.end(), [](const auto& a, const auto& b) {
        return compare_thread_cpu_time(a.cpu_ms, b.cpu_ms) < 0;
    });
    const long hardware = Platform::ProcessHardwareThreads();
    // Milliseconds divided by 10 and by seconds give a percentage: 4000 ms over 2 s is 200% of one
    // thread, or 25% of 8 hardware threads. A zero run time or thread count yields 0 instead of a
    // division by zero.
    const double share =
        run_seconds > 0.0 && hardware > 0 ? sum_ms / 10.0 / run_seconds / static_cast<double>(hardware) : 0.0;
    std::printf("Runtime: CPU time by thread: session %.0f s, %zu live threads, %.0f s CPU "
                "(%.0f%% of %ld hardware threads)\n",
                run_seconds, threads.size(), sum_ms / 1000.0, share, hardware);
    for (size_t i = 0; i < threads.size() && i < kListedThreads; ++i) {
        // `name` may point into this buffer, so it has to stay in scope until the row is printed.
        char fallback[32];
        const char* name = threads[i].name.c_str();
        if (threads[i].name.empty()) {
            std::snprintf(fallback, sizeof(fallback), "tid %lu",
                          static_cast<unsigned long>(threads[i].system_id));
            name = fallback;
        }
        // 100% means busy for the whole session on one hardware thread: 5000 ms in 10 s prints
        // 50%.
        const double one_thread = run_seconds > 0.0 ? threads[i].cpu_ms / 10.0 / run_seconds : 0.0;
        std::printf("Runtime:   %-24s %9.0f ms (%5.1f%% of one thread)\n", name, threads[i].cpu_ms,
                    one_thread);
    }
    std::printf("Runtime: yields guest=%llu, zero sleeps=%llu\n",
                static_cast<unsigned long long>(registry.guest_yields.load(std::memory_order_relaxed)),
                static_cast<unsigned long long>(registry.zero_sleeps.load(std::memory_order_relaxed)));
}
