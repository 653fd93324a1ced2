// The kernel-service thread runs timer waits scheduled on its context after each wake,
// including work scheduled after the context has just run dry.

#include <pthread.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "runtime/hle/kernel_service.h"
#include "runtime/kernel/threads/guest_thread.h"

namespace {

std::string CurrentHostThreadName() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

TEST(KernelService, EachWakeRunsTheTimersScheduledBeforeIt) {
    kernel_service_start();
    boost::asio::io_context& context = kernel_service_timer_context();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::promise<std::string> fired;
        boost::asio::steady_timer timer(context, std::chrono::steady_clock::now());
        timer.async_wait([&fired](const boost::system::error_code&) { fired.set_value(CurrentHostThreadName()); });
        duskrend_gpu_kernel_service_wake();
        std::future<std::string> done = fired.get_future();
        ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        // The host keeps 15 bytes of "duskrend:kernel_service".
        EXPECT_EQ(done.get(), "duskrend:kernel");
    }
}

// A guest timeout still pending when the process exits must not hold up the exit: the stop
// abandons it instead of joining a thread that waits for it to fire.
TEST(KernelService, StopDoesNotWaitForPendingTimers) {
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, so the thread is ours
    EXPECT_EXIT(
        {
            kernel_service_start();
            boost::asio::io_context& context = kernel_service_timer_context();
            std::promise<void> short_fired;
            boost::asio::steady_timer short_timer(context, std::chrono::steady_clock::now());
            boost::asio::steady_timer long_timer(context, std::chrono::seconds(20));
            short_timer.async_wait([&](const boost::system::error_code&) { short_fired.set_value(); });
            long_timer.async_wait([](const boost::system::error_code&) { std::_Exit(3); });
            duskrend_gpu_kernel_service_wake();
            if (short_fired.get_future().wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
                std::_Exit(2);
            }
            const auto start = std::chrono::steady_clock::now();
            kernel_service_stop();
            std::_Exit(std::chrono::steady_clock::now() - start < std::chrono::seconds(5) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, style);
}

TEST(KernelService, ErrnoIsTheCallingThreadsOwnCell) {
    int32_t* main_cell = duskrend_gpu_errno();
    EXPECT_EQ(main_cell, errno_location());
    int32_t* other_cell = nullptr;
    std::thread([&other_cell] { other_cell = duskrend_gpu_errno(); *other_cell = 5; }).join();
    EXPECT_NE(other_cell, main_cell);
}

} // namespace
