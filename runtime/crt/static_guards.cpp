/*
 * Lets exactly one thread run the initialiser of a guest static while others sleep on the guard
 * word itself. Acquire moves the word from 0 to the caller's owner id and release moves it to 1,
 * waking the sleepers, who then see the finished object. The guard lives in guest memory and is
 * accessed through atomic_ref, so no table of guards is needed.
 */
#include "runtime/crt/static_guards.h"

#include <atomic>
#include <cstdio>

#include "runtime/crt/process_natives.h"
#include "runtime/kernel/threads/wait_hook.h"

namespace {

// Starts at 1 because 0 in t_owner_id means that the thread has no id yet.
std::atomic<uint32_t> g_next_owner_id{1};
std::atomic<size_t> g_acquired{0};
std::atomic<size_t> g_released{0};
std::atomic<size_t> g_waits{0};
thread_local uint32_t t_owner_id = 0;

uint32_t own_id() {
    if (t_owner_id == 0) {
        t_owner_id = g_next_owner_id.fetch_add(1, std::memory_order_relaxed);
    }
    return t_owner_id;
}

} // namespace

int native_cxa_guard_acquire(uint64_t* guard) {
    const uint32_t id = own_id();
    std::atomic_ref<uint64_t> word(*guard);
    // Fast path for a finished static; acquire pairs with the store in release, making the
    // object's contents visible.
    if ((word.load(std::memory_order_acquire) & 1) != 0) {
        return 0;
    }
    // Id 3 gives 0x300000000: bit 0 stays clear, so an owned word never looks initialised.
    const uint64_t mine = static_cast<uint64_t>(id) << 32;
    bool waited = false;
    for (;;) {
        // Reset on every round, because a failed exchange overwrites it with the word's current
        // value.
        uint64_t found = 0;
        if (word.compare_exchange_strong(found, mine, std::memory_order_acq_rel)) {
            g_acquired.fetch_add(1, std::memory_order_relaxed);
            return 1;
        }
        if ((found & 1) != 0) {
            return 0;
        }
        // The owner is this very thread, so waiting would never end.
        if ((found >> 32) == id) {
            // Like every STOP: no exit handlers or destructors while guest threads still run.
            std::fputs("STOP: recursive/concurrent static initialization is not supported yet\n", stderr);
            exit_process_at_once(21);
        }
        if (!waited) {
            waited = true;
            g_waits.fetch_add(1, std::memory_order_relaxed);
        }
        note_wait_sleep();
        // Sleeps until the initialiser's release (or an abandoned guard) changes the word.
        word.wait(found, std::memory_order_acquire);
        // If the word went back to 0 instead, the loop tries to claim it again.
        if ((word.load(std::memory_order_acquire) & 1) != 0) {
            return 0;
        }
    }
}

void native_cxa_guard_release(uint64_t* guard) {
    std::atomic_ref<uint64_t> word(*guard);
    // The store must precede the notification, or a woken thread could find the old value and
    // sleep again.
    word.store(1, std::memory_order_release);
    word.notify_all();
    g_released.fetch_add(1, std::memory_order_relaxed);
}

size_t guards_acquired_count() {
    return g_acquired.load(std::memory_order_relaxed);
}

size_t guards_released_count() {
    return g_released.load(std::memory_order_relaxed);
}

size_t guard_waits_count() {
    return g_waits.load(std::memory_order_relaxed);
}
