#pragma once
// The runtime's stops, replaced for a fuzz program: they log their message first, then unwind
// back to the target as a ClearStop instead of ending the process, so that one stop does not
// end the fuzzing run. Included by exactly one file of each fuzz program.
#include <string_view>

#include "common/assert.h"

namespace {

struct ClearStop {};

} // namespace

void assert_fail_stop() {
    throw ClearStop{};
}

void unreachable_stop() {
    throw ClearStop{};
}

void assert_fail_debug_msg(std::string_view message) {
    LOG_CRITICAL("Debug", "Assertion Failed!\n{}", message);
    throw ClearStop{};
}
