#pragma once
// Starting a program as a child process whose standard output and standard error
// share one pipe that the parent reads.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/file.h"

namespace Platform {

struct ChildProcess {
    std::intptr_t process = -1;                  // the host's process id
    FileHandle output = kInvalidFileHandle;      // read end of the joined output pipe
};

// Starts args[0] (a path, not searched for) with `args` as its argument list, in
// `folder`, with the parent's environment, an empty standard input and both output
// streams on one pipe. Returns 0 with `child` filled in, or a host error code.
int StartChildWithJoinedOutput(const std::vector<std::string>& args, const std::string& folder,
                               ChildProcess& child);

// Ends the child at once (it cannot refuse).
void KillChild(std::intptr_t process);

// Waits for the child to end and reaps it: its exit status, 128 + the signal number
// when a signal ended it, -1 when the status cannot be read.
int64_t WaitForChild(std::intptr_t process);

} // namespace Platform
