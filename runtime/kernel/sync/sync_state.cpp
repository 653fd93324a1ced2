#include "runtime/kernel/sync/sync_state.h"

#include <cstdio>

#include "runtime/crt/process_natives.h"
#include "runtime/kernel/sync/guest_mutex.h"
#include "runtime/kernel/sync/host_sync_error.h"

namespace {

// Cells of every thread that counted, newest first. Cells are leaked with their thread's end
// so that the totals keep its counts; other threads may lock guest mutexes during exit.
std::atomic<SyncCounterCells*> g_all_cells{nullptr};

} // namespace

SyncCounterCells* sync_counter_cells_slow() {
    auto* cells = new SyncCounterCells;
    cells->next = g_all_cells.load(std::memory_order_relaxed);
    while (!g_all_cells.compare_exchange_weak(cells->next, cells, std::memory_order_release,
                                              std::memory_order_relaxed)) {
    }
    t_sync_counter_cells = cells;
    return cells;
}

uint64_t sync_counter_total(SyncCounter counter) {
    uint64_t total = 0;
    for (SyncCounterCells* cells = g_all_cells.load(std::memory_order_acquire); cells != nullptr;
         cells = cells->next) {
        total += cells->values[static_cast<int>(counter)].load(std::memory_order_relaxed);
    }
    return total;
}

std::mutex& static_initializer_mutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

// Mutex calls never time out on the host, so a timeout there is as unexpected as an unknown error.
int32_t map_host_pthread_error(int host_error) {
    int32_t code = 0;
    if (Platform::ClassifyHostSyncError(host_error) != Platform::HostSyncError::TimedOut &&
        kernel_code_of_host_sync_error(host_error, &code)) {
        return code;
    }
    std::fprintf(stderr, "STOP: unmapped host pthread error %d\n", host_error);
    exit_process_at_once(21);
}

void print_mutex_cond_statistics() {
    const auto total = [](SyncCounter counter) {
        return static_cast<size_t>(sync_counter_total(counter));
    };
    std::printf("Runtime: mutexes created=%zu, locks=%zu, unlocks=%zu\n",
                total(SyncCounter::MutexesCreated), total(SyncCounter::Locks),
                total(SyncCounter::Unlocks));
    std::printf("Runtime: condition variables created=%zu, waits=%zu, wakeups=%zu\n",
                total(SyncCounter::CondsCreated), total(SyncCounter::Waits),
                total(SyncCounter::Wakeups));
}
