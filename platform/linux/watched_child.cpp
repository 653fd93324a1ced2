/*
 * Runs a program as a child tied to the parent's life and waits for its end. The child sends errno
 * through a pipe if exec fails; a successful exec closes the pipe, so the parent reads end of file
 * instead.
 */
#include "platform/watched_child.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include <sys/prctl.h>
#include <sys/wait.h>

namespace Platform {

bool RunWatchedChild(const std::vector<std::string>& args, int* exit_code) {
    if (args.empty()) {
        return false;
    }
    std::vector<char*> argv;
    for (const std::string& arg : args) {
        // The pointers refer to the strings in args, which outlive the exec.
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    // Taken before the fork so that the child can compare it with getppid.
    const pid_t parent = getpid();
    // A pipe closed on exec tells the parent whether exec worked.
    int status_pipe[2];
    if (pipe2(status_pipe, O_CLOEXEC) != 0) {
        return false;
    }
    const pid_t child = fork();
    if (child < 0) {
        close(status_pipe[0]);
        close(status_pipe[1]);
        return false;
    }
    if (child == 0) {
        close(status_pipe[0]);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have ended before the death signal was armed.
        if (getppid() != parent) {
            _exit(127);
        }
        execv(argv[0], argv.data());
        const int error = errno;
        (void)!write(status_pipe[1], &error, sizeof(error));
        _exit(127);
    }
    // While the parent held this end open, its read would never see end of file.
    close(status_pipe[1]);
    int exec_error = 0;
    ssize_t got;
    do {
        got = read(status_pipe[0], &exec_error, sizeof(exec_error));
    } while (got < 0 && errno == EINTR);
    close(status_pipe[0]);
    int status = 0;
    pid_t waited;
    do {
        // Waits after a failed exec too, so no zombie is left.
        waited = waitpid(child, &status, 0);
    } while (waited < 0 && errno == EINTR);
    // Bytes in the pipe are the errno of a failed execv.
    if (got > 0) {
        return false;
    }
    // Without a status to decode the code is 1; otherwise a child ended by SIGKILL (9), for
    // example, gives 137.
    if (waited != child) {
        *exit_code = 1;
    } else if (WIFSIGNALED(status)) {
        *exit_code = 128 + WTERMSIG(status);
    } else {
        *exit_code = WEXITSTATUS(status);
    }
    return true;
}

bool StandardOutputIsTerminal() {
    return isatty(STDOUT_FILENO) == 1;
}

} // namespace Platform
