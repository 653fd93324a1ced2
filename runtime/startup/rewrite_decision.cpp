/*
 * Compares the whole text, so "01" or "1 " does not force the rewrite and yields the missing mask.
 */
#include "runtime/startup/rewrite_decision.h"

#include <cstring>

uint64_t isa_rewrite_mode(const char* env_value, uint64_t missing_mask) {
    if (env_value != nullptr && std::strcmp(env_value, "0") == 0) {
        return 0;
    }
    if (env_value != nullptr && std::strcmp(env_value, "1") == 0) {
        return kIsaRewriteForced;
    }
    return missing_mask;
}
