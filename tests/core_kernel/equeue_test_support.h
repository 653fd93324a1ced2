#pragma once
// Helpers of the event-queue tests: a queue that is deleted at the end of its scope, change
// records, and a non-blocking poll.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/libraries/kernel/equeue.h"
#include "core/libraries/kernel/equeue_exports.h"
#include "runtime/hle/kernel_service.h"

namespace EqueueTest {

using namespace Libraries::Kernel;

constexpr int16_t kUser = static_cast<int16_t>(KernelEventFilter::User);
constexpr int16_t kTimer = static_cast<int16_t>(KernelEventFilter::Timer);
constexpr int16_t kHrTimer = static_cast<int16_t>(KernelEventFilter::HrTimer);
constexpr int16_t kVideoOut = static_cast<int16_t>(KernelEventFilter::VideoOut);
constexpr int16_t kGraphicsCore = static_cast<int16_t>(KernelEventFilter::GraphicsCore);

class ScopedQueue {
public:
    explicit ScopedQueue(const char* name = "test queue") {
        kernel_service_start();
        int64_t value = 0;
        EXPECT_EQ(sceKernelCreateEqueue(&value, name), 0);
        handle = static_cast<int32_t>(value);
    }
    ~ScopedQueue() { DeleteEventQueue(handle); }
    ScopedQueue(const ScopedQueue&) = delete;
    ScopedQueue& operator=(const ScopedQueue&) = delete;

    int32_t handle = 0;
};

inline GuestEventRecord Change(uint64_t ident, int16_t filter, uint16_t flags, uint32_t fflags = 0,
                               int64_t data = 0, uint64_t udata = 0) {
    return GuestEventRecord{ident, filter, flags, fflags, data, udata};
}

// Everything triggered now, without waiting.
inline std::vector<GuestEventRecord> Poll(int32_t handle, int32_t capacity = 8) {
    std::vector<GuestEventRecord> records(static_cast<size_t>(capacity));
    int32_t count = -1;
    const uint32_t no_wait = 0;
    const int32_t result = sceKernelWaitEqueue(handle, records.data(), capacity, &count, &no_wait);
    EXPECT_EQ(result, count == 0 ? kEqueueTimedOut : 0);
    records.resize(static_cast<size_t>(count < 0 ? 0 : count));
    return records;
}

// Handlers queued on the kernel-service thread before this call, and one running now, have
// finished when it returns.
inline void DrainKernelService() {
    std::promise<void> ran;
    boost::asio::steady_timer marker(kernel_service_timer_context(), std::chrono::steady_clock::now());
    marker.async_wait([&ran](const boost::system::error_code&) { ran.set_value(); });
    duskrend_gpu_kernel_service_wake();
    ASSERT_EQ(ran.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

} // namespace EqueueTest
