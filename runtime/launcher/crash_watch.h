// The crash watch: the game runs in a child process whose abnormal end is logged and reported.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Runs `args` (normally a copy of the own command line) as a watched child, with
// DUSKREND_CRASH_WATCH=0 so that the child does not watch again. true with the child's exit code
// (128 + signal for a death by signal); false when nothing could be started.
bool run_under_crash_watch(const std::vector<std::string>& args, int* exit_code);

// False for a normal end and for an interrupted one (Ctrl+C, the terminal closed).
bool crash_exit_is_reported(int exit_code);

// The reason text for an exit code, or null.
const char* crash_exit_reason(int exit_code);

// Appends the exit line to "<log folder>/duskrend.log", keeps a copy as
// "<log folder>/crash-<time>.log", prints the report and asks in a message box whether to open
// the log's folder. Returns the kept file.
std::string report_crash_exit(const std::string& log_folder, int exit_code);
