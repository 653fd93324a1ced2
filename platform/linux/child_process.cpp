#include "platform/child_process.h"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace Platform {

int StartChildWithJoinedOutput(const std::vector<std::string>& args, const std::string& folder,
                               ChildProcess& child) {
    if (args.empty()) {
        return EINVAL;
    }
    // Both ends close on exec, so no other child started meanwhile keeps the pipe
    // open; dup2 in the child clears the flag on its copies 1 and 2.
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        return errno;
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDERR_FILENO);
    if (!folder.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    }
    // The child starts with default signal handling and nothing blocked, whatever
    // this process ignores or masks.
    sigset_t all_signals;
    sigset_t no_signals;
    sigfillset(&all_signals);
    sigemptyset(&no_signals);
    posix_spawnattr_setsigdefault(&attributes, &all_signals);
    posix_spawnattr_setsigmask(&attributes, &no_signals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int error = posix_spawn(&pid, args[0].c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The parent's write end goes at once: the pipe ends when the child's copies close.
    close(ends[1]);
    if (error != 0) {
        close(ends[0]);
        return error;
    }
    child.process = pid;
    child.output = ends[0];
    return 0;
}

void KillChild(std::intptr_t process) {
    kill(static_cast<pid_t>(process), SIGKILL);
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
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return -1;
}

} // namespace Platform
