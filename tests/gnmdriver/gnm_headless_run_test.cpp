// duskrend on a packed guest that calls GnmDriver: with the headless switch the start registers
// GnmDriver without a window and the guest reaches it; without the switch the start opens the
// window, which stops the process when there is no display.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/run_duskrend.h"

namespace {

using testing::HasSubstr;

TEST(GnmHeadlessRun, GuestReachesGnmDriver) {
    const RunResult run = RunDuskrend({GNM_HEADLESS_GUEST_IMAGE, "--timeout", "20"},
                                      {{"DUSKREND_GPU_HEADLESS", "1"}});
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    // One start line, and it is true: no window, no presenter, and the program's rasterizer.
    std::vector<std::string> start_lines;
    std::istringstream out(run.out);
    for (std::string line; std::getline(out, line);) {
        if (line.rfind("GPU: ", 0) == 0 && (line.find("presenter") != std::string::npos ||
                                            line.find("headless") != std::string::npos)) {
            start_lines.push_back(line);
        }
    }
    ASSERT_EQ(start_lines.size(), 1u) << run.out;
    EXPECT_THAT(start_lines[0],
                testing::MatchesRegex("GPU: headless start without a window or presenter; the "
                                      "rasterizer draws; SDK 0x[0-9a-f]{8}, [0-9]+ HLE symbols"));
    EXPECT_THAT(run.err,
                HasSubstr("sceGnmDingDong: vqid 1 names no mapped compute ring; ignored"));
    // The headless start builds the GPU side instead of the windowed presenter's seam.
    EXPECT_THAT(run.err, testing::Not(HasSubstr("Presenter is not built yet")));
}

// The guest's exit code is the number of its first failed check.
TEST(GnmHeadlessRun, GuestWaitsForEndOfPipe) {
    const RunResult run = RunDuskrend(
        {GNM_EOP_GUEST_IMAGE, "--timeout", "30"},
        {{"DUSKREND_GPU_HEADLESS", "1"}, {"DUSKREND_GPU_LOG", "Lib.GnmDriver:info"}});
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    // With the rasterizer attached to the command processor.
    EXPECT_THAT(run.err, HasSubstr("Headless start: device, scheduler, runtime and rasterizer "
                                   "without a window"));
    EXPECT_THAT(run.err, HasSubstr("dcbGpuAddrs[0] (0x10) is not in mapped memory"));
    EXPECT_THAT(run.err, HasSubstr("Submitting a null DCB 0"));
}

// A compute ring: mapped, written, rung; the release raises event 0 on the guest's queue.
TEST(GnmHeadlessRun, GuestComputeRingRaisesItsReleaseEvent) {
    const RunResult run = RunDuskrend(
        {GNM_COMPUTE_GUEST_IMAGE, "--timeout", "30"},
        {{"DUSKREND_GPU_HEADLESS", "1"}, {"DUSKREND_GPU_LOG", "Lib.GnmDriver:debug"}});
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_THAT(run.err, HasSubstr("ASC pipe 0 queue 0 mapped to vqueue 1"));
    EXPECT_THAT(run.err, HasSubstr("vqid 1, offset_dw 12"));
}

TEST(GnmHeadlessRun, WithoutTheSwitchTheStartStopsWithoutADisplay) {
    for (const char* value : {"", "0", "no"}) {
        SCOPED_TRACE(value);
        const RunResult run = RunDuskrend({GNM_HEADLESS_GUEST_IMAGE, "--timeout", "20"},
                                          {{"DUSKREND_GPU_HEADLESS", value},
                                           {"DISPLAY", ""},
                                           {"WAYLAND_DISPLAY", ""}});
        EXPECT_EQ(run.exit_code, 23) << run.out << run.err;
        EXPECT_THAT(run.err, HasSubstr("STOP: GPU library assertion failed"));
        EXPECT_THAT(run.out, testing::Not(HasSubstr("headless start")));
        EXPECT_THAT(run.out, testing::Not(HasSubstr("Entering original")));
    }
}

} // namespace
