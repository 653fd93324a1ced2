/*
 * Holds one process-wide hook that note_wait_sleep calls on the waiting thread; null means nothing
 * is called.
 */
#include "runtime/kernel/threads/wait_hook.h"

#include <atomic>

namespace {

std::atomic<void (*)()> g_hook{nullptr};

} // namespace

void note_wait_sleep() {
    if (void (*hook)() = g_hook.load(std::memory_order_acquire)) {
        hook();
    }
}

void set_wait_sleep_hook_for_test(void (*hook)()) {
    g_hook.store(hook, std::memory_order_release);
}
