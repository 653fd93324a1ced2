#pragma once
// Runs a part of a test in a fresh process: for switches the product reads once per process,
// which a test run whole in one program would otherwise see as an earlier test left them.
#include <cstdio>
#include <cstdlib>
#include <functional>

#include <sys/wait.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace TestSupport {

// True in the child RunInFreshProcess starts. A fixture sets a switch the product reads once per
// process only there, so that the parent, which runs the fixture too, keeps it unread.
inline bool InFreshProcess() {
    return !GTEST_FLAG_GET(internal_run_death_test).empty();
}

// The child's exit code when its body skipped the test and nothing failed.
inline constexpr int kFreshProcessSkipped = 2;

// The child's side: runs the body and prints its failures on standard error (the child's test
// events are not reported); 1 when there were any, kFreshProcessSkipped when it skipped.
inline int RunPrintingFailures(const std::function<void()>& body) {
    testing::TestPartResultArray results;
    {
        testing::ScopedFakeTestPartResultReporter reporter(
            testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
        body();
    }
    bool failed = false;
    bool skipped = false;
    for (int i = 0; i < results.size(); ++i) {
        const testing::TestPartResult& result = results.GetTestPartResult(i);
        skipped = skipped || result.skipped();
        if (result.failed()) {
            failed = true;
            std::fprintf(stderr, "%s:%d: Failure\n%s\n",
                         result.file_name() != nullptr ? result.file_name() : "?",
                         result.line_number(), result.message());
        }
    }
    std::fflush(stdout);
    std::fflush(stderr);
    return failed ? 1 : skipped ? kFreshProcessSkipped : 0;
}

// The test is run again alone in a new process up to this call, where the body runs and the
// process ends; the child's failures show in the failure here, and its skip as this test's.
inline void RunInFreshProcess(const std::function<void()>& body) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    bool skipped = false;
    EXPECT_EXIT(std::_Exit(RunPrintingFailures(body)),
                [&skipped](int status) {
                    skipped = WIFEXITED(status) && WEXITSTATUS(status) == kFreshProcessSkipped;
                    return WIFEXITED(status) && (WEXITSTATUS(status) == 0 || skipped);
                },
                "");
    if (skipped) {
        GTEST_SKIP() << "skipped in the fresh process";
    }
}

} // namespace TestSupport
