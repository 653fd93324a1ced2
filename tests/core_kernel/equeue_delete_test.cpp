// Deleting a queue while threads wait on it, while a GPU-side thread triggers it and while its
// timer fires on the kernel-service thread: the waiters wake with the unknown-handle error and
// the last holder frees the queue. Also built under ThreadSanitizer.

#include <atomic>
#include <memory>
#include <thread>

#include "tests/core_kernel/equeue_test_support.h"

namespace {

using namespace EqueueTest;

constexpr int kRounds = 1000;

// Waits until something other than a delivered event ends the wait; returns that result.
int32_t WaitUntilFailure(int32_t handle, int kind, std::atomic<bool>& started) {
    for (;;) {
        GuestEventRecord record{};
        int32_t result = 0;
        started.store(true, std::memory_order_release);
        started.notify_one();
        if (kind == 0) {
            int32_t count = -1;
            result = sceKernelWaitEqueue(handle, &record, 1, &count, nullptr);
            // A wait that found the queue and then lost it stores count 0; one that came after
            // the delete returns before touching it.
            if (result != 0 && count != 0 && count != -1) {
                return 1;
            }
        } else if (kind == 1) {
            int32_t count = -1;
            const uint32_t timeout = 10'000'000;
            result = sceKernelWaitEqueue(handle, &record, 1, &count, &timeout);
        } else {
            result = posix_kevent(handle, nullptr, 0, &record, 1, nullptr);
            if (result == -1) {
                return *duskrend_gpu_errno() == 9 ? kEqueueUnknownHandle : 2;
            }
            result = 0;
        }
        if (result != 0) {
            return result;
        }
    }
}

TEST(EqueueDelete, WaitersWakeWithAnErrorAndTheLastHolderFreesTheQueue) {
    kernel_service_start();
    int woken_while_held = 0;
    for (int round = 0; round < kRounds; ++round) {
        int64_t value = 0;
        ASSERT_EQ(sceKernelCreateEqueue(&value, "doomed"), 0);
        const auto handle = static_cast<int32_t>(value);
        ASSERT_EQ(sceKernelAddUserEvent(handle, 1), 0);
        ASSERT_EQ(AddTimerEvent(handle, 2, 1'000, 0), 0);
        std::weak_ptr<KernelEventQueue> watch = FindEventQueue(handle);
        {
            KernelEvent eop;
            eop.record = Change(0x40, kGraphicsCore, EV_ADD);
            ASSERT_TRUE(FindEventQueue(handle)->AddEvent(std::move(eop)));
        }

        std::atomic<bool> started{false};
        std::atomic<int32_t> waiter_result{0};
        std::thread waiter([&, handle, kind = round % 3] {
            waiter_result.store(WaitUntilFailure(handle, kind, started));
        });
        std::atomic<bool> gpu_holds{false};
        std::thread gpu([&, handle] {
            const std::shared_ptr<KernelEventQueue> held = FindEventQueue(handle);
            gpu_holds.store(held != nullptr);
            for (int i = 0; held != nullptr && i < 20; ++i) {
                held->TriggerEvent(0x41, kGraphicsCore, static_cast<uint64_t>(i));  // no match: wakes only
            }
        });
        started.wait(false, std::memory_order_acquire);
        ASSERT_EQ(DeleteEventQueue(handle), 0);
        waiter.join();
        gpu.join();
        ASSERT_EQ(waiter_result.load(), kEqueueUnknownHandle) << "round " << round;
        DrainKernelService();  // a timer expiry that found the queue just before the delete
        EXPECT_TRUE(watch.expired()) << "round " << round;
        EXPECT_EQ(FindEventQueue(handle), nullptr);
        EXPECT_EQ(sceKernelAddUserEvent(handle, 1), kEqueueUnknownHandle);
        woken_while_held += gpu_holds.load() ? 1 : 0;
    }
    // Most rounds find the GPU thread still holding the queue at the delete.
    EXPECT_GT(woken_while_held, 0);
}

// A holder that outlives the delete: its operations fail or find nothing, nothing crashes, and
// the object goes when it lets go.
TEST(EqueueDelete, HolderAfterDeleteSeesAClosedQueue) {
    kernel_service_start();
    int64_t value = 0;
    ASSERT_EQ(sceKernelCreateEqueue(&value, "held"), 0);
    const auto handle = static_cast<int32_t>(value);
    ASSERT_EQ(sceKernelAddUserEvent(handle, 1), 0);
    std::shared_ptr<KernelEventQueue> held = FindEventQueue(handle);
    ASSERT_EQ(DeleteEventQueue(handle), 0);
    EXPECT_TRUE(held->IsClosed());
    EXPECT_FALSE(held->TriggerEvent(1, kUser, 5));
    EXPECT_FALSE(held->HasEvent(1, kUser));
    KernelEvent again;
    again.record = Change(1, kUser, EV_ADD);
    EXPECT_FALSE(held->AddEvent(std::move(again)));
    GuestEventRecord record{};
    EXPECT_EQ(held->WaitForEvents(&record, 1, std::nullopt), kEventQueueClosed);
    EXPECT_EQ(held->WaitForEvents(&record, 1, 0), kEventQueueClosed);
    std::weak_ptr<KernelEventQueue> watch = held;
    held.reset();
    EXPECT_TRUE(watch.expired());
}

} // namespace
