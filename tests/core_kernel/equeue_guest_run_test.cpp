// The event-queue guest program run through duskrend: every queue export it uses is bound
// through its import slot to the symbol registry.
#include <gtest/gtest.h>

#include "tests/support/run_duskrend.h"

namespace {

TEST(EqueueGuestRun, TimerUserEventTimeoutKeventAndDeleteThroughImports) {
    const RunResult run = RunDuskrend({EQUEUE_GUEST_IMAGE, "--cpu-only", "--timeout", "20"});
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 0) << "failed check " << run.exit_code << "\n" << run.out << run.err;
}

} // namespace
