// Trigger-to-wake latency of a user event between two threads, beside the same hand-off through
// a host mutex and condition variable. Both ping-pong between two threads; one iteration is half
// a round trip, and each run reports the median of its iterations as median_ns.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>
#include <algorithm>

#include "core/libraries/kernel/equeue_exports.h"

namespace {

using namespace Libraries::Kernel;
using Clock = std::chrono::steady_clock;

constexpr int32_t kPing = 1;
constexpr int32_t kPong = 2;
constexpr uint64_t kStop = ~uint64_t{0};

// Each half round trip in ns; the counter "median_ns" is their median over the whole run.
struct Samples {
    std::vector<double> ns;
    void Add(benchmark::State& state, Clock::duration round_trip) {
        const double half = std::chrono::duration<double>(round_trip).count() / 2;
        ns.push_back(half * 1e9);
        state.SetIterationTime(half);
    }
    void Report(benchmark::State& state) {
        if (ns.empty()) {
            return;
        }
        std::nth_element(ns.begin(), ns.begin() + ns.size() / 2, ns.end());
        state.counters["median_ns"] = ns[ns.size() / 2];
    }
};

int32_t make_queue(const char* name) {
    int64_t handle = 0;
    sceKernelCreateEqueue(&handle, name);
    sceKernelAddUserEvent(static_cast<int32_t>(handle), 0);  // never triggered
    AddUserEventWithClear(static_cast<int32_t>(handle), kPing);
    AddUserEventWithClear(static_cast<int32_t>(handle), kPong);
    return static_cast<int32_t>(handle);
}

uint64_t wait_user_event(int32_t handle) {
    GuestEventRecord record{};
    int32_t count = 0;
    sceKernelWaitEqueue(handle, &record, 1, &count, nullptr);
    return record.udata;
}

void BM_UserEventTriggerToWake(benchmark::State& state) {
    const int32_t to_worker = make_queue("bench ping");
    const int32_t to_main = make_queue("bench pong");
    std::thread worker([&] {
        for (;;) {
            const uint64_t value = wait_user_event(to_worker);
            TriggerUserEvent(to_main, kPong, value);
            if (value == kStop) {
                return;
            }
        }
    });
    uint64_t round = 0;
    Samples samples;
    for (auto _ : state) {
        const auto start = Clock::now();
        TriggerUserEvent(to_worker, kPing, ++round);
        benchmark::DoNotOptimize(wait_user_event(to_main));
        samples.Add(state, Clock::now() - start);
    }
    TriggerUserEvent(to_worker, kPing, kStop);
    wait_user_event(to_main);
    worker.join();
    samples.Report(state);
    DeleteEventQueue(to_worker);
    DeleteEventQueue(to_main);
}
BENCHMARK(BM_UserEventTriggerToWake)->UseManualTime()->Repetitions(9)->ReportAggregatesOnly(true);

// The host reference: a flag hand-off under a mutex with a condition variable per direction.
struct HostChannel {
    std::mutex mutex;
    std::condition_variable wake;
    bool ready = false;
    uint64_t value = 0;

    void Send(uint64_t v) {
        {
            std::lock_guard lock(mutex);
            value = v;
            ready = true;
        }
        wake.notify_one();
    }
    uint64_t Receive() {
        std::unique_lock lock(mutex);
        wake.wait(lock, [this] { return ready; });
        ready = false;
        return value;
    }
};

void BM_HostConditionVariableHandOff(benchmark::State& state) {
    HostChannel to_worker;
    HostChannel to_main;
    std::thread worker([&] {
        for (;;) {
            const uint64_t value = to_worker.Receive();
            to_main.Send(value);
            if (value == kStop) {
                return;
            }
        }
    });
    uint64_t round = 0;
    Samples samples;
    for (auto _ : state) {
        const auto start = Clock::now();
        to_worker.Send(++round);
        benchmark::DoNotOptimize(to_main.Receive());
        samples.Add(state, Clock::now() - start);
    }
    to_worker.Send(kStop);
    to_main.Receive();
    worker.join();
    samples.Report(state);
}
BENCHMARK(BM_HostConditionVariableHandOff)->UseManualTime()->Repetitions(9)->ReportAggregatesOnly(true);

} // namespace
