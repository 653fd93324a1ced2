/*
 * Runs a private Xvfb server for as long as an object lives and points DISPLAY at it. The
 * constructor remembers the old DISPLAY, spawns the server with the write end of a pipe and reads
 * the display number back through the other end; only a complete start sets ready_. A failed step
 * is reported as a test failure and the constructor returns early, so Ready() tells the outcome.
 * The destructor stops and reaps a spawned server, then restores DISPLAY, however far the start
 * got.
 */
#include "tests/vulkan/harness/xvfb_display.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace VulkanTest {

XvfbDisplay::XvfbDisplay(int stop_timeout_ms) : stop_timeout_ms_(stop_timeout_ms) {
    if (const char* display = std::getenv("DISPLAY")) {
        had_display_ = true;
        old_display_ = display;
    }
    int fds[2];
    if (pipe(fds) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return;
    }
    // Only the read end is closed on exec: the server must inherit the write end, whose number it
    // gets as an argument.
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    const std::string fd_text = std::to_string(fds[1]);
    // -displayfd: Xvfb picks a free display and writes its number once it takes connections.
    const char* argv[] = {"Xvfb", "-displayfd", fd_text.c_str(), "-screen", "0",
                          "1024x768x24", "-nolisten", "tcp", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const int spawned = posix_spawnp(&pid_, "Xvfb", &actions, nullptr,
                                     const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    // If the parent kept this end open, a server that dies early would cause no end of file, and
    // the loop below would sit out its timeout.
    close(fds[1]);
    if (spawned != 0) {
        pid_ = -1;
        close(fds[0]);
        ADD_FAILURE() << "Xvfb could not be started (" << std::strerror(spawned)
                      << "); install xvfb";
        return;
    }
    std::string number;
    pollfd poll_fd{fds[0], POLLIN, 0};
    while (true) {
        const int ready = poll(&poll_fd, 1, 10000);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            break;
        }
        char c;
        if (read(fds[0], &c, 1) != 1 || c == '\n') {
            break;
        }
        number.push_back(c);
    }
    close(fds[0]);
    if (number.empty()) {
        ADD_FAILURE() << "Xvfb did not report a display within 10 s";
        return;
    }
    name_ = ":" + number;
    setenv("DISPLAY", name_.c_str(), 1);
    ready_ = true;
}

namespace {

// Whether the child `pid` has ended within `timeout_ms`, waiting on the process itself.
bool ChildEndsWithin(pid_t pid, int timeout_ms) {
    // A pidfd turns readable when the process ends, even before it is reaped. If none can be
    // opened for a reason other than ESRCH, the answer is false and the caller kills at once.
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) {
        return errno == ESRCH;
    }
    pollfd entry{fd, POLLIN, 0};
    int ready;
    do {
        ready = poll(&entry, 1, timeout_ms);
    } while (ready < 0 && errno == EINTR);
    close(fd);
    return ready == 1;
}

} // namespace

XvfbDisplay::~XvfbDisplay() {
    if (pid_ > 0) {
        // A server that does not heed SIGTERM (seen on a loaded machine) must not hold the
        // test program past its end: it is killed after a bounded wait.
        kill(pid_, SIGTERM);
        if (!ChildEndsWithin(pid_, stop_timeout_ms_)) {
            kill(pid_, SIGKILL);
        }
        // Reaping comes last: until then the pid stays taken, so the SIGKILL above cannot reach
        // another process.
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (had_display_) {
        setenv("DISPLAY", old_display_.c_str(), 1);
    } else {
        unsetenv("DISPLAY");
    }
}

} // namespace VulkanTest
