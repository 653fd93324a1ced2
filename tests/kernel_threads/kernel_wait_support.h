#pragma once
// Helpers of the kernel-object tests: host threads that block in a kernel wait, and waiting for a
// condition with a deadline instead of sleeping. Used by the ThreadSanitizer build too, so they
// touch no guest thread records.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

// Yields until the condition holds; false after the timeout.
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

// A host thread running one blocking call; its result is published when the call returns.
class BlockedCall {
public:
    explicit BlockedCall(std::function<int32_t()> call)
        : thread_([this, call = std::move(call)] {
              const int32_t result = call();
              result_.store(result, std::memory_order_relaxed);
              done_.store(true, std::memory_order_release);
          }) {}
    ~BlockedCall() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    BlockedCall(const BlockedCall&) = delete;
    BlockedCall& operator=(const BlockedCall&) = delete;

    bool done() const { return done_.load(std::memory_order_acquire); }
    // Waits for the call's end; false when it did not end in time.
    bool Finish(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        if (!wait_until([&] { return done(); }, timeout)) {
            return false;
        }
        thread_.join();
        return true;
    }
    int32_t result() const { return result_.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> done_{false};
    std::atomic<int32_t> result_{0};
    std::thread thread_;
};
