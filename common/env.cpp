#include "common/env.h"

#include <cstdlib>

bool EnvFlag(const char* name, bool default_value) {
    const char* value = std::getenv(name);
    if (!value) {
        return default_value;
    }
    return value[0] == '1' || value[0] == 't' || value[0] == 'y';
}

int32_t EnvInt(const char* name, int32_t default_value) {
    const char* value = std::getenv(name);
    if (!value) {
        return default_value;
    }
    return static_cast<int32_t>(std::strtol(value, nullptr, 10));
}
