#pragma once
#include <cstdint>

// On when the variable's first character is '1', 't' or 'y'; the default when unset.
bool EnvFlag(const char* name, bool default_value);
// Base 10 as the C runtime's long conversion reads it; the default when unset.
int32_t EnvInt(const char* name, int32_t default_value);
