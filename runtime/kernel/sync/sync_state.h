#pragma once
// State shared by the mutex and condition-variable files.
#include <atomic>
#include <cstdint>
#include <mutex>

enum class SyncCounter { MutexesCreated, Locks, Unlocks, CondsCreated, Waits, Wakeups, Count };

// Statistics only. Each thread counts in its own cells (one writer, so a relaxed load and
// store suffice): a shared counter would add a locked instruction to every uncontended lock.
struct SyncCounterCells {
    std::atomic<uint64_t> values[static_cast<int>(SyncCounter::Count)] = {};
    SyncCounterCells* next = nullptr;
};

SyncCounterCells* sync_counter_cells_slow();
inline thread_local SyncCounterCells* t_sync_counter_cells = nullptr;

inline void count(SyncCounter counter) {
    SyncCounterCells* cells = t_sync_counter_cells;
    if (cells == nullptr) {
        cells = sync_counter_cells_slow();
    }
    std::atomic<uint64_t>& cell = cells->values[static_cast<int>(counter)];
    cell.store(cell.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// The sum over every thread that ever counted.
uint64_t sync_counter_total(SyncCounter counter);

// Serialises only the replacement of static-initialiser words by objects.
std::mutex& static_initializer_mutex();

// The game's 64-bit variable, read and written atomically: another thread may be replacing a
// static initialiser at the same time.
inline uint64_t load_word(const uint64_t* word) {
    return std::atomic_ref<const uint64_t>(*word).load(std::memory_order_acquire);
}
inline void store_word(uint64_t* word, uint64_t value) {
    std::atomic_ref<uint64_t>(*word).store(value, std::memory_order_release);
}
