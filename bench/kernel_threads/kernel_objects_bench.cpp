// Costs the game pays per call on the uncontended paths of event flags, semaphores, rwlocks and
// fibers, each beside the host facility it is measured against.
#include <pthread.h>
#include <semaphore.h>
#include <ucontext.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "runtime/kernel/fibers/guest_fiber.h"
#include "runtime/kernel/sync/event_flag.h"
#include "runtime/kernel/sync/guest_rwlock.h"
#include "runtime/kernel/sync/guest_semaphore.h"

namespace {

// A set and a satisfied wait that clears the bit again.
void BM_EventFlagSetWait(benchmark::State& state) {
    GuestEventFlag* flag = nullptr;
    libkernel::sceKernelCreateEventFlag(&flag, "bench", 0x01, 0, nullptr);
    for (auto _ : state) {
        benchmark::DoNotOptimize(libkernel::sceKernelSetEventFlag(flag, 1));
        benchmark::DoNotOptimize(libkernel::sceKernelWaitEventFlag(flag, 1, 0x21, nullptr, nullptr));
    }
    libkernel::sceKernelDeleteEventFlag(flag);
}
BENCHMARK(BM_EventFlagSetWait);

// Reference: the two host mutex round trips that the pair above needs at least.
void BM_HostMutexTwoRoundTrips(benchmark::State& state) {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    for (auto _ : state) {
        benchmark::DoNotOptimize(pthread_mutex_lock(&mutex));
        benchmark::DoNotOptimize(pthread_mutex_unlock(&mutex));
        benchmark::DoNotOptimize(pthread_mutex_lock(&mutex));
        benchmark::DoNotOptimize(pthread_mutex_unlock(&mutex));
    }
}
BENCHMARK(BM_HostMutexTwoRoundTrips);

void BM_SemaphoreSignalPoll(benchmark::State& state) {
    uint32_t id = 0;
    libkernel::sceKernelCreateSema(&id, "bench", 0, 0, 1, nullptr);
    for (auto _ : state) {
        benchmark::DoNotOptimize(libkernel::sceKernelSignalSema(id, 1));
        benchmark::DoNotOptimize(libkernel::sceKernelPollSema(id, 1));
    }
    libkernel::sceKernelDeleteSema(id);
}
BENCHMARK(BM_SemaphoreSignalPoll);

void BM_HostSemaphorePostTrywait(benchmark::State& state) {
    sem_t semaphore;
    sem_init(&semaphore, 0, 0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(sem_post(&semaphore));
        benchmark::DoNotOptimize(sem_trywait(&semaphore));
    }
    sem_destroy(&semaphore);
}
BENCHMARK(BM_HostSemaphorePostTrywait);

void BM_RwlockReadUnlock(benchmark::State& state) {
    uint64_t rwlock = 0;
    libkernel::scePthreadRwlockInit(&rwlock, nullptr, "bench");
    for (auto _ : state) {
        benchmark::DoNotOptimize(libkernel::scePthreadRwlockRdlock(&rwlock));
        benchmark::DoNotOptimize(libkernel::scePthreadRwlockUnlock(&rwlock));
    }
    libkernel::scePthreadRwlockDestroy(&rwlock);
}
BENCHMARK(BM_RwlockReadUnlock);

void BM_HostRwlockReadUnlock(benchmark::State& state) {
    pthread_rwlock_t rwlock = PTHREAD_RWLOCK_INITIALIZER;
    for (auto _ : state) {
        benchmark::DoNotOptimize(pthread_rwlock_rdlock(&rwlock));
        benchmark::DoNotOptimize(pthread_rwlock_unlock(&rwlock));
    }
}
BENCHMARK(BM_HostRwlockReadUnlock);

// One writer's lock and unlock while four readers keep the lock read-held with overlapping
// 20 us holds: the wait a writer sees under steady readers. The readers give up after one
// second so that a lock which starves the writer still ends the run.
template <typename Lock>
void write_under_readers(benchmark::State& state, Lock& lock) {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> reads{0};
    std::vector<std::thread> readers;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed) &&
                   std::chrono::steady_clock::now() < give_up) {
                lock.read();
                const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
                while (std::chrono::steady_clock::now() < until) {
                }
                lock.unlock();
                reads.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    while (reads.load() < 4) {
        std::this_thread::yield();
    }
    const uint64_t reads_before = reads.load();
    for (auto _ : state) {
        lock.write();
        lock.unlock();
    }
    state.counters["reads"] = static_cast<double>(reads.load() - reads_before);
    stop = true;
    for (auto& reader : readers) {
        reader.join();
    }
}

struct GuestLock {
    uint64_t word = 0;
    void read() { libkernel::scePthreadRwlockRdlock(&word); }
    void write() { libkernel::scePthreadRwlockWrlock(&word); }
    void unlock() { libkernel::scePthreadRwlockUnlock(&word); }
};

// Reference: glibc's default kind, which prefers readers.
struct HostReaderPreferringLock {
    pthread_rwlock_t lock = PTHREAD_RWLOCK_INITIALIZER;
    void read() { pthread_rwlock_rdlock(&lock); }
    void write() { pthread_rwlock_wrlock(&lock); }
    void unlock() { pthread_rwlock_unlock(&lock); }
};

void BM_RwlockWriteUnderReaders(benchmark::State& state) {
    GuestLock lock;
    write_under_readers(state, lock);
    libkernel::scePthreadRwlockDestroy(&lock.word);
}
BENCHMARK(BM_RwlockWriteUnderReaders)->Iterations(200)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_HostReaderPreferringWriteUnderReaders(benchmark::State& state) {
    HostReaderPreferringLock lock;
    write_under_readers(state, lock);
}
BENCHMARK(BM_HostReaderPreferringWriteUnderReaders)
    ->Iterations(200)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void bouncing_entry(uint64_t, uint64_t) {
    for (;;) {
        libSceFiber::sceFiberReturnToThread(0, nullptr);
    }
}

// Into the fiber and back to the thread: two stack switches.
void BM_FiberRunReturn(benchmark::State& state) {
    alignas(8) GuestFiber fiber{};
    libSceFiber::_sceFiberInitializeImpl(&fiber, "bench", reinterpret_cast<uint64_t>(&bouncing_entry),
                                         0, nullptr, 0, nullptr, 0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(libSceFiber::sceFiberRun(&fiber, 0, nullptr));
    }
    libSceFiber::sceFiberFinalize(&fiber);
}
BENCHMARK(BM_FiberRunReturn);

// Reference: the C library's context switch there and back.
ucontext_t g_thread_context;
ucontext_t g_fiber_context;

void bouncing_context() {
    for (;;) {
        swapcontext(&g_fiber_context, &g_thread_context);
    }
}

void BM_HostSwapcontextRoundTrip(benchmark::State& state) {
    static char stack[0x40000];
    getcontext(&g_fiber_context);
    g_fiber_context.uc_stack.ss_sp = stack;
    g_fiber_context.uc_stack.ss_size = sizeof(stack);
    g_fiber_context.uc_link = nullptr;
    makecontext(&g_fiber_context, bouncing_context, 0);
    for (auto _ : state) {
        swapcontext(&g_thread_context, &g_fiber_context);
    }
}
BENCHMARK(BM_HostSwapcontextRoundTrip);

} // namespace
