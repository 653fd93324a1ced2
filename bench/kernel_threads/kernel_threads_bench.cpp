// Costs the game pays per call: an uncontended guest mutex lock/unlock pair, and a guest thread
// created and joined.
#include <benchmark/benchmark.h>

#include "runtime/kernel/sync/guest_mutex.h"
#include "runtime/kernel/threads/thread_exports.h"

namespace {

// Times a guest mutex pair and a guest thread's create and join, then the pthread equivalents as
// baselines. The mutex benchmark runs once per registered type, with set-up and teardown outside
// the loop. The thread benchmarks start and join one thread per iteration, so no two of their
// threads overlap.
void BM_GuestMutexLockUnlock(benchmark::State& state) {
    GuestMutexAttr* attr = nullptr;
    libkernel::scePthreadMutexattrInit(&attr);
    // The attribute has to exist before its type is set, and the type must be set before the mutex
    // is initialised from it; range(0) is the value given to Arg.
    libkernel::scePthreadMutexattrSettype(&attr, static_cast<uint32_t>(state.range(0)));
    uint64_t mutex = 0;
    libkernel::scePthreadMutexInit(&mutex, &attr, "bench");
    for (auto _ : state) {
        benchmark::DoNotOptimize(libkernel::scePthreadMutexLock(&mutex));
        benchmark::DoNotOptimize(libkernel::scePthreadMutexUnlock(&mutex));
    }
    libkernel::scePthreadMutexDestroy(&mutex);
    libkernel::scePthreadMutexattrDestroy(&attr);
}
// 1 error-checking (the default), 2 recursive, 3 normal.
BENCHMARK(BM_GuestMutexLockUnlock)->Arg(1)->Arg(2)->Arg(3);

// Serves as the guest thread's entry; returning the argument means the 1 passed at creation should
// come back through the join as value.
uint64_t return_argument(uint64_t argument) {
    return argument;
}

void BM_GuestThreadCreateJoin(benchmark::State& state) {
    for (auto _ : state) {
        GuestThread* thread = nullptr;
        libkernel::scePthreadCreate(&thread, nullptr, reinterpret_cast<uint64_t>(&return_argument), 1,
                                    "bench");
        uint64_t value = 0;
        libkernel::scePthreadJoin(thread, &value);
        benchmark::DoNotOptimize(value);
    }
}
// Part of the work happens on the new thread, which the calling thread's CPU time would leave out,
// so wall time is used.
BENCHMARK(BM_GuestThreadCreateJoin)->UseRealTime();

} // namespace

// Host baselines for the two figures above.
#include <pthread.h>

namespace {

void BM_HostMutexLockUnlock(benchmark::State& state) {
    // The static initialiser gives the default pthread kind, so this one figure stands beside all
    // three guest types.
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    for (auto _ : state) {
        benchmark::DoNotOptimize(pthread_mutex_lock(&mutex));
        benchmark::DoNotOptimize(pthread_mutex_unlock(&mutex));
    }
}
BENCHMARK(BM_HostMutexLockUnlock);

void* host_body(void* argument) {
    return argument;
}

void BM_HostThreadCreateJoin(benchmark::State& state) {
    for (auto _ : state) {
        pthread_t thread{};
        pthread_create(&thread, nullptr, host_body, nullptr);
        void* value = nullptr;
        pthread_join(thread, &value);
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_HostThreadCreateJoin)->UseRealTime();

} // namespace
