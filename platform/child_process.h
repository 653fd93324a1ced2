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
// The child leads a process group of its own, which KillChild and the handlers of
// EndChildrenWithThisProcess end whole, and it is killed when the starting thread ends.
int StartChildWithJoinedOutput(const std::vector<std::string>& args, const std::string& folder,
                               ChildProcess& child);

// Ends the child and everything it started in its group at once (they cannot refuse).
void KillChild(std::intptr_t process);

// When this process is told to end (hang-up, interrupt, terminate), it first ends the
// groups of the children started above that have not been waited for.
void EndChildrenWithThisProcess();

// Waits for the child to end and reaps it: its exit status, 128 + the signal number
// when a signal ended it, -1 when the status cannot be read.
int64_t WaitForChild(std::intptr_t process);

} // namespace Platform
