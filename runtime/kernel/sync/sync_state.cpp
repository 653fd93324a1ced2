#include "runtime/kernel/sync/sync_state.h"

#include <cstdio>

#include "runtime/kernel/sync/guest_mutex.h"

// Both leaked: other threads may lock guest mutexes while the process exits.
SyncCounters& sync_counters() {
    static auto* counters = new SyncCounters;
    return *counters;
}

std::mutex& static_initializer_mutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

int32_t map_host_pthread_error(int host_error) {
    switch (Platform::ClassifyHostSyncError(host_error)) {
    case Platform::HostSyncError::None:
        return 0;
    case Platform::HostSyncError::Permission:
        return kKernelEPERM;
    case Platform::HostSyncError::TryAgain:
        return kKernelEAGAIN;
    case Platform::HostSyncError::NoMemory:
        return kKernelENOMEM;
    case Platform::HostSyncError::Busy:
        return kKernelEBUSY;
    case Platform::HostSyncError::Invalid:
        return kKernelEINVAL;
    case Platform::HostSyncError::Deadlock:
        return kKernelEDEADLK;
    case Platform::HostSyncError::TimedOut:
    case Platform::HostSyncError::Other:
        break;
    }
    std::fprintf(stderr, "STOP: unmapped host pthread error %d\n", host_error);
    std::fflush(stderr);
    std::_Exit(21);
}

void print_mutex_cond_statistics() {
    SyncCounters& c = sync_counters();
    std::printf("Runtime: mutexes created=%zu, locks=%zu, unlocks=%zu\n",
                static_cast<size_t>(c.mutexes_created.load(std::memory_order_relaxed)),
                static_cast<size_t>(c.locks.load(std::memory_order_relaxed)),
                static_cast<size_t>(c.unlocks.load(std::memory_order_relaxed)));
    std::printf("Runtime: condition variables created=%zu, waits=%zu, wakeups=%zu\n",
                static_cast<size_t>(c.conds_created.load(std::memory_order_relaxed)),
                static_cast<size_t>(c.waits.load(std::memory_order_relaxed)),
                static_cast<size_t>(c.wakeups.load(std::memory_order_relaxed)));
}
