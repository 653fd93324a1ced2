#pragma once
// Hooks for tests only. None of them may run while the host thread runs, except where said.
#include <cstdint>

// Everything back to the state at start: flags, published state, host-thread values (an open
// controller is closed), read values, pad-file and replay state, recorder, statistics and the
// environment values read once. SDL itself stays as it is.
void pad_reset_for_test();
// Whether scePadOpen starts the host thread (on at start); off lets a test run the passes.
void set_pad_host_thread_enabled_for_test(bool enabled);
// Asks a running host thread to end and waits until it has.
void stop_pad_host_thread_for_test();
// One pass of the host thread at `now_us`.
void run_pad_host_pass_for_test(uint64_t now_us);
// Host-thread passes so far; safe while the thread runs.
uint64_t pad_host_passes_for_test();
// Rumble requests the host thread has issued to the controller so far.
uint32_t pad_rumbles_for_test();
// The slow-call count and longest duration (microseconds) of a timing class (0 read,
// 1 vibration, 2 info, 3 host sample).
void pad_timing_for_test(uint32_t timing, uint64_t* slow, uint64_t* longest_us);
