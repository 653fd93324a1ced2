/*
 * Writes a last message, newline left to the caller, and ends the process.
 */
#include "runtime/services/service_stop.h"

#include <cstdio>

#include "runtime/crt/process_natives.h"

namespace {
constexpr int kExitStop = 21;
}

void service_stop(const char* message) {
    std::fputs(message, stderr);
    exit_process_at_once(kExitStop);
}
