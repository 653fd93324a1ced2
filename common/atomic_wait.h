#pragma once
// Waiting for a counter that another thread raises: a short spin for a value that is about to
// come, then a block on the atomic until it is raised, never a yield loop. The raiser raises it
// with a sequentially consistent store or read-modify-write and then calls notify_all, which
// costs nothing while no one waits: a release store alone may pass the notifier's check for
// waiters, and the wake-up is lost.
#include <atomic>
#include <cstdint>

#include <x86intrin.h>

namespace Common {

inline constexpr uint32_t kAtomicWaitSpins = 1024;

template <typename T>
void WaitAtLeast(const std::atomic<T>& value, T target) {
    for (uint32_t spins = 0; spins < kAtomicWaitSpins; ++spins) {
        if (value.load(std::memory_order_acquire) >= target) {
            return;
        }
        _mm_pause();
    }
    for (T seen = value.load(std::memory_order_acquire); seen < target;
         seen = value.load(std::memory_order_acquire)) {
        value.wait(seen, std::memory_order_acquire);
    }
}

} // namespace Common
