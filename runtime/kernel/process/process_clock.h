#pragma once
// The process's clocks: the console's clock ids on host clocks, the process time and the
// time-stamp counter (both counted from the start stamp), CPU times and the guest sleep.
#include <cstdint>

// {seconds, nanoseconds}, the console's timespec.
struct GuestTimespec {
    int64_t seconds;
    int64_t nanoseconds;
};

// Reads the host clock behind a console clock id: 0, or a host errno (EINVAL for a null record
// and for ids 1, 3, 6 and those above 19).
int map_clock_id(int32_t clock_id, GuestTimespec* out);

// Microseconds and nanoseconds of the monotonic clock since the start stamp, which is taken
// before the runtime's main function runs.
uint64_t process_time_us();
uint64_t process_time_ns();
// The time-stamp counter counts nanoseconds since the start stamp.
uint64_t read_tsc();
constexpr uint64_t tsc_frequency() {
    return 1'000'000'000;
}

// Sleeps the calling thread; 0 gives the rest of its time slice to another ready thread.
void sleep_ns(uint64_t nanoseconds);

// User and system CPU microseconds of the process (which == 0) or of the calling thread
// (otherwise): 0, or -1 when the host cannot tell.
int process_cpu_times(int which, uint64_t* user_us, uint64_t* system_us);

// The order of the thread statistics, the larger CPU time first: -1 when a's is larger, 1 when
// b's is larger, 0 when equal.
int compare_thread_cpu_time(double a, double b);
