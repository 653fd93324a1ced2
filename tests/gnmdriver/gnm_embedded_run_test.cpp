// duskrend on a packed guest that binds the built-in shaders: in the real runtime the programs
// lie in guest memory the guest can read, below 2^40, each followed by its block.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/run_duskrend.h"

namespace {

TEST(GnmEmbeddedRun, GuestReadsTheBuiltinProgramsItsRunsName) {
    const RunResult run = RunDuskrend({GNM_EMBEDDED_GUEST_IMAGE, "--timeout", "20"},
                                      {{"DUSKREND_GPU_HEADLESS", "1"}});
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_THAT(run.out + run.err, testing::HasSubstr("Unknown shader id 2"));
}

} // namespace
