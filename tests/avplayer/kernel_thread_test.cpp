// The HLE thread wrapper: stop tokens, joins, and a join from the wrapped thread itself.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <string>

#include "core/libraries/avplayer/kernel_thread.h"
#include "runtime/kernel/threads/guest_thread.h"

namespace {

using Libraries::Kernel::Thread;

// Blocks until stop is requested, as the source's threads do.
void WaitForStop(std::stop_token stop) {
    // The mutex and condition variable are local, so nobody can notify them, and the predicate is
    // false forever. Only the stop request ends the wait.
    std::mutex mutex;
    std::condition_variable_any cv;
    std::unique_lock lock(mutex);
    cv.wait(lock, stop, [] { return false; });
}

TEST(HleThreadTest, DestructionStopsAndJoins) {
    std::atomic<bool> ended{false};
    {
        Thread thread;
        thread.Run([&](std::stop_token stop) {
            WaitForStop(stop);
            ended = true;
        });
        EXPECT_TRUE(thread.IsJoinable());
    }
    // True only if the destructor did both parts: without the stop request the body never ends,
    // without the join the flag could still be false here.
    EXPECT_TRUE(ended);
}

TEST(HleThreadTest, ASecondRunStopsTheFirst) {
    std::atomic<int> ended{0};
    Thread thread;
    thread.Run([&](std::stop_token stop) {
        WaitForStop(stop);
        ended++;
    });
    // The first body adds 1 once stopped and this one adds 10, so 11 shows that both ran to their
    // end.
    thread.Run([&](std::stop_token) { ended += 10; });
    thread.Join();
    EXPECT_EQ(ended, 11);
    EXPECT_FALSE(thread.IsJoinable());
}

TEST(HleThreadTest, AJoinFromTheThreadItselfReturnsAndTheGuestRecordIsNamed) {
    Thread thread;
    std::promise<std::string> name;
    thread.Run([&](std::stop_token) {
        // The promise is set only after this self-join returns, so a deadlock here shows up as the
        // timed wait running out.
        thread.Join();
        name.set_value(current_guest_thread()->name);
    });
    auto future = name.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(future.get(), "duskrend:hle");
    thread.Join();
}

} // namespace
