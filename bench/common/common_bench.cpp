// Costs of the hot-path helpers: a log site whose level is filtered out, the
// spin lock, the recursive-lock bookkeeping and an interrupt signal.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <mutex>

#include "common/gpu_log.h"
#include "common/recursive_lock.h"
#include "common/spin_lock.h"
#include "core/platform/interrupt_table.h"

namespace {

void FilteredLogSite(benchmark::State& state) {
    // Three overrides that do not match, as a typical diagnostic setting.
    setenv("DUSKREND_GPU_LOG", "Lib.AvPlayer:debug Kernel:info Render.Vulkan.Pipeline:trace", 1);
    int value = 0;
    for (auto _ : state) {
        LOG_DEBUG("Render.Vulkan", "value {}", value++);
    }
    benchmark::DoNotOptimize(value);
}
BENCHMARK(FilteredLogSite);

void SpinLockUncontended(benchmark::State& state) {
    SpinLock lock;
    for (auto _ : state) {
        std::lock_guard guard{lock};
        benchmark::ClobberMemory();
    }
}
BENCHMARK(SpinLockUncontended);

void SpinLockContended(benchmark::State& state) {
    static SpinLock lock;
    static uint64_t counter = 0;
    for (auto _ : state) {
        std::lock_guard guard{lock};
        ++counter;
    }
}
BENCHMARK(SpinLockContended)->Threads(2)->Threads(4);

void RecursiveLockPair(benchmark::State& state) {
    int lock = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(IncrementRecursiveLock(&lock, kRecursiveLockShared));
        benchmark::DoNotOptimize(DecrementRecursiveLock(&lock, kRecursiveLockShared));
    }
}
BENCHMARK(RecursiveLockPair);

void InterruptSignal(benchmark::State& state) {
    Platform::InterruptTable table;
    int owners[2];
    uint64_t runs = 0;
    for (int& owner : owners) {
        table.Register(Platform::InterruptId::GfxEop, [&runs](Platform::InterruptId) { ++runs; }, &owner);
    }
    for (auto _ : state) {
        table.Signal(Platform::InterruptId::GfxEop);
    }
    benchmark::DoNotOptimize(runs);
}
BENCHMARK(InterruptSignal);

} // namespace
