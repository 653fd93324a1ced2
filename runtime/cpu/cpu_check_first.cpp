/*
 * Runs the processor check, then either ends the process or records that the program may go on.
 */
#include "runtime/cpu/cpu_check_first.h"

#include <cstdio>

#include <unistd.h>

#include "runtime/diagnostics/cpu_features_mode.h"

namespace {

// Constant-initialised: no constructor resets it after the check.
bool g_checked_first = false;

} // namespace

void check_cpu_first(int, char**, char**) {
    char names[kCpuNamesSize];
    if (!check_cpu_features(names)) {
        // _exit does not flush stdio, so a buffered STOP line would be lost.
        std::fflush(stdout);
        _exit(kCpuUnsupportedExitCode);
    }
    g_checked_first = true;
}

bool cpu_checked_first() {
    return g_checked_first;
}
