/*
 * Starts a child with posix_spawn, collects its output through two pipes and turns its end into a
 * RunResult. Arguments and environment are built as strings first, then as the pointer arrays that
 * the spawn call takes. One poll loop watches both pipes and, where it could be opened, a pidfd
 * that signals the child's exit. A child not yet reaped when the loop ends is killed and reaped
 * before its status is decoded.
 */
#include "tests/support/run_duskrend.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// Owns one descriptor, with -1 for none, so that the early returns in RunProgram close the pipe
// ends opened so far.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { Reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // The -1 left behind makes a second call do nothing and tells the poll loop that this pipe is
    // finished.
    void Reset() {
        if (fd_ >= 0) {
            close(fd_);
        }
        fd_ = -1;
    }
    int* out() { return &fd_; }

private:
    int fd_ = -1;
};

// Copies the inherited variables that env does not name, then appends env's own: with PATH=/bin
// inherited and {PATH, /x} in env, only PATH=/x remains.
std::vector<std::string> MergedEnvironment(const EnvList& env) {
    std::vector<std::string> merged;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const auto& [key, value] : env) {
            replaced = replaced || key == name;
        }
        if (!replaced) {
            merged.emplace_back(text);
        }
    }
    for (const auto& [key, value] : env) {
        merged.push_back(key + "=" + value);
    }
    return merged;
}

// The pointers lead into `strings`, which must stay alive and unchanged while they are in use. The
// final null marks the end of the array.
std::vector<char*> PointerArray(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (std::string& s : strings) {
        pointers.push_back(s.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// An exit with status 3 gives 3; a death by SIGKILL (9) gives 128 + 9 = 137.
int DecodeStatus(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return -1;
}

// The error is a parameter because posix_spawn returns its code, while pipe2 leaves it in errno.
RunResult SpawnFailure(const std::string& what, int error) {
    RunResult result;
    result.exit_code = -1;
    result.err = "RunProgram: " + what + ": " + std::strerror(error);
    return result;
}

}  // namespace

const char* DuskrendBinaryPath() {
    return DUSKREND_BINARY;
}

RunResult RunDuskrend(const std::vector<std::string>& args, const EnvList& env, int timeout_seconds) {
    return RunProgram(DuskrendBinaryPath(), args, env, timeout_seconds);
}

RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const EnvList& env, int timeout_seconds) {
    Fd out_read, out_write, err_read, err_write;
    int out_pipe[2], err_pipe[2];
    // O_CLOEXEC closes these descriptors in the started program; the copies that dup2 makes at 1
    // and 2 do not carry the flag.
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        return SpawnFailure("pipe", errno);
    }
    *out_read.out() = out_pipe[0];
    *out_write.out() = out_pipe[1];
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        return SpawnFailure("pipe", errno);
    }
    *err_read.out() = err_pipe[0];
    *err_write.out() = err_pipe[1];

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A child that reads stdin gets end of file at once instead of waiting for input.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);

    std::vector<std::string> argv_strings{program};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<std::string> env_strings = MergedEnvironment(env);
    std::vector<char*> argv = PointerArray(argv_strings);
    std::vector<char*> envp = PointerArray(env_strings);

    pid_t pid = -1;
    const int spawn_error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawn_error != 0) {
        return SpawnFailure("cannot start " + program, spawn_error);
    }
    // While the parent held a write end, its pipe would never report end of file.
    out_write.Reset();
    err_write.Reset();
    // A pidfd becomes readable when the process ends, so one poll can wait for output and exit
    // together.
    Fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));

    RunResult result;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    bool exited = false;
    int status = 0;
    // Drain both pipes while the child runs so neither side blocks on a full pipe; stop when
    // both pipes are closed and the child has exited, or at the deadline.
    while (out_read.get() >= 0 || err_read.get() >= 0 || !exited) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            result.timed_out = true;
            break;
        }
        // Entry i of all three arrays describes the same descriptor; a null sink marks the pidfd.
        pollfd fds[3];
        Fd* owners[3];
        std::string* sinks[3];
        nfds_t count = 0;
        for (auto [fd, sink] : {std::pair{&out_read, &result.out}, std::pair{&err_read, &result.err}}) {
            if (fd->get() >= 0) {
                fds[count] = {fd->get(), POLLIN, 0};
                owners[count] = fd;
                sinks[count++] = sink;
            }
        }
        if (!exited && pidfd.get() >= 0) {
            fds[count] = {pidfd.get(), POLLIN, 0};
            owners[count] = &pidfd;
            sinks[count++] = nullptr;
        }
        if (!exited && pidfd.get() < 0 && count == 0) {
            // No pidfd (old kernel) and output closed: the child ends soon after.
            exited = waitpid(pid, &status, 0) == pid;
            continue;
        }
        // After EINTR, ready is -1, so the loop below is skipped and the remaining time is
        // computed afresh.
        const int ready = poll(fds, count, static_cast<int>(left));
        if (ready < 0 && errno != EINTR) {
            break;
        }
        for (nfds_t i = 0; i < count && ready > 0; ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            if (sinks[i] == nullptr) {
                exited = waitpid(pid, &status, 0) == pid;
                continue;
            }
            char buffer[65536];
            // Takes up to 65536 bytes per pass and leaves the rest to later polls. End of file, or
            // an error other than EINTR, closes the pipe.
            const ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                owners[i]->Reset();
            }
        }
    }

    // SIGKILL cannot be caught, so the wait that follows is short, and it collects the status
    // decoded below.
    if (!exited) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    if (result.timed_out) {
        result.err += "\n[RunProgram: killed after a timeout of " + std::to_string(timeout_seconds) + " s]\n";
    }
    result.exit_code = DecodeStatus(status);
    return result;
}
