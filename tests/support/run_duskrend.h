#pragma once

// Runs the duskrend binary (or any program) as a child process for tests: argument vector, no
// shell; stdout and stderr captured separately; a timeout kills the child.

#include <string>
#include <utility>
#include <vector>

struct RunResult {
    int exit_code = -1;      // the exit status, 128 + signal on a signal death
    bool timed_out = false;  // the child outlived its timeout and was killed (err says so too)
    std::string out;
    std::string err;
};

using EnvList = std::vector<std::pair<std::string, std::string>>;

// Path of the duskrend binary the tests were built against.
const char* DuskrendBinaryPath();

// Runs duskrend with `args` (argv[0] is added). `env` entries are added to this process's
// environment, replacing variables of the same name.
RunResult RunDuskrend(const std::vector<std::string>& args, const EnvList& env = {},
                      int timeout_seconds = 30);

// The same for any program given by path.
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const EnvList& env = {}, int timeout_seconds = 30);
