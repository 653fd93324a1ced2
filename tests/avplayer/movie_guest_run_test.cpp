// A guest program plays the H.264+AAC movie through its real libSceAvPlayer imports under
// --cpu-only, with its own allocators and no file callbacks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/run_duskrend.h"

namespace {

TEST(AvPlayerGuestRun, PlaysTheMovieToItsEnd) {
    const std::string movies = AVPLAYER_MOVIES;
    // What ffmpeg itself decodes from the movie.
    const uint64_t frames =
        std::filesystem::file_size(movies + "/h264_aac.nv12") / (320 * 180 * 3 / 2);
    const uint64_t audio_bytes = std::filesystem::file_size(movies + "/h264_aac.s16");
    ASSERT_EQ(frames, 50u);
    const RunResult run = RunDuskrend(
        {AVPLAYER_MOVIE_GUEST_IMAGE, "--cpu-only", "--timeout", "30", "--app0", movies});
    EXPECT_FALSE(run.timed_out);
    const std::string counts = "movie_guest: frames=" + std::to_string(frames) +
                               " audio_bytes=" + std::to_string(audio_bytes) +
                               " stops=1 close=0 live=0 luma=";
    EXPECT_THAT(run.out, ::testing::HasSubstr(counts)) << run.out << run.err;
    EXPECT_EQ(run.exit_code, static_cast<int>((frames + audio_bytes + 1) % 200)) << run.err;
}

TEST(AvPlayerGuestRun, OnlyThePrintfImportStaysUnresolved) {
    const RunResult run =
        RunDuskrend({AVPLAYER_MOVIE_GUEST_IMAGE, "--cpu-only", "--check-imports"}, {}, 20);
    EXPECT_EQ(run.exit_code, 1) << run.err;
    // The other seven imports bind; the name table does not know sceAvPlayerPrintf's NID.
    EXPECT_THAT(run.out, ::testing::ContainsRegex("MISSING: [A-Za-z0-9+-]{11}#libSceAvPlayer "));
    EXPECT_THAT(run.out, ::testing::HasSubstr("Imports: 1 missing\n")) << run.out;
}

} // namespace
