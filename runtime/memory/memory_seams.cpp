#include "runtime/memory/memory_seams.h"

#include <cstdlib>

bool memory_verbose_enabled() {
    static const bool on = [] {
        const char* value = std::getenv("DUSKREND_VERBOSE");
        return value && value[0] == '1';
    }();
    return on;
}

uint64_t memory_live_direct_bytes() {
    return 0;
}

bool memory_failure_message_allowed() {
    return true;
}
