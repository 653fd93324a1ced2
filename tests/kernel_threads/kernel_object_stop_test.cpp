// The stops of the rwlock and semaphore modules: requests the runtime does not serve end the
// process with exit code 21 and their STOP line.
#include <cerrno>

#include <gtest/gtest.h>

#include "runtime/kernel/sync/guest_rwlock.h"
#include "runtime/kernel/sync/guest_semaphore.h"

namespace {

using namespace libkernel;

class KernelObjectStopTest : public testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(KernelObjectStopTest, RwlockAttributesStop) {
    uint64_t rwlock = 0;
    uint64_t attr_object = 0;
    void* attr = &attr_object;
    EXPECT_EXIT(scePthreadRwlockInit(&rwlock, &attr, "r"), testing::ExitedWithCode(21),
                "STOP: non-default PS4 rwlock attributes are not implemented");
}

TEST_F(KernelObjectStopTest, UnmappedRwlockErrorStops) {
    EXPECT_EXIT(map_rwlock_host_error(ENOSPC), testing::ExitedWithCode(21),
                "STOP: unmapped rwlock error 28");
}

TEST_F(KernelObjectStopTest, SemaphoreOptionsStop) {
    uint32_t id = 0;
    const uint64_t option = 0;
    EXPECT_EXIT(sceKernelCreateSema(&id, "s", 0, 0, 1, &option), testing::ExitedWithCode(21),
                "STOP: semaphore options are not implemented");
}

} // namespace
