#include "common/assert.h"

#include <cstdio>
#include <unistd.h>

void assert_fail_stop() {
    std::fflush(stdout);
    std::fputs("STOP: GPU library assertion failed (see GPU log above)\n", stderr);
    std::fflush(stderr);
    // At once: exit handlers and destructors may touch the state that failed.
    _exit(23);
}

void unreachable_stop() {
    assert_fail_stop();
}

void assert_fail_debug_msg(std::string_view message) {
    LOG_CRITICAL("Debug", "Assertion Failed!\n{}", message);
    assert_fail_stop();
}
