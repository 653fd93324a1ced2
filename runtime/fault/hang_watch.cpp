/*
 * Polls a frame counter from a detached thread and prints a report when it has stayed unchanged
 * for a threshold number of polls. The threshold is stored before the thread is created, and the
 * thread copies it once. Waiting and counter reads go through plain, unlocked hooks, so these have
 * to be replaced before the thread runs.
 */
#include "runtime/fault/hang_watch.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "gpu/shim/gpu_bridge.h"
#include "platform/exceptions.h"
#include "platform/thread.h"
#include "runtime/fault/thread_dump.h"
#include "runtime/startup/runtime_state.h"

namespace {

constexpr uint32_t kDefaultThreshold = 20;

bool sleep_one_second() {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return true;
}

uint64_t read_flip_counter() {
    return Libraries::VideoOut::GetFlipCounter();
}

HangWatchHooks g_hooks{sleep_one_second, read_flip_counter};
uint32_t g_threshold = kDefaultThreshold;

void report_hang(uint32_t threshold) {
    std::fprintf(stderr,
                 "Hang: no new frame for %u s; each thread's frames follow, innermost first "
                 "(DUSKREND_HANG_DUMP=0 turns this off)\n",
                 threshold);
    if (runtime_gpu_started()) {
        std::fflush(stderr);
        duskrend_gpu_dump_hang();
    }
    dump_thread_stacks();
    std::fprintf(stderr, "Hang: end of thread stacks\n");
    std::fflush(nullptr);
}

} // namespace

uint32_t hang_watch_threshold(const char* env_value) {
    if (env_value == nullptr || env_value[0] == '\0') {
        return kDefaultThreshold;
    }
    // Text that does not start with a number, such as "off", parses as 0 and so turns the watch
    // off.
    return static_cast<uint32_t>(std::strtoul(env_value, nullptr, 10));
}

void start_hang_watch() {
    g_threshold = hang_watch_threshold(std::getenv("DUSKREND_HANG_DUMP"));
    if (g_threshold == 0) {
        return;
    }
    try {
        std::thread(hang_watch_thread).detach();
    } catch (const std::system_error&) {
        // Without the hang watch the game still runs.
    }
}

void hang_watch_thread() {
    Platform::SetCurrentThreadName("duskrend:HangWatch");
    Platform::EnsureFaultStack();
    const uint32_t threshold = g_threshold;
    uint64_t last = 0;
    uint32_t polls = 0;
    bool reported = false;
    while (g_hooks.wait()) {
        const uint64_t flips = g_hooks.flip_counter();
        if (flips != last) {
            last = flips;
            polls = 0;
            reported = false;
            continue;
        }
        // Until the first flip the counter equals the initial 0, so a long start-up does not count
        // as a stall. After a report nothing more is counted until the counter moves.
        if (last == 0 || reported) {
            continue;
        }
        // The poll that saw the last change set the count to 0, so a threshold of 20 reports on
        // the twentieth unchanged poll after it.
        if (++polls >= threshold) {
            report_hang(threshold);
            reported = true;
        }
    }
}

void set_hang_watch_hooks_for_test(const HangWatchHooks& hooks) {
    g_hooks = hooks;
}
