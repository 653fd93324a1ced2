#pragma once
// The processor check made before any constructor of the program runs. The GPU side is built
// for the required instruction sets, so on a processor without them even a constructor may
// fault; the check stops first, with the STOP line and kCpuUnsupportedExitCode.
// DUSKREND_CPU_CHECK=0 skips it, as it skips the start's own check.

// Run from the program's pre-initialisation array; the program's main file places it there
// with DUSKREND_CHECK_CPU_FIRST.
void check_cpu_first(int argc, char** argv, char** envp);

// Whether check_cpu_first ran and let the program go on.
bool cpu_checked_first();

#define DUSKREND_CHECK_CPU_FIRST                                                                  \
    [[gnu::section(".preinit_array"), gnu::used]] static void (*const                             \
                                                               duskrend_check_cpu_first)(         \
        int, char**, char**) = check_cpu_first
