#pragma once
// Small helpers of the setup tests: a temporary setup folder and running a tool.
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/common/temp_folder.h"

// Standard output of a shell command line; the exit status in `status`.
inline std::string RunTool(const std::string& command, int* status = nullptr) {
    std::string out;
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        out.append(buffer, got);
    }
    const int raw = pclose(pipe);
    if (status != nullptr) {
        *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }
    return out;
}

inline std::string Str(const std::filesystem::path& path) {
    return path.string();
}

// Whether the process `pid` (not necessarily a child of this one) ends within the timeout;
// waits on the process itself, not by polling.
inline bool EndsWithin(pid_t pid, int timeout_ms) {
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) {
        return errno == ESRCH;
    }
    pollfd entry{fd, POLLIN, 0};
    const bool ended = poll(&entry, 1, timeout_ms) == 1;
    close(fd);
    return ended;
}
