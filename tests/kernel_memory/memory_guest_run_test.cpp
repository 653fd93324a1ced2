// The memory natives through a guest program's imports, in a real runtime process (guest
// memory at its fixed addresses).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/run_duskrend.h"

namespace {

TEST(MemoryGuestRun, DirectMemoryMappedTwiceSharesItsBytes) {
    const RunResult run = RunDuskrend({MEMORY_GUEST_IMAGE, "--cpu-only", "--timeout", "20"}, {});
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 42) << run.out << run.err;
}

} // namespace
