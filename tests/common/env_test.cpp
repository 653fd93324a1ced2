/*
 * Feeds EnvFlag and EnvInt one table of values through a single environment variable, set or
 * removed before the two calls. An unset variable yields the defaults, true and -5, while an empty
 * one gives false and 0.
 */
#include <gtest/gtest.h>
#include <cstdint>
#include <cstdlib>

#include "common/env.h"

namespace {

struct EnvCase {
    const char* value; // null: unset
    bool flag;
    int32_t number;
};

TEST(Env, FlagsAndIntegers) {
    // Numbers out of range are clamped, so "4294967296" gives INT32_MAX and not 0. Parsing stops
    // at the first non-digit: "12ab" gives 12.
    const EnvCase cases[] = {
        {nullptr, true, -5}, {"", false, 0},      {"yes", true, 0},    {"Yes", false, 0},
        {"on", false, 0},    {"1", true, 1},      {"true", true, 0},   {"12ab", true, 12},
        {"  -3", false, -3}, {"abc", false, 0},   {"0", false, 0},
        {"+7", false, 7},    {"t", true, 0},      {"2147483647", false, INT32_MAX},
        {"4294967296", false, INT32_MAX},         {"-99999999999", false, INT32_MIN},
    };
    for (const EnvCase& c : cases) {
        if (c.value) {
            setenv("DUSKREND_TEST_ENV", c.value, 1);
        } else {
            unsetenv("DUSKREND_TEST_ENV");
        }
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        EXPECT_EQ(EnvFlag("DUSKREND_TEST_ENV", true), c.flag);
        EXPECT_EQ(EnvInt("DUSKREND_TEST_ENV", -5), c.number);
    }
    unsetenv("DUSKREND_TEST_ENV");
}

} // namespace
