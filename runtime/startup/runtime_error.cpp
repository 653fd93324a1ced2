/*
 * Reports a fatal error and ends the process; standard output is flushed first, so earlier
 * progress lines are written before the error.
 */
#include "runtime/startup/runtime_error.h"

#include <cstdio>
#include <cstdlib>

void runtime_error_exit(const char* message) {
    std::fflush(stdout);
    std::fprintf(stderr, "ERROR: %s\n", message);
    std::fflush(stderr);
    std::exit(1);
}

void runtime_error_exit(const char* message, const std::string& detail) {
    std::fflush(stdout);
    std::fprintf(stderr, "ERROR: %s\n%s\n", message, detail.c_str());
    std::fflush(stderr);
    std::exit(1);
}
