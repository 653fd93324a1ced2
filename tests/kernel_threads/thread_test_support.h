#pragma once
// Helpers of the thread tests: host functions used as guest entries, and a one-shot event to
// wait on with a timeout instead of sleeping.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "runtime/kernel/threads/guest_thread.h"

template <typename F>
uint64_t as_entry(F* function) {
    return reinterpret_cast<uint64_t>(function);
}

class TestEvent {
public:
    void Set() {
        std::lock_guard lock(mutex_);
        set_ = true;
        cv_.notify_all();
    }
    bool WaitFor(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return set_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool set_ = false;
};

// The TCB address as guest code reads it: through the gs-relative slot.
inline uint64_t read_tcb_through_gs() {
    const uint64_t offset = guest_tls_slot_offset();
    uint64_t value = 0;
    __asm__ volatile("movq %%gs:(%1), %0" : "=r"(value) : "r"(offset));
    return value;
}
