#pragma once
// The watchdog: ends a run that outlives its --timeout with every thread's stack.
#include <cstdint>

inline constexpr int kWatchdogExitCode = 142;

// Starts the (unnamed) watchdog thread; only called with a non-zero timeout.
void start_watchdog(uint32_t timeout_seconds);
// Sleeps for the timeout, then "STOP: watchdog timeout after N s; thread stacks:", the thread
// stacks and the runtime statistics, and exit code 142 at once.
[[noreturn]] void watchdog_thread(uint32_t timeout_seconds);
