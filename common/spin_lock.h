#pragma once
// A one-byte busy-waiting lock for short critical sections between threads
// that never block while holding it. Not re-entrant, no owner.
#include <atomic>
#include <cstdint>

class SpinLock {
public:
    void lock() noexcept {
        while (state.exchange(1, std::memory_order_acquire) != 0) {
            __builtin_ia32_pause();
        }
    }

    bool try_lock() noexcept {
        return state.exchange(1, std::memory_order_acquire) == 0;
    }

    void unlock() noexcept {
        state.store(0, std::memory_order_release);
    }

private:
    std::atomic<uint8_t> state{0};
};

static_assert(sizeof(SpinLock) == 1);
