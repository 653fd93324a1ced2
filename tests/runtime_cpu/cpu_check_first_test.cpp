#include <gtest/gtest.h>

#include "runtime/cpu/cpu_check_first.h"

DUSKREND_CHECK_CPU_FIRST;

namespace {

// What a constructor of the program sees: the check must have run before it.
struct SeenAtConstruction {
    bool checked = cpu_checked_first();
};
const SeenAtConstruction g_seen;

TEST(CpuCheckFirst, RunsBeforeAnyConstructor) {
    EXPECT_TRUE(g_seen.checked);
}

} // namespace
