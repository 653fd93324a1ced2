/*
 * Checks how large the guest memory pool becomes and what happens when the host will not provide
 * it. Environment variables and the neo flag choose the direct memory budget, and
 * ensure_direct_memory_pool() then creates one section holding that budget plus the flexible area.
 * The budget variable is read once, so a test must set it before the first call that needs it.
 * EnvGuard clears the variables at the end of its scope to keep one case from steering the next.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "guest_memory_fixture.h"

namespace {

using ::testing::ExitedWithCode;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// Sets the variables for one test and clears them afterwards.
class EnvGuard {
public:
    // A null value means the variable must be absent, so it is removed rather than set.
    explicit EnvGuard(std::initializer_list<std::pair<const char*, const char*>> vars) {
        for (const auto& [name, value] : vars) {
            names_.push_back(name);
            if (value) {
                setenv(name, value, 1);
            } else {
                unsetenv(name);
            }
        }
    }
    // Clears the variables instead of restoring earlier values, so one set outside the test
    // program does not come back.
    ~EnvGuard() {
        for (const char* name : names_) {
            unsetenv(name);
        }
    }

private:
    // Holds the pointers, not copies, so the names must outlive the guard; string literals do.
    std::vector<const char*> names_;
};

TEST_F(GuestRangeTest, DirectMemoryBudget) {
    struct Case {
        const char* value; // null: unset
        bool neo;
        uint64_t mib;
    };
    // Values from 5056 to 16384 are accepted, both ends included. Anything outside falls back to
    // the mode's default, so "5055" in neo mode gives 5568. Leading digits are enough: "7000MB"
    // counts as 7000.
    const Case cases[] = {
        {nullptr, false, 5056}, {nullptr, true, 5568}, {"6000", false, 6000},
        {"5056", true, 5056},   {"16384", false, 16384}, {"16385", false, 5056},
        {"5055", true, 5568},   {"20000", false, 5056}, {"abc", false, 5056},
        {"7000MB", false, 7000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        // The reset makes the budget be read afresh; without it each case would see the first
        // one's value.
        guest_memory_reset_for_test(base_, end_);
        EnvGuard env({{"DUSKREND_DMEM_MB", c.value}});
        set_neo_mode(c.neo);
        EXPECT_EQ(direct_memory_budget(), c.mib * kMiB);
        // Read once: later changes do not count.
        setenv("DUSKREND_DMEM_MB", "9000", 1);
        EXPECT_EQ(direct_memory_budget(), c.mib * kMiB);
    }
}

TEST_F(GuestRangeTest, SectionIsBudgetPlusFlexibleArea) {
    EnvGuard env({{"DUSKREND_DMEM_MB", "6000"}});
    CaptureStdout();
    ensure_direct_memory_pool();
    ensure_direct_memory_pool(); // once only
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(backing_section_size(), 6000 * kMiB + kFlexibleAreaSize);
    EXPECT_NE(host_view_base(), nullptr);
    EXPECT_FALSE(commit_on_map());
    EXPECT_EQ(host_regions().size(), 1u); // the range was reserved on the way
    // The last byte of the flexible area is reachable through the host view.
    host_view_base()[backing_section_size() - 1] = 7;
}

// The refused 6000 MiB is retried at 5056 MiB. The budget itself must drop too, or it would
// promise more direct memory than the section holds.
TEST_F(GuestRangeTest, RefusedBudgetFallsBackToThePs4Size) {
    EnvGuard env({{"DUSKREND_DMEM_MB", "6000"}, {"DUSKREND_TEST_REFUSE_DMEM", "1"}});
    CaptureStdout();
    ensure_direct_memory_pool();
    EXPECT_EQ(GetCapturedStdout(),
              "Runtime: the host refused 6000 MiB of direct memory (DUSKREND_DMEM_MB); falling "
              "back to the PS4's 5056 MiB. High output resolutions may run out of memory: lower "
              "the output resolution if the game stops\n");
    EXPECT_EQ(direct_memory_budget(), 5056 * kMiB);
    EXPECT_EQ(backing_section_size(), 5056 * kMiB + kFlexibleAreaSize);
}

TEST_F(GuestRangeTest, RefusalAtThePs4SizeIsNotRetried) {
    // Only a budget above 5056 MiB is refused, so the default goes through.
    EnvGuard env({{"DUSKREND_TEST_REFUSE_DMEM", "1"}});
    ensure_direct_memory_pool();
    EXPECT_EQ(backing_section_size(), 5056 * kMiB + kFlexibleAreaSize);
}

// The variable forces this mode. The 6080 MiB in the message is the default 5056 MiB budget plus
// 1024 MiB, and a view must be usable in both directions as soon as it is mapped.
TEST_F(GuestRangeTest, CommitOnMapBacksEachViewAsItIsMapped) {
    EnvGuard env({{"DUSKREND_GUEST_COMMIT_ON_MAP", "1"}});
    CaptureStdout();
    ensure_direct_memory_pool();
    EXPECT_EQ(GetCapturedStdout(),
              "Runtime: the 6080 MiB guest memory pool does not fit Windows' commit limit at "
              "once (error 1455): committed as the game maps it\n");
    EXPECT_TRUE(commit_on_map());
    const uint64_t a = map_fixed(base_, 2 * kGuestPage, 0);
    guest(a)[1] = 3;
    EXPECT_EQ(host(0)[1], 3);
}

TEST_F(GuestRangeTest, ForcedCreationFailureStops) {
    struct Case {
        const char* value;
        const char* pattern;
    };
    // The variable can name the error to report: 8 appears as error 8, while 1 gives 1450. The
    // closing bracket in the last pattern stops it matching a longer number that begins with 8.
    const Case cases[] = {
        {"", "error 1450"},
        {"1", "error 1450"},
        {"8", "error 8\\)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EnvGuard env({{"DUSKREND_FAIL_GUEST_MEMORY", c.value}});
        EXPECT_EXIT(ensure_direct_memory_pool(), ExitedWithCode(21),
                    std::string("Runtime: cannot create 6080 MiB of guest memory \\(") + c.pattern);
    }
}

TEST_F(GuestRangeTest, NeoModeFlag) {
    EXPECT_FALSE(is_neo_mode());
    // The flag is set before the budget is asked for, which then gives the neo default of 5568
    // MiB.
    set_neo_mode(true);
    EXPECT_TRUE(is_neo_mode());
    EXPECT_EQ(direct_memory_budget(), 5568 * kMiB);
}

} // namespace
