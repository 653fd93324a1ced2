// The audio libraries through a guest program's imports, bound by NID at load time: the port
// plays on the timer, and the decoder request ends the run with its STOP line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/run_duskrend.h"

namespace {

TEST(AudioGuestRun, PortPlaysThenTheDecoderRequestStops) {
    const RunResult run =
        RunDuskrend({AUDIO_GUEST_IMAGE, "--cpu-only", "--timeout", "20"}, {{"DUSKREND_AUDIO", "none"}});
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 21) << run.out << run.err;
    EXPECT_THAT(run.out, testing::HasSubstr("Runtime: audio backend timer (silent)\n"
                                            "Runtime: audio port 0 opened (type 0, 2 ch, s16, 256 frames)\n"));
    EXPECT_THAT(run.out, testing::HasSubstr("Runtime: Ajm context initialized"));
    EXPECT_THAT(run.err, testing::HasSubstr("STOP: Ajm decoder instance for codec 2 (flags 0x10; 0=MP3, "
                                            "1=ATRAC9, 2=AAC) is not implemented\n"));
}

} // namespace
