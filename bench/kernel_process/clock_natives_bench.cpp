// The clock and time-of-day natives beside the host calls they stand on, in the same run.
#include <ctime>
#include <sys/time.h>

#include <benchmark/benchmark.h>

#include "runtime/kernel/process/process_natives.h"

namespace {

// Measures each guest time call next to the host call that reads the same kind of clock, so the
// difference between a pair is the cost of the guest layer. Each loop reuses one output record
// declared before it, and DoNotOptimize marks both the status and the record as used, so the
// compiler can't drop the call or its stores. The benchmarks share no state and can run in any
// order.
void BM_HostClockGettimeMonotonic(benchmark::State& state) {
    timespec value{};
    for (auto _ : state) {
        clock_gettime(CLOCK_MONOTONIC, &value);
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_HostClockGettimeMonotonic);

void BM_SceKernelClockGettimeMonotonic(benchmark::State& state) {
    GuestTimespec value{};
    for (auto _ : state) {
        // The id is the guest's own number, not the host constant: Linux defines CLOCK_MONOTONIC
        // as 1, so passing the host macro here would ask for a different guest clock.
        benchmark::DoNotOptimize(libkernel::sceKernelClockGettime(4, &value));
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_SceKernelClockGettimeMonotonic);

// Reads the same guest clock id as the benchmark above through the other entry point, so the two
// figures compare the entry points alone.
void BM_PosixClockGettimeMonotonic(benchmark::State& state) {
    GuestTimespec value{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(libkernel::guest_clock_gettime(4, &value));
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_PosixClockGettimeMonotonic);

void BM_HostClockGettimeRealtime(benchmark::State& state) {
    timespec value{};
    for (auto _ : state) {
        clock_gettime(CLOCK_REALTIME, &value);
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_HostClockGettimeRealtime);

void BM_SceKernelClockGettimeRealtime(benchmark::State& state) {
    GuestTimespec value{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(libkernel::sceKernelClockGettime(0, &value));
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_SceKernelClockGettimeRealtime);

// On Linux this clock normally needs a real system call, whereas the monotonic and realtime clocks
// can usually be answered in user space through the vDSO; it therefore needs its own reference.
void BM_HostClockGettimeThreadCpu(benchmark::State& state) {
    timespec value{};
    for (auto _ : state) {
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &value);
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_HostClockGettimeThreadCpu);

void BM_SceKernelClockGettimeThreadCpu(benchmark::State& state) {
    GuestTimespec value{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(libkernel::sceKernelClockGettime(14, &value));
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_SceKernelClockGettimeThreadCpu);

// The time comes back as the return value with no record to fill, so keeping the result alive is
// enough.
void BM_SceKernelGetProcessTime(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(libkernel::sceKernelGetProcessTime());
    }
}
BENCHMARK(BM_SceKernelGetProcessTime);

void BM_SceKernelReadTsc(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(libkernel::sceKernelReadTsc());
    }
}
BENCHMARK(BM_SceKernelReadTsc);

void BM_HostGettimeofday(benchmark::State& state) {
    timeval value{};
    for (auto _ : state) {
        gettimeofday(&value, nullptr);
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_HostGettimeofday);

void BM_GuestGettimeofday(benchmark::State& state) {
    GuestTimeval value{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(libkernel::guest_gettimeofday(&value, nullptr));
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_GuestGettimeofday);

// With the zone record the offset is worked out from the host's local-time conversion.
void BM_HostLocaltime(benchmark::State& state) {
    // The time is read once, so the loop measures only the conversion to local time and not the
    // clock read.
    const time_t now = time(nullptr);
    tm local{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(localtime_r(&now, &local));
    }
}
BENCHMARK(BM_HostLocaltime);

void BM_GuestGettimeofdayWithZone(benchmark::State& state) {
    GuestTimeval value{};
    GuestTimezone zone{};
    for (auto _ : state) {
        // The non-null zone is the only difference from BM_GuestGettimeofday, so the gap between
        // the two is the price of the zone record, to be read against BM_HostLocaltime.
        benchmark::DoNotOptimize(libkernel::guest_gettimeofday(&value, &zone));
        benchmark::DoNotOptimize(zone);
    }
}
BENCHMARK(BM_GuestGettimeofdayWithZone);

} // namespace
