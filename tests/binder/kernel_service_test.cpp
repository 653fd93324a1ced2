// The kernel-service thread runs timer waits scheduled on its context after each wake,
// including work scheduled after the context has just run dry.

#include <pthread.h>

#include <chrono>
#include <future>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "runtime/hle/kernel_service.h"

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

} // namespace
