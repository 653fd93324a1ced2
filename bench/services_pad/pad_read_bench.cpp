// The game's pad read beside its floor: one 120-byte copy under a mutex with one look at the
// monotonic clock, which every read needs. The host thread's pass (no controller, no keyboard)
// beside its budget of one millisecond.
#include <chrono>
#include <cstring>
#include <mutex>

#include <benchmark/benchmark.h>

#include "runtime/services/pad/pad.h"
#include "runtime/services/pad/pad_hooks.h"
#include "runtime/services/pad/pad_testing.h"

namespace {

void open_pad_without_thread() {
    static const bool opened = [] {
        set_pad_host_thread_enabled_for_test(false);
        scePadInit();
        scePadOpen(1, 0, 0, nullptr);
        run_pad_host_pass_for_test(pad_monotonic_us());
        return true;
    }();
    benchmark::DoNotOptimize(opened);
}

void BM_PadReadState(benchmark::State& state) {
    open_pad_without_thread();
    PadState pad{};
    for (auto _ : state) {
        scePadReadState(1, &pad);
        benchmark::DoNotOptimize(pad);
    }
}
BENCHMARK(BM_PadReadState);

void BM_PeerLockedCopy(benchmark::State& state) {
    std::mutex mutex;
    PadState published{};
    PadState pad{};
    for (auto _ : state) {
        {
            std::lock_guard lock(mutex);
            std::memcpy(&pad, &published, sizeof(pad));
        }
        pad.timestamp_us = pad_monotonic_us();
        benchmark::DoNotOptimize(pad);
    }
}
BENCHMARK(BM_PeerLockedCopy);

void BM_PadHostPass(benchmark::State& state) {
    open_pad_without_thread();
    for (auto _ : state) {
        run_pad_host_pass_for_test(pad_monotonic_us());
    }
    // The pass must leave most of its 1 ms period to sleep.
    state.counters["budget_ns"] = 1e6;
}
BENCHMARK(BM_PadHostPass);

} // namespace
