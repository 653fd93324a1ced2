// What the kernel-object modules print: the slow-wait lines of event-flag and semaphore waits,
// and the stops of requests the runtime does not serve (exit code 21 after the STOP line).
#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "runtime/kernel/sync/event_flag.h"
#include "runtime/kernel/sync/guest_rwlock.h"
#include "runtime/kernel/sync/guest_semaphore.h"
#include "runtime/kernel/threads/slow_wait.h"

namespace {

using namespace libkernel;

class SlowWaitReportTest : public testing::Test {
protected:
    // The threshold is not part of the fixture object and outlives it, so both it and the recorded
    // lines are set again in TearDown; otherwise the 1 ms value would carry over to later tests in
    // the process.
    void SetUp() override {
        slow_wait_set_threshold_for_test(1);
        slow_wait_reset_lines_for_test();
    }
    void TearDown() override {
        slow_wait_set_threshold_for_test(0);
        slow_wait_reset_lines_for_test();
    }
};

// Timed-out waits of 3 ms pass the 1 ms threshold; failed argument checks report too, but they
// return far below it.
TEST_F(SlowWaitReportTest, WaitsNameTheirObject) {
    GuestEventFlag* flag = nullptr;
    ASSERT_EQ(libkernel::sceKernelCreateEventFlag(&flag, "slow", 0x01, 0, nullptr), 0);
    uint32_t id = 0;
    ASSERT_EQ(libkernel::sceKernelCreateSema(&id, "slow", 0, 0, 1, nullptr), 0);
    // Capturing starts after the objects are made, so the text holds only what the three waits
    // print.
    testing::internal::CaptureStderr();
    uint32_t timeout = 3000;
    EXPECT_EQ(libkernel::sceKernelWaitEventFlag(flag, 0x30, 0x01, nullptr, &timeout),
              kKernelETIMEDOUT);
    // The timed-out wait writes the remaining time back. Without this second assignment the
    // semaphore wait would start with nothing left and return below the threshold.
    timeout = 3000;
    EXPECT_EQ(libkernel::sceKernelWaitSema(id, 1, &timeout), kKernelETIMEDOUT);
    EXPECT_EQ(libkernel::sceKernelWaitEventFlag(flag, 0, 0x01, nullptr, nullptr), kKernelEINVAL);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Slow wait: event flag wait "), std::string::npos) << err;
    // The wanted bits 0x30 are printed in decimal, as 48.
    EXPECT_NE(err.find(" bits 48\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Slow wait: semaphore wait "), std::string::npos) << err;
    // The newline closes the number, so id 1 does not match a line about id 12.
    EXPECT_NE(err.find(" id " + std::to_string(id) + "\n"), std::string::npos) << err;
    EXPECT_EQ(libkernel::sceKernelDeleteEventFlag(flag), 0);
    EXPECT_EQ(libkernel::sceKernelDeleteSema(id), 0);
}

class KernelObjectStopTest : public testing::Test {
protected:
    // In this style each death test runs in a freshly started copy of the test binary, which does
    // not inherit threads or locks from earlier tests.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(KernelObjectStopTest, RwlockAttributesStop) {
    uint64_t rwlock = 0;
    uint64_t attr_object = 0;
    // The call gets the address of this variable, and both the variable and the object it points
    // to exist, so this is an attribute request and not the null default.
    void* attr = &attr_object;
    EXPECT_EXIT(scePthreadRwlockInit(&rwlock, &attr, "r"), testing::ExitedWithCode(21),
                "STOP: non-default PS4 rwlock attributes are not implemented");
}

TEST_F(KernelObjectStopTest, UnmappedRwlockErrorStops) {
    // ENOSPC is 28 on Linux, which is the number in the expected line.
    EXPECT_EXIT(map_rwlock_host_error(ENOSPC), testing::ExitedWithCode(21),
                "STOP: unmapped rwlock error 28");
}

TEST_F(KernelObjectStopTest, SemaphoreOptionsStop) {
    uint32_t id = 0;
    // The content is 0; passing a non-null pointer is already enough to stop.
    const uint64_t option = 0;
    EXPECT_EXIT(sceKernelCreateSema(&id, "s", 0, 0, 1, &option), testing::ExitedWithCode(21),
                "STOP: semaphore options are not implemented");
}

} // namespace
