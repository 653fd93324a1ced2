/*
 * Reads switches and numbers from environment variables, using the default only when the variable
 * is unset.
 */
#include "common/env.h"

#include <algorithm>
#include <cstdlib>

bool EnvFlag(const char* name, bool default_value) {
    const char* value = std::getenv(name);
    if (!value) {
        return default_value;
    }
    // An empty value yields false even if the default is true.
    return value[0] == '1' || value[0] == 't' || value[0] == 'y';
}

int32_t EnvInt(const char* name, int32_t default_value) {
    const char* value = std::getenv(name);
    if (!value) {
        return default_value;
    }
    // Saturate like a 32-bit long conversion instead of wrapping out-of-range text.
    const long long number = std::strtoll(value, nullptr, 10);
    // "3000000000" becomes 2147483647; text without digits gives 0.
    return static_cast<int32_t>(std::clamp<long long>(number, INT32_MIN, INT32_MAX));
}
