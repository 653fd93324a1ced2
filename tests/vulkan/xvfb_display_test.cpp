// The private display's server ends with the object even when it ignores SIGTERM.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/vulkan/harness/xvfb_display.h"

namespace {

namespace fs = std::filesystem;

// An "Xvfb" first on PATH that reports display 99 on -displayfd, then ignores SIGTERM.
class StubbornServer : public testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("duskrend-xvfb-stub-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        const fs::path script = dir / "Xvfb";
        std::ofstream(script) << "#!/bin/sh\n"
                                 "trap '' TERM\n"
                                 "echo 99 >&\"$2\"\n"
                                 "while :; do sleep 1; done\n";
        ::chmod(script.c_str(), 0755);
        old_path = std::getenv("PATH");
        ::setenv("PATH", (dir.string() + ":" + old_path).c_str(), 1);
    }
    void TearDown() override {
        ::setenv("PATH", old_path.c_str(), 1);
        fs::remove_all(dir);
    }
    fs::path dir;
    std::string old_path;
};

TEST_F(StubbornServer, IsKilledAfterItsStopTimeout) {
    pid_t server = -1;
    {
        VulkanTest::XvfbDisplay display(100);
        ASSERT_TRUE(display.Ready());
        EXPECT_EQ(display.Name(), ":99");
        server = display.ServerPid();
    }
    ASSERT_GT(server, 0);
    // Reaped: the pid no longer names our child.
    EXPECT_EQ(::kill(server, 0), -1);
}

} // namespace
