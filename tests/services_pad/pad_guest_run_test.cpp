// The pad and the IME dialog through a guest program's imports, bound by NID.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/run_duskrend.h"

namespace {

TEST(PadGuestRun, GuestReadsThePadAndGetsItsName) {
    const RunResult run = RunDuskrend({PAD_GUEST_IMAGE, "--cpu-only", "--timeout", "20"},
                                      {{"DUSKREND_IME_TEXT", "Ana"}});
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 42) << run.out << run.err;
    EXPECT_THAT(run.out, ::testing::HasSubstr(
                             "Runtime: pad opened for user 1 (SDL gamepad or keyboard)\n"));
    EXPECT_THAT(run.out, ::testing::HasSubstr("Runtime: ImeDialog text: Ana\n"));
}

} // namespace
