#pragma once
// Report of blocking kernel waits that last longer than DUSKREND_SLOW_WAITS milliseconds.
#include <cstdint>

// 0 when the report is off, else the monotonic clock in nanoseconds.
uint64_t slow_wait_begin();
// One stderr line when the wait begun at `start` took at least the threshold (at most 4000
// lines per process). Leaves the C library's errno as it found it.
void slow_wait_report(const char* label, uint64_t start, const char* object_label, int64_t value);

// Tests set the threshold in milliseconds (0 or below: off) and the line count directly.
void slow_wait_set_threshold_for_test(int32_t milliseconds);
void slow_wait_reset_lines_for_test();
