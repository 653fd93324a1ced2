// Random change lists from guest memory: whatever the records hold, posix_kevent answers within
// its contract and nothing crashes, also with timers firing on the kernel-service thread while
// their queues are deleted. Timer periods are read through the data word only for HrTimer
// changes, where it must be a guest address; here it points at a random period record.

#include <cstdlib>
#include <random>
#include <set>

#include "tests/core_kernel/equeue_test_support.h"

namespace {

using namespace EqueueTest;

TEST(KeventFuzz, RandomChangeListsKeepTheContract) {
    // Longer runs: DUSKREND_FUZZ_ITERATIONS=<count>.
    const char* wanted = std::getenv("DUSKREND_FUZZ_ITERATIONS");
    const int iterations = wanted != nullptr ? std::atoi(wanted) : 20000;
    kernel_service_start();
    std::mt19937_64 random{20261214};
    const int64_t extremes[] = {0, 1, 5, -1, INT64_MAX, INT64_MIN, 1'000'000'000'000};
    const uint16_t flag_bits[] = {EV_ADD, EV_DELETE, EV_ONESHOT, EV_CLEAR, 0x4000};
    const uint32_t fflags[] = {0, NOTE_TRIGGER, NOTE_TRIGGER | 1, 0xFFFFFFFF};
    const std::set<int32_t> list_errors = {2, 12};

    BinTime periods[8];
    GuestEventRecord changes[8];
    GuestEventRecord results[4];
    for (int i = 0; i < iterations; ++i) {
        ScopedQueue queue("fuzz");
        const int change_count = static_cast<int>(random() % 9);
        for (int c = 0; c < change_count; ++c) {
            GuestEventRecord& change = changes[c];
            change.ident = random() % 4;
            change.filter = random() % 4 == 0 ? static_cast<int16_t>(random())
                                              : static_cast<int16_t>(-static_cast<int>(random() % 17));
            change.flags = 0;
            for (const uint16_t bit : flag_bits) {
                change.flags |= random() % 2 == 0 ? bit : 0;
            }
            change.fflags = fflags[random() % std::size(fflags)];
            change.udata = random();
            if (change.filter == kHrTimer) {
                periods[c] = BinTime{extremes[random() % std::size(extremes)] % 3, random()};
                change.data = static_cast<int64_t>(reinterpret_cast<uintptr_t>(&periods[c]));
            } else {
                change.data = extremes[random() % std::size(extremes)];
            }
        }
        const int32_t capacity = static_cast<int32_t>(random() % 5);
        const GuestTimespec no_wait{0, 0};
        *duskrend_gpu_errno() = 0;
        const int32_t result =
            posix_kevent(queue.handle, changes, change_count, results, capacity, &no_wait);
        ASSERT_GE(result, -1) << "iteration " << i;
        ASSERT_LE(result, capacity) << "iteration " << i;
        if (result == -1) {
            ASSERT_TRUE(list_errors.contains(*duskrend_gpu_errno())) << *duskrend_gpu_errno();
        }
        for (int32_t r = 0; r < result; ++r) {
            ASSERT_TRUE(IsSupportedEventFilter(results[r].filter)) << results[r].filter;
            ASSERT_EQ(results[r].flags & EV_ADD, 0);
        }
    }
    DrainKernelService();
}

} // namespace
