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

namespace {

TEST(KernelObjectsGuestRun, EventFlagsSemaphoresAndRwlocksThroughImports) {
    const RunResult run = RunDuskrend({OBJECTS_GUEST_IMAGE, "--cpu-only", "--timeout", "20"});
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 0) << "failed check " << run.exit_code << "\n" << run.err;
}

TEST(FibersGuestRun, ThreeFibersPassValuesAround) {
    const RunResult run = RunDuskrend({FIBERS_GUEST_IMAGE, "--cpu-only", "--timeout", "20"},
                                      {{"DUSKREND_VERBOSE", "1"}});
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 0) << "failed check " << run.exit_code << "\n" << run.err;
    EXPECT_NE(run.out.find("Runtime: fiber fiber a initialized (4096-byte context, 262144-byte stack)"),
              std::string::npos)
        << run.out;
}

TEST(FibersGuestRun, EntryThatReturnsStopsTheProcess) {
    const RunResult run = RunDuskrend({FIBER_RETURN_GUEST_IMAGE, "--cpu-only", "--timeout", "20"});
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 21) << run.out << run.err;
    EXPECT_NE(run.err.find("STOP: fiber quitter returned from its entry function\n"),
              std::string::npos)
        << run.err;
}

} // namespace
