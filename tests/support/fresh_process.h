#pragma once
// Runs a part of a test in a fresh process: for switches the product reads once per process,
// which a test run whole in one program would otherwise see as an earlier test left them.
#include <cstdio>
#include <cstdlib>
#include <functional>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace TestSupport {

// The child's side: runs the body and prints its failures on standard error (the child's test
// events are not reported); 1 when there were any.
inline int RunPrintingFailures(const std::function<void()>& body) {
    testing::TestPartResultArray results;
    {
        testing::ScopedFakeTestPartResultReporter reporter(
            testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
        body();
    }
    bool failed = false;
    for (int i = 0; i < results.size(); ++i) {
        const testing::TestPartResult& result = results.GetTestPartResult(i);
        if (result.failed()) {
            failed = true;
            std::fprintf(stderr, "%s:%d: Failure\n%s\n",
                         result.file_name() != nullptr ? result.file_name() : "?",
                         result.line_number(), result.message());
        }
    }
    std::fflush(stdout);
    std::fflush(stderr);
    return failed ? 1 : 0;
}

// The test is run again alone in a new process up to this call, where the body runs and the
// process ends; the child's failures show in the failure here.
inline void RunInFreshProcess(const std::function<void()>& body) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(RunPrintingFailures(body)), testing::ExitedWithCode(0), "");
}

} // namespace TestSupport
