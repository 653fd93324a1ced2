// The Vulkan fixtures on a machine without lavapipe: this test program run again with the
// driver file named missing, and no other driver for the loader to find.
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/run_duskrend.h"

namespace {

using testing::HasSubstr;
using testing::Not;

TEST(LavapipeFixtures, WithoutLavapipeEachTestFailsAndTheRunGoesOn) {
    // One fixture of each kind built on the lavapipe fixture.
    const char* fixtures[] = {"SchedulerTest",    "PoolTest",      "GpuProfilerTest", "SemaphoreTest",
                              "HostFormatTest",   "RuntimeBufferTest", "RuntimeCopyTest",
                              "RuntimeSamplesTest", "StagingBufferPoolTest"};
    std::string filter = "--gtest_filter=";
    for (const char* fixture : fixtures) {
        filter += std::string{fixture} + ".*:";
    }
    const std::string missing = "/nonexistent/lvp_icd.json";
    const RunResult r = RunProgram(std::filesystem::read_symlink("/proc/self/exe").string(), {filter},
                                   {{"DUSKREND_TEST_LAVAPIPE_ICD", missing}, {"VK_ICD_FILENAMES", missing}});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_THAT(r.out, HasSubstr("lavapipe is not installed (" + missing + ")"));
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("Assertion Failed")));
    for (const char* fixture : fixtures) {
        EXPECT_THAT(r.out, HasSubstr(std::string{"[  FAILED  ] "} + fixture + ".")) << fixture;
    }
    EXPECT_THAT(r.out, Not(HasSubstr("[       OK ]")));
}

} // namespace
