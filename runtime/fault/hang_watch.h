#pragma once
// The hang watch: once a second it reads how many frames were flipped; when none came for the
// threshold (DUSKREND_HANG_DUMP, default 20 s, 0 off) it reports every thread's stack once per
// stall. The game keeps running.
#include <cstdint>

// The threshold from DUSKREND_HANG_DUMP's value (nullptr when unset).
uint32_t hang_watch_threshold(const char* env_value);

// Reads the threshold and starts the hang-watch thread unless it is 0.
void start_hang_watch();
// The thread body; returns only when the test hooks end it.
void hang_watch_thread();

// What the hang watch waits on and reads; by default one-second sleeps and the VideoOut flip
// counter. `wait` answers false to end the thread (tests only).
struct HangWatchHooks {
    bool (*wait)();
    uint64_t (*flip_counter)();
};
void set_hang_watch_hooks_for_test(const HangWatchHooks& hooks);
