/*
 * Drives Vulkan::Semaphore on a real lavapipe device, partly with true host signals and partly
 * through device entries swapped in the global dispatcher. The tests compare the tick the
 * semaphore remembers with what the device counter reports, and check when a wait skips the
 * device, blocks, retries or stops the process. The fake entries read global counters and scripts,
 * so a test sets the ones it relies on before it installs an entry, and the fixture puts the
 * dispatcher back afterwards.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/vulkan/harness/vulkan_harness.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/scheduler/vk_semaphore.h"

namespace {

using namespace std::chrono_literals;

class SemaphoreTest : public VulkanTest::LavapipeTest {
protected:
    void SetUpOnLavapipe() override {
        testing::internal::CaptureStdout();
        instance = std::make_unique<Vulkan::Instance>(-1, true);
        testing::internal::GetCapturedStdout();
        // Taken once the instance exists and before a test swaps an entry. Teardown restores it
        // ahead of instance.reset(), so destruction runs through the real functions.
        saved = VULKAN_HPP_DEFAULT_DISPATCHER;
    }
    void TearDownOnLavapipe() override {
        VULKAN_HPP_DEFAULT_DISPATCHER = saved;
        instance.reset();
        // Checked after the instance is gone, so messages raised by its destruction count too.
        EXPECT_THAT(watch.Unexpected(), testing::ElementsAre());
    }
    // A timeline signal must be larger than the counter's current value, so callers pass rising
    // numbers.
    void HostSignal(const Vulkan::Semaphore& semaphore, uint64_t value) {
        const vk::SemaphoreSignalInfo info{.semaphore = semaphore.Handle(), .value = value};
        ASSERT_EQ(instance->GetDevice().signalSemaphore(info), vk::Result::eSuccess);
    }

    VulkanTest::ValidationWatch watch;
    std::unique_ptr<Vulkan::Instance> instance;
    vk::detail::DispatchLoaderDynamic saved;
};

// Counts the device reads of a semaphore counter, and can answer with a script.
std::atomic<int> g_counter_reads{0};
// Indexed by g_counter_reads: reset that counter whenever this is refilled, or the script starts
// midway.
std::vector<uint64_t> g_scripted_values;
PFN_vkGetSemaphoreCounterValue g_real_counter = nullptr;
VKAPI_ATTR VkResult VKAPI_CALL CountingCounter(VkDevice device, VkSemaphore semaphore,
                                               uint64_t* value) {
    // fetch_add returns the count before this call: with {7, 4, 9}, reads 0 to 2 are scripted and
    // read 3 asks the driver.
    const int read = g_counter_reads.fetch_add(1);
    if (static_cast<size_t>(read) < g_scripted_values.size()) {
        *value = g_scripted_values[read];
        return VK_SUCCESS;
    }
    return g_real_counter(device, semaphore, value);
}

TEST_F(SemaphoreTest, StartValuesAndWaitWithoutDeviceCall) {
    Vulkan::Semaphore semaphore(*instance);
    EXPECT_EQ(semaphore.KnownGpuTick(), 0u);
    EXPECT_EQ(semaphore.CurrentTick(), 1u);
    EXPECT_EQ(semaphore.NextTick(), 1u);
    EXPECT_EQ(semaphore.CurrentTick(), 2u);

    g_counter_reads = 0;
    g_scripted_values.clear();
    // Must be saved before the swap below, or the fallback would call CountingCounter itself.
    g_real_counter = VULKAN_HPP_DEFAULT_DISPATCHER.vkGetSemaphoreCounterValue;
    VULKAN_HPP_DEFAULT_DISPATCHER.vkGetSemaphoreCounterValue = CountingCounter;
    semaphore.Wait(0);
    EXPECT_EQ(g_counter_reads.load(), 0);
    // Nothing is submitted: the host moves the counter to 3 and Refresh makes that the known tick,
    // which then covers the waits for 2 and 3.
    HostSignal(semaphore, 3);
    semaphore.Refresh();
    EXPECT_EQ(semaphore.KnownGpuTick(), 3u);
    const int reads = g_counter_reads.load();
    semaphore.Wait(2);
    semaphore.Wait(3);
    EXPECT_EQ(g_counter_reads.load(), reads) << "ticks already known need no device call";
}

TEST_F(SemaphoreTest, WaitIsReleasedByAHostSignal) {
    Vulkan::Semaphore semaphore(*instance);
    std::atomic<bool> returned{false};
    // The future's destructor joins the thread, and it runs before those of the flag and the
    // semaphore that the lambda refers to.
    auto waiter = std::async(std::launch::async, [&] {
        semaphore.Wait(1);
        returned = true;
    });
    EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
    EXPECT_FALSE(returned.load());
    HostSignal(semaphore, 1);
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(returned.load());
    // There is no Refresh here: the waiting thread itself has to have raised the known tick.
    EXPECT_EQ(semaphore.KnownGpuTick(), 1u);
}

TEST_F(SemaphoreTest, KnownTickNeverMovesBack) {
    Vulkan::Semaphore semaphore(*instance);
    g_counter_reads = 0;
    // The second read falls from 7 to 4 and must be ignored, hence 7, 7, 9 below.
    g_scripted_values = {7, 4, 9};
    g_real_counter = VULKAN_HPP_DEFAULT_DISPATCHER.vkGetSemaphoreCounterValue;
    VULKAN_HPP_DEFAULT_DISPATCHER.vkGetSemaphoreCounterValue = CountingCounter;
    const std::vector<uint64_t> expected{7, 7, 9};
    for (const uint64_t tick : expected) {
        semaphore.Refresh();
        EXPECT_EQ(semaphore.KnownGpuTick(), tick);
    }
    g_scripted_values.clear();
}

// Synchronisation validation, which a process keeps once an earlier test turned it on, makes the
// layer's own timeline tracking time out under these racing reads: a fresh process, without it.
TEST_F(SemaphoreTest, RacingRefreshesSettleOnTheLargerValue) {
    RunInFreshProcess([&] {
        Vulkan::Semaphore semaphore(*instance);
        constexpr uint64_t kLast = 3000;
        std::atomic<bool> stop{false};
        std::atomic<bool> moved_back{false};
        const auto refresher = [&] {
            // Kept per thread: each refresher compares its own successive reads, which must not
            // fall.
            uint64_t seen = 0;
            while (!stop.load()) {
                semaphore.Refresh();
                const uint64_t now = semaphore.KnownGpuTick();
                if (now < seen) {
                    moved_back = true;
                }
                seen = now;
            }
        };
        std::thread a(refresher);
        std::thread b(refresher);
        for (uint64_t value = 1; value <= kLast; ++value) {
            HostSignal(semaphore, value);
        }
        semaphore.Refresh();
        // Stopped after the last refresh and joined before the checks, so a late store of an older
        // value by a refresher would still show.
        stop = true;
        a.join();
        b.join();
        EXPECT_FALSE(moved_back.load());
        EXPECT_EQ(semaphore.KnownGpuTick(), kLast);
    });
}

// Waits that time out are refreshed and retried; a lost device stops the process.
std::atomic<int> g_wait_calls{0};
// VK_TIMEOUT selects the counted script below; another value is returned by every call.
VkResult g_wait_result = VK_TIMEOUT;
int g_timeouts_before_success = 0;
VKAPI_ATTR VkResult VKAPI_CALL ScriptedWait(VkDevice, const VkSemaphoreWaitInfo* info, uint64_t timeout) {
    EXPECT_EQ(timeout, 500'000'000u);
    EXPECT_EQ(info->semaphoreCount, 1u);
    const int call = g_wait_calls.fetch_add(1);
    if (g_wait_result == VK_TIMEOUT) {
        // With 3 set, calls 0, 1 and 2 time out and call 3 succeeds, which makes four calls.
        return call < g_timeouts_before_success ? VK_TIMEOUT : VK_SUCCESS;
    }
    return g_wait_result;
}

TEST_F(SemaphoreTest, TimeOutsKeepWaiting) {
    Vulkan::Semaphore semaphore(*instance);
    g_wait_calls = 0;
    g_wait_result = VK_TIMEOUT;
    g_timeouts_before_success = 3;
    VULKAN_HPP_DEFAULT_DISPATCHER.vkWaitSemaphores = ScriptedWait;
    // Tick 5 is not signalled; the wait ends because the fake entry reports success.
    semaphore.Wait(5);
    EXPECT_EQ(g_wait_calls.load(), 4);
}

TEST_F(SemaphoreTest, FailedWaitsStop) {
    struct StopCase {
        VkResult result;
        const char* message;
    };
    for (const StopCase c : {StopCase{VK_ERROR_DEVICE_LOST, "Waiting for GPU tick 5 failed: ErrorDeviceLost"},
                             StopCase{VK_ERROR_OUT_OF_HOST_MEMORY,
                                      "Waiting for GPU tick 5 failed: ErrorOutOfHostMemory"}}) {
        // The body runs in a child process, so its swapped entry and result do not leak into the
        // next row or test.
        EXPECT_EXIT(
            {
                Vulkan::Semaphore semaphore(*instance);
                g_wait_result = c.result;
                VULKAN_HPP_DEFAULT_DISPATCHER.vkWaitSemaphores = ScriptedWait;
                semaphore.Wait(5);
            },
            testing::ExitedWithCode(23), c.message);
    }
}

} // namespace
