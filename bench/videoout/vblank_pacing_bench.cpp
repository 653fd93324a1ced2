// The vblank period the pacing timer keeps (mean, standard deviation, 99th percentile of the
// deviation) over 120 vblanks with a little work per tick, at 60 Hz and at 30 Hz (the
// DUSKREND_VBLANK_HZ=30 case), beside a loop that sleeps one interval after its work. Figures
// are counters in nanoseconds; "mean_error_pct" is the mean period's distance from the target.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/libraries/videoout/vblank_pacing.h"

namespace {

using Libraries::VideoOut::PacingTimer;
using Libraries::VideoOut::VblankIntervalFor;

int64_t Now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// A vblank's flip and event work: half a millisecond of spinning.
void Work() {
    const int64_t end = Now() + 500'000;
    while (Now() < end) {
    }
}

void Report(benchmark::State& state, const std::vector<int64_t>& ticks, int64_t interval) {
    std::vector<double> periods;
    for (size_t i = 1; i < ticks.size(); ++i) {
        periods.push_back(double(ticks[i] - ticks[i - 1]));
    }
    double mean = 0;
    for (double p : periods) {
        mean += p / periods.size();
    }
    double var = 0;
    std::vector<double> deviation;
    for (double p : periods) {
        var += (p - mean) * (p - mean) / periods.size();
        deviation.push_back(std::fabs(p - interval));
    }
    std::sort(deviation.begin(), deviation.end());
    state.counters["target_ns"] = double(interval);
    state.counters["mean_ns"] = mean;
    state.counters["stddev_ns"] = std::sqrt(var);
    state.counters["p99_dev_ns"] = deviation[deviation.size() * 99 / 100];
    state.counters["mean_error_pct"] = 100.0 * (mean - interval) / interval;
}

void BM_PacingTimer(benchmark::State& state) {
    const int64_t interval = VblankIntervalFor(static_cast<int32_t>(state.range(0)), false, 0.0);
    std::vector<int64_t> ticks;
    for (auto _ : state) {
        ticks.clear();
        PacingTimer timer(interval);
        for (int i = 0; i < 121; ++i) {
            timer.WaitFrameEnd();
            ticks.push_back(Now());
            Work();
            timer.BeginFrame();
        }
    }
    Report(state, ticks, interval);
}
BENCHMARK(BM_PacingTimer)->Arg(60)->Arg(30)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_NaiveSleepLoop(benchmark::State& state) {
    const int64_t interval = VblankIntervalFor(static_cast<int32_t>(state.range(0)), false, 0.0);
    std::vector<int64_t> ticks;
    for (auto _ : state) {
        ticks.clear();
        for (int i = 0; i < 121; ++i) {
            std::this_thread::sleep_for(std::chrono::nanoseconds(interval));
            ticks.push_back(Now());
            Work();
        }
    }
    Report(state, ticks, interval);
}
BENCHMARK(BM_NaiveSleepLoop)->Arg(60)->Arg(30)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
