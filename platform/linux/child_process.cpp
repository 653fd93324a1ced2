#include "platform/child_process.h"

#include <atomic>
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace Platform {

namespace {

// Process groups of children not yet waited for, read by the signal handler.
constexpr int kChildSlots = 8;
std::atomic<pid_t> g_child_groups[kChildSlots];

void RememberGroup(pid_t group) {
    for (std::atomic<pid_t>& slot : g_child_groups) {
        pid_t empty = 0;
        if (slot.compare_exchange_strong(empty, group)) {
            return;
        }
    }
}

void ForgetGroup(pid_t group) {
    for (std::atomic<pid_t>& slot : g_child_groups) {
        pid_t expected = group;
        if (slot.compare_exchange_strong(expected, 0)) {
            return;
        }
    }
}

void EndChildGroupsAndDie(int signal_number) {
    for (std::atomic<pid_t>& slot : g_child_groups) {
        const pid_t group = slot.load();
        if (group > 0) {
            kill(-group, SIGKILL);
        }
    }
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

// The descriptor as `target`, kept open across exec (dup2 onto itself would keep the
// close-on-exec flag).
bool MoveTo(int fd, int target) {
    if (fd == target) {
        return fcntl(fd, F_SETFD, 0) == 0;
    }
    return dup2(fd, target) == target;
}

// Between fork and exec: async-signal-safe calls only.
[[noreturn]] void ExecChild(pid_t parent, int output, int report, const char* folder,
                            char* const* argv) {
    setpgid(0, 0);
    // Killed with the thread that started it, so a killed setup leaves nothing running.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int error = 0;
    if (getppid() != parent) {
        _exit(127);
    }
    const int input = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (input < 0 || !MoveTo(input, STDIN_FILENO) || !MoveTo(output, STDOUT_FILENO) ||
        !MoveTo(output, STDERR_FILENO) || (folder != nullptr && chdir(folder) != 0)) {
        error = errno;
    }
    if (error == 0) {
        // Default signal handling and nothing blocked, whatever this process ignores or masks.
        struct sigaction default_action = {};
        default_action.sa_handler = SIG_DFL;
        for (int number = 1; number < NSIG; ++number) {
            sigaction(number, &default_action, nullptr);
        }
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(argv[0], argv, environ);
        error = errno;
    }
    (void)!write(report, &error, sizeof(error));
    _exit(127);
}

} // namespace

int StartChildWithJoinedOutput(const std::vector<std::string>& args, const std::string& folder,
                               ChildProcess& child) {
    if (args.empty()) {
        return EINVAL;
    }
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    // Both ends close on exec, so no other child started meanwhile keeps the pipe
    // open; dup2 in the child clears the flag on its copies 1 and 2. A second pipe,
    // also closed on exec, carries the reason when the program cannot be started.
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        return errno;
    }
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        const int error = errno;
        close(ends[0]);
        close(ends[1]);
        return error;
    }
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        ExecChild(parent, ends[1], report[1], folder.empty() ? nullptr : folder.c_str(), argv.data());
    }
    const int fork_error = pid < 0 ? errno : 0;
    // The parent's write ends go at once: the pipe ends when the child's copies close.
    close(ends[1]);
    close(report[1]);
    if (fork_error != 0) {
        close(ends[0]);
        close(report[0]);
        return fork_error;
    }
    // Also here, so the group exists before anyone may signal it.
    setpgid(pid, pid);
    RememberGroup(pid);
    int exec_error = 0;
    ssize_t got;
    do {
        got = read(report[0], &exec_error, sizeof(exec_error));
    } while (got < 0 && errno == EINTR);
    close(report[0]);
    if (got > 0) {
        close(ends[0]);
        WaitForChild(pid);
        return exec_error != 0 ? exec_error : ENOEXEC;
    }
    child.process = pid;
    child.output = ends[0];
    return 0;
}

void KillChild(std::intptr_t process) {
    kill(-static_cast<pid_t>(process), SIGKILL);
    kill(static_cast<pid_t>(process), SIGKILL);
}

void EndChildrenWithThisProcess() {
    struct sigaction action = {};
    action.sa_handler = EndChildGroupsAndDie;
    sigemptyset(&action.sa_mask);
    for (const int number : {SIGHUP, SIGINT, SIGTERM}) {
        sigaction(number, &action, nullptr);
    }
}

int64_t WaitForChild(std::intptr_t process) {
    int status = 0;
    pid_t got;
    do {
        got = waitpid(static_cast<pid_t>(process), &status, 0);
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<pid_t>(process)) {
        return -1;
    }
    ForgetGroup(got);
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return -1;
}

} // namespace Platform
