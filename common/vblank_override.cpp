/*
 * Sorts the override text into absent, refused or taken, and keeps the text itself in the last two
 * cases.
 */
#include "common/vblank_override.h"

#include <cerrno>
#include <cstdlib>

VblankOverride ReadVblankOverride(const char* value) {
    if (value == nullptr) {
        return {};
    }
    // Base 10 as EnvInt reads it; garbage reads as 0.
    char* end = nullptr;
    // strtoll does not clear errno on success, so an old ERANGE would look like an overflow.
    errno = 0;
    const long long number = std::strtoll(value, &end, 10);
    const bool is_number = end != value;
    // "0" is refused here, while "abc" holds no number and goes on as 0.
    if (is_number && (errno == ERANGE || number < kMinVblankOverrideHz ||
                      number > kMaxVblankOverrideHz)) {
        return {-1, true, true, value};
    }
    return {static_cast<int32_t>(number), false, false, value};
}
