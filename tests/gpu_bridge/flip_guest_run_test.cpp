// A whole run of duskrend (not --cpu-only) under the Xvfb display on lavapipe: a packed guest
// opens VideoOut, registers two display buffers, flips them waiting on its events and exits with
// the flip count it read back; a screenshot taken while it shows green decodes (by ffmpeg) to
// green.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/common/temp_folder.h"
#include "tests/support/run_duskrend.h"
#include "tests/vulkan/harness/vulkan_harness.h"
#include "tests/window/xvfb_environment.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

// The guest's flips: 8 in turn (the last green), then 112 green.
constexpr int kGuestFlips = 120;
constexpr int kAlternatingFlips = 8;

// Waits until `file` is gone, on inotify events of its folder; false at the deadline.
bool WaitUntilRemoved(const fs::path& file, std::chrono::milliseconds limit) {
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    inotify_add_watch(fd, file.parent_path().c_str(), IN_DELETE | IN_MOVED_FROM);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool gone = !fs::exists(file);
    while (!gone && std::chrono::steady_clock::now() < deadline) {
        pollfd ready{fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        poll(&ready, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
        char events[4096];
        while (read(fd, events, sizeof(events)) > 0) {
        }
        gone = !fs::exists(file);
    }
    close(fd);
    return gone;
}

void Touch(const fs::path& file, const char* text) {
    std::ofstream(file) << text;
}

std::vector<fs::path> PngsIn(const fs::path& folder) {
    std::vector<fs::path> found;
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(folder, error)) {
        if (entry.path().extension() == ".png") {
            found.push_back(entry.path());
        }
    }
    return found;
}

class FlipGuestRunTest : public VulkanTest::LavapipeTest {
protected:
    void SetUpOnLavapipe() override { ASSERT_TRUE(WindowTest::XvfbReady()); }
};

TEST_F(FlipGuestRunTest, GuestFlipsItsBuffersAndTheScreenshotShowsItsColour) {
    TempFolder folder;
    const fs::path root = folder.path();
    const fs::path dump_trigger = root / "dump-trigger";
    const fs::path shot_trigger = root / "shot-trigger";
    fs::create_directories(root / "user");
    fs::create_directories(root / "dumps");
    const EnvList env = {
        {"DUSKREND_CONFIG", (root / "settings.ini").string()},
        {"DUSKREND_GPU_USER_DIR", (root / "user").string()},
        {"DUSKREND_FRAME_DUMP_TRIGGER", dump_trigger.string()},
        {"DUSKREND_DUMP_DIR", (root / "dumps").string()},
        {"DUSKREND_SCREENSHOT_TRIGGER", shot_trigger.string()},
        // Each flip is presented before its event returns: the guest is then at most one
        // picture ahead of the screen.
        {"DUSKREND_PRESENT_THREAD", "0"},
        {"DUSKREND_VK_VALIDATION", "1"},
    };
    auto run = std::async(std::launch::async, [&] {
        return RunDuskrend({FLIP_GUEST_IMAGE, "--user", (root / "user").string(), "--timeout",
                            "90"},
                           env, 120);
    });

    // Each prepared game picture takes the dump trigger away; a few past the alternating flips
    // every picture on screen is green.
    int prepared = 0;
    for (; prepared < kAlternatingFlips + 3; ++prepared) {
        Touch(dump_trigger, "1");
        if (!WaitUntilRemoved(dump_trigger, std::chrono::seconds(60))) {
            break;
        }
    }
    EXPECT_EQ(prepared, kAlternatingFlips + 3) << "the guest's pictures stopped coming";
    Touch(shot_trigger, "");
    EXPECT_TRUE(WaitUntilRemoved(shot_trigger, std::chrono::seconds(30)));
    fs::remove(dump_trigger);

    const RunResult result = run.get();
    ASSERT_FALSE(result.timed_out) << result.out << result.err;
    EXPECT_EQ(result.exit_code, kGuestFlips) << result.out << result.err;
    EXPECT_THAT(result.out, HasSubstr("GPU: window and Vulkan presenter ready; SDK 0x"));
    EXPECT_THAT(result.out, testing::Not(HasSubstr("GPU: headless")));
    EXPECT_THAT(result.out, HasSubstr("Screenshot: "));

    const std::vector<fs::path> shots = PngsIn(root / "user");
    ASSERT_EQ(shots.size(), 1u) << result.out;
    // The middle pixel, decoded by ffmpeg into RGBA bytes.
    const RunResult decoded = RunProgram(
        "/usr/bin/ffmpeg", {"-v", "error", "-i", shots.front().string(), "-vf",
                            "crop=1:1:iw/2:ih/2", "-f", "rawvideo", "-pix_fmt", "rgba", "-"});
    ASSERT_EQ(decoded.exit_code, 0) << decoded.err;
    ASSERT_EQ(decoded.out.size(), 4u);
    const auto channel = [&](size_t i) { return static_cast<uint8_t>(decoded.out[i]); };
    EXPECT_LT(channel(0), 40) << result.out << result.err;
    EXPECT_GT(channel(1), 215) << result.out << result.err;
    EXPECT_LT(channel(2), 40);
}

} // namespace
