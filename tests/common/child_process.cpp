/*
 * Runs a program with posix_spawn and returns its exit code and output. The child gets the current
 * environment with the caller's changes applied, and its stdout and stderr go to two temporary
 * files. The parent waits for the child to end before it reads them, and with files the child
 * cannot block on a full pipe meanwhile.
 */
#include "child_process.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

std::string Slurp(const std::string& path) {
    std::ifstream in{path, std::ios::binary};
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

ChildResult RunChild(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::pair<std::string, const char*>>& env) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view text{*entry};
        bool replaced = false;
        for (const auto& [name, value] : env) {
            // The text before '=' must match whole, so PATH does not replace PATHS=1.
            replaced |= text.substr(0, text.find('=')) == name;
        }
        if (!replaced) {
            environment.emplace_back(text);
        }
    }
    for (const auto& [name, value] : env) {
        // An empty string still sets the variable, as "NAME=".
        if (value) {
            environment.push_back(name + "=" + value);
        }
    }
    std::vector<char*> envp;
    // The pointers lead into the strings, so the vector must not change after this.
    for (std::string& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : argv_text) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    char out_path[] = "/tmp/duskrend-child-out-XXXXXX";
    char err_path[] = "/tmp/duskrend-child-err-XXXXXX";
    // mkstemp writes the final name into the array, and Slurp and unlink use it later.
    const int out_fd = mkstemp(out_path);
    const int err_fd = mkstemp(err_path);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);

    ChildResult result;
    pid_t pid = -1;
    // If the spawn fails, exit_code keeps its -1.
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        // A child killed by signal 9 gives 137.
        result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    close(out_fd);
    close(err_fd);
    result.out = Slurp(out_path);
    result.err = Slurp(err_path);
    unlink(out_path);
    unlink(err_path);
    return result;
}
