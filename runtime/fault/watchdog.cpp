/*
 * Sleeps once on a detached thread that nothing cancels, then prints the stacks and statistics and
 * flushes the streams before ending the process, so a run that finishes sooner simply exits first.
 */
#include "runtime/fault/watchdog.h"

#include <cstdio>
#include <thread>

#include "platform/exceptions.h"
#include "runtime/crt/runtime_statistics.h"
#include "runtime/fault/thread_dump.h"

void start_watchdog(uint32_t timeout_seconds) {
    std::thread(watchdog_thread, timeout_seconds).detach();
}

void watchdog_thread(uint32_t timeout_seconds) {
    Platform::EnsureFaultStack();
    std::this_thread::sleep_for(std::chrono::seconds(timeout_seconds));
    std::fprintf(stderr, "STOP: watchdog timeout after %u s; thread stacks:\n", timeout_seconds);
    dump_thread_stacks();
    print_runtime_statistics();
    std::fflush(nullptr);
    Platform::ExitProcessNow(kWatchdogExitCode);
}
