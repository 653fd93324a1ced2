// The service libraries through a guest program's imports, with the content profile read at
// start-up.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/common/temp_folder.h"
#include "tests/support/run_duskrend.h"
#include "tests/support/temp_file.h"

namespace {

// Builds a 28-byte profile: the 8-character tag without its terminator, p0 at offset 8, p1 at
// offset 12, and 12 zero bytes to the end. The numbers are copied in the host's byte order.
std::vector<uint8_t> content_profile(int32_t p0, int32_t p1) {
    std::vector<uint8_t> bytes(28, 0);
    std::memcpy(bytes.data(), "RGCONT01", 8);
    std::memcpy(bytes.data() + 8, &p0, 4);
    std::memcpy(bytes.data() + 12, &p1, 4);
    return bytes;
}

TEST(ServicesGuestRun, GuestExitsWithItsAnswers) {
    TempFolder game;
    // The second value is the one the guest reads as parameter 1, as the log line below shows. It
    // gives 12 * 10 = 120, and 3 + 5 + 1 + 0 bring the exit code to 129, so a wrong answer from
    // one service changes the sum.
    const TempFile profile = WriteTempFile(content_profile(3, 12));
    const RunResult run = RunDuskrend({SERVICES_GUEST_IMAGE, "--cpu-only", "--timeout", "20",
                                       "--content-profile", profile.path(), "--app0",
                                       game.path().string(), "--user",
                                       (game.path() / "user").string()},
                                      {{"DUSKREND_LANGUAGE", "5"}});
    EXPECT_FALSE(run.timed_out);
    // parameter 12 * 10 + user 1 * 3 + language 5 + first HTTP identifier 1 + offline state 0
    EXPECT_EQ(run.exit_code, 129) << run.out << run.err;
    EXPECT_THAT(run.out, ::testing::HasSubstr("Runtime: AppContent parameter 1 = 12\n"));
    EXPECT_THAT(run.out, ::testing::HasSubstr("Runtime: AppContent host provider loaded; references=1\n"));
}

TEST(ServicesGuestRun, ProfilesRefusedOrMissing) {
    TempFolder game;
    // A first value of 2 makes the profile invalid, and the run ends with status 1.
    const TempFile bad = WriteTempFile(content_profile(2, 0));
    RunResult run = RunDuskrend({SERVICES_GUEST_IMAGE, "--cpu-only", "--content-profile", bad.path()});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_THAT(run.err, ::testing::HasSubstr("ERROR: invalid or late content profile\n"));
    // Leaving the profile out is not refused in the same way: the run stops with its own status,
    // 21, and the message names the missing option.
    run = RunDuskrend({SERVICES_GUEST_IMAGE, "--cpu-only", "--timeout", "20"});
    EXPECT_EQ(run.exit_code, 21) << run.out << run.err;
    EXPECT_THAT(run.err, ::testing::HasSubstr("STOP: AppContent needs --content-profile\n"));
}

} // namespace
