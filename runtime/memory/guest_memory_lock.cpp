/*
 * Wraps one process-wide shared mutex with per-thread depth counters, so only a thread's outermost
 * lock and unlock reach the mutex. Each outermost exclusive section bumps the generation once
 * after locking and once before unlocking, for example 0 to 1 to 2, so an even, unchanged value
 * means no writer came between.
 */
#include "runtime/memory/guest_memory_lock.h"

#include <atomic>
#include <shared_mutex>

namespace {

std::shared_mutex& memory_lock() {
    // Leaked: guest threads may still take it while the process exits.
    static auto* lock = new std::shared_mutex;
    return *lock;
}

std::atomic<uint64_t> g_generation{0};
thread_local uint32_t t_exclusive_depth = 0;
thread_local uint32_t t_shared_depth = 0;
thread_local uint64_t t_lock_takes = 0;

} // namespace

void lock_guest_memory_exclusive() {
    if (t_exclusive_depth++ == 0) {
        ++t_lock_takes;
        memory_lock().lock();
        g_generation.fetch_add(1, std::memory_order_acq_rel);
    }
}

void unlock_guest_memory_exclusive() {
    if (--t_exclusive_depth == 0) {
        g_generation.fetch_add(1, std::memory_order_acq_rel);
        memory_lock().unlock();
    }
}

void lock_guest_memory_shared() {
    // An exclusive hold already covers reading. The matching unlock is skipped by the same test,
    // so a shared hold opened inside an exclusive one must end before it; otherwise t_shared_depth
    // would be decremented without having been raised.
    if (t_exclusive_depth != 0) {
        return;
    }
    if (t_shared_depth++ == 0) {
        ++t_lock_takes;
        memory_lock().lock_shared();
    }
}

void unlock_guest_memory_shared() {
    if (t_exclusive_depth != 0) {
        return;
    }
    if (--t_shared_depth == 0) {
        memory_lock().unlock_shared();
    }
}

uint64_t memory_generation() {
    return g_generation.load(std::memory_order_acquire);
}

bool guest_memory_held_exclusive() {
    return t_exclusive_depth != 0;
}

bool guest_memory_held() {
    return t_exclusive_depth != 0 || t_shared_depth != 0;
}

uint64_t guest_memory_lock_takes() {
    return t_lock_takes;
}
