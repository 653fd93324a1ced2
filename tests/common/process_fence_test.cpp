// The heavy process fence: where the host offers it, it works from any thread of the process,
// the first call included (a fence the process never registered for fails); where it does not,
// it says so, and the callers keep full fences on their side.
#include <thread>

#include <gtest/gtest.h>

#include "platform/process_fence.h"

namespace {

TEST(ProcessFence, WorksFromEveryThreadWhereAvailable) {
    bool from_other = false;
    std::thread other([&] { from_other = Platform::HeavyProcessFence(); });
    other.join();
    const bool available = Platform::HeavyProcessFenceAvailable();
    EXPECT_EQ(from_other, available);
    EXPECT_EQ(Platform::HeavyProcessFence(), available);
}

} // namespace
