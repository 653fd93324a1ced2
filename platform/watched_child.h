#pragma once
// A child process that dies with its parent, for watching the game from outside.
#include <cstdint>
#include <string>
#include <vector>

namespace Platform {

// Starts args[0] (a path, not searched for) with `args`, the parent's environment, working
// folder and standard streams; the child is killed when the parent ends. Waits for it:
// true with its exit code (128 + the signal number when a signal ended it), false when it
// could not be started.
bool RunWatchedChild(const std::vector<std::string>& args, int* exit_code);

// True when standard output is a terminal.
bool StandardOutputIsTerminal();

} // namespace Platform
