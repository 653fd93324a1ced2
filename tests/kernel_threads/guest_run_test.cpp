// The guest thread program run through duskrend: threads reached through import slots, the
// TCB through the redirected gs load, TLS copied from the image's template.
#include <gtest/gtest.h>

#include "tests/support/run_duskrend.h"

namespace {

TEST(ThreadsGuestRun, TwoThreadsSeeOwnTcbAndTlsAndExitValuesAddUp) {
    const RunResult run = RunDuskrend({THREADS_GUEST_IMAGE, "--cpu-only", "--timeout", "20"});
    EXPECT_FALSE(run.timed_out);
    // 10 from the returning thread plus 5 from scePthreadExit; above 100 names a failed check.
    EXPECT_EQ(run.exit_code, 15) << run.out << run.err;
}

} // namespace

namespace {

TEST(SyncGuestRun, RingThroughImportedMutexesAndConditionsLosesNothing) {
    const RunResult run = RunDuskrend({SYNC_GUEST_IMAGE, "--cpu-only", "--timeout", "20"});
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 0) << "failed check " << run.exit_code << "\n" << run.err;
}

} // namespace
