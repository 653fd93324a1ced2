#pragma once

// Guards of function-local static objects (__cxa_guard_acquire / __cxa_guard_release).
// Guard word: 0 free; bit 0 set initialised; else the running initialiser's owner id in the
// upper 32 bits.

#include <cstddef>
#include <cstdint>

// 1 when the caller must run the initialiser, 0 when it is done. A thread that re-enters an
// initialiser it is running stops the process at once (exit code 21).
int native_cxa_guard_acquire(uint64_t* guard);
void native_cxa_guard_release(uint64_t* guard);

size_t guards_acquired_count();
size_t guards_released_count();
// Acquisitions that found another thread's initialiser running and waited for it.
size_t guard_waits_count();
