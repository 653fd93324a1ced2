#pragma once
// State shared by the mutex and condition-variable files.
#include <atomic>
#include <cstdint>
#include <mutex>

struct SyncCounters {
    std::atomic<uint64_t> mutexes_created{0};
    std::atomic<uint64_t> locks{0};
    std::atomic<uint64_t> unlocks{0};
    std::atomic<uint64_t> conds_created{0};
    std::atomic<uint64_t> waits{0};
    std::atomic<uint64_t> wakeups{0};
};

SyncCounters& sync_counters();
// Serialises only the replacement of static-initialiser words by objects.
std::mutex& static_initializer_mutex();

inline void count(std::atomic<uint64_t>& counter) {
    counter.fetch_add(1, std::memory_order_relaxed);
}

// The game's 64-bit variable, read and written atomically: another thread may be replacing a
// static initialiser at the same time.
inline uint64_t load_word(const uint64_t* word) {
    return std::atomic_ref<const uint64_t>(*word).load(std::memory_order_acquire);
}
inline void store_word(uint64_t* word, uint64_t value) {
    std::atomic_ref<uint64_t>(*word).store(value, std::memory_order_release);
}
