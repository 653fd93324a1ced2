/*
 * Fixed answers: zero live direct bytes, and every failure message allowed.
 */
#include "runtime/memory/memory_seams.h"

uint64_t memory_live_direct_bytes() {
    return 0;
}

bool memory_failure_message_allowed() {
    return true;
}
