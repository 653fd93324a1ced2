// Guest semaphores: creation checks, ids, polls, hand-off to waiters in arrival order, timeouts
// with the time left, and deletion under a waiter. The blocking cases run on host threads and
// also under ThreadSanitizer.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/kernel/sync/guest_semaphore.h"
#include "tests/kernel_threads/kernel_wait_support.h"

namespace {

using namespace libkernel;

// These tests drive the guest semaphore calls and judge them by return code and by the count and
// waiter number that semaphore_state reports. A blocking case starts its wait in a BlockedCall,
// holds until the waiter shows up in the queue, and only then signals or deletes; without that
// step the signal could come first and the wait would never block. Ids and statistics counters
// belong to the whole process and carry over from test to test, so checks use an earlier id or a
// counter difference, not fixed numbers.
uint32_t make_semaphore(int32_t initial, int32_t maximum) {
    uint32_t id = 0;
    EXPECT_EQ(sceKernelCreateSema(&id, "test sema", 0, initial, maximum, nullptr), 0);
    return id;
}

// The count starts at -1, so a failed lookup cannot pass for an empty semaphore; it also fails the
// test through the expectation.
int32_t count_of(uint32_t id) {
    int32_t count = -1;
    uint32_t waiters = 0;
    EXPECT_TRUE(semaphore_state(id, &count, &waiters));
    return count;
}

// An unknown id gives 0 without failing the test, because this runs repeatedly inside wait_until.
// A deleted semaphore and one with no waiters therefore look the same here.
uint32_t waiters_of(uint32_t id) {
    int32_t count = 0;
    uint32_t waiters = 0;
    return semaphore_state(id, &count, &waiters) ? waiters : 0;
}

// One creation attempt. The two flags replace the id or name pointer with null; result is the
// exact return code expected.
struct CreateCase {
    const char* name;
    uint32_t attributes;
    int32_t initial;
    int32_t maximum;
    bool null_id;
    bool null_name;
    int32_t result;
};

class SemaphoreCreateTest : public testing::TestWithParam<CreateCase> {};

TEST_P(SemaphoreCreateTest, ChecksArguments) {
    const CreateCase& c = GetParam();
    uint32_t id = 0;
    EXPECT_EQ(sceKernelCreateSema(c.null_id ? nullptr : &id, c.null_name ? nullptr : "s",
                                  c.attributes, c.initial, c.maximum, nullptr),
              c.result);
    // A created semaphore must have a nonzero id and start at its initial count. A refused
    // creation must leave the caller's variable at the 0 it held before the call.
    if (c.result == 0) {
        EXPECT_NE(id, 0u);
        EXPECT_EQ(count_of(id), c.initial);
        EXPECT_EQ(sceKernelDeleteSema(id), 0);
    } else {
        EXPECT_EQ(id, 0u);
    }
}

// The table sits on the limits: initial may equal the maximum (7 of 7) but not pass it (3 of 2),
// the maximum must be at least 1, and attributes 0 and 2 are accepted while 3 is refused. The case
// name becomes part of the test name, so it must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Arguments, SemaphoreCreateTest,
    testing::Values(CreateCase{"plain", 0, 0, 1, false, false, 0},
                    CreateCase{"full", 2, 7, 7, false, false, 0},
                    CreateCase{"initial_above_max", 0, 3, 2, false, false, kKernelEINVAL},
                    CreateCase{"max_zero", 0, 0, 0, false, false, kKernelEINVAL},
                    CreateCase{"max_negative", 0, 0, -1, false, false, kKernelEINVAL},
                    CreateCase{"initial_negative", 0, -1, 5, false, false, kKernelEINVAL},
                    CreateCase{"attributes_3", 3, 0, 5, false, false, kKernelEINVAL},
                    CreateCase{"null_id", 0, 0, 5, true, false, kKernelEINVAL},
                    CreateCase{"null_name", 0, 0, 5, false, true, kKernelEINVAL}),
    [](const auto& test) { return std::string(test.param.name); });

// Relies on nothing else creating semaphores meanwhile, since the ids must come out consecutive.
TEST(SemaphoreIdTest, IdsFollowEachOtherAndAreNeverReused) {
    const uint32_t first = make_semaphore(0, 1);
    const uint32_t second = make_semaphore(0, 1);
    const uint32_t third = make_semaphore(0, 1);
    EXPECT_EQ(second, first + 1);
    EXPECT_EQ(third, second + 1);
    EXPECT_EQ(sceKernelDeleteSema(second), 0);
    // Three kinds of dead id: one already deleted, zero, and one not handed out yet. The wait is
    // included because an unknown id has to be refused at once; with a null timeout it would
    // otherwise block for good.
    for (const uint32_t id : {second, 0u, third + 1}) {
        EXPECT_EQ(sceKernelSignalSema(id, 1), kKernelESRCH) << id;
        EXPECT_EQ(sceKernelPollSema(id, 1), kKernelESRCH) << id;
        EXPECT_EQ(sceKernelWaitSema(id, 1, nullptr), kKernelESRCH) << id;
        EXPECT_EQ(sceKernelDeleteSema(id), kKernelESRCH) << id;
    }
    // The next id is third + 1: the deleted id was not handed out again, and the failed calls on
    // third + 1 did not use it up.
    EXPECT_EQ(make_semaphore(0, 1), third + 1);
    EXPECT_EQ(sceKernelSignalSema(first, 1), 0);
    EXPECT_EQ(sceKernelSignalSema(third, 1), 0);
}

TEST(SemaphoreIdTest, SequenceEndsBeforeTheLastId) {
    // Ids are never reused, so the sequence is put back where it was for the tests after this.
    const uint32_t resume = make_semaphore(0, 1) + 1;
    EXPECT_EQ(sceKernelDeleteSema(resume - 1), 0);
    // Only two creations are needed to reach the end: 0xFFFFFFFE is still given out, and the one
    // after it fails with ENOSPC, so 0xFFFFFFFF never becomes an id.
    semaphore_set_next_id_for_test(0xFFFFFFFE);
    EXPECT_EQ(make_semaphore(0, 1), 0xFFFFFFFEu);
    uint32_t id = 0;
    EXPECT_EQ(sceKernelCreateSema(&id, "s", 0, 0, 1, nullptr), kKernelENOSPC);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(sceKernelDeleteSema(0xFFFFFFFE), 0);
    // Putting the sequence back must come before any later creation, which would otherwise fail
    // with ENOSPC too.
    semaphore_set_next_id_for_test(resume);
    EXPECT_EQ(make_semaphore(0, 1), resume);
    EXPECT_EQ(sceKernelDeleteSema(resume), 0);
}

// The count goes 2, 0, 5, 0 through the accepted calls; each refused call in between must leave it
// alone.
TEST(SemaphoreTest, PollAndSignalCheckTheirCounts) {
    const uint32_t id = make_semaphore(2, 5);
    // Asking for 3 when 2 are there is only busy, since the maximum of 5 could still cover it.
    // Asking for 6 can never succeed and is an argument error, for a wait as well as for a poll.
    EXPECT_EQ(sceKernelPollSema(id, 3), kKernelEBUSY);
    EXPECT_EQ(sceKernelPollSema(id, 0), kKernelEINVAL);
    EXPECT_EQ(sceKernelPollSema(id, -1), kKernelEINVAL);
    EXPECT_EQ(sceKernelPollSema(id, 6), kKernelEINVAL);
    EXPECT_EQ(sceKernelWaitSema(id, 6, nullptr), kKernelEINVAL);
    EXPECT_EQ(count_of(id), 2);
    EXPECT_EQ(sceKernelPollSema(id, 2), 0);
    EXPECT_EQ(count_of(id), 0);
    EXPECT_EQ(sceKernelSignalSema(id, 6), kKernelEINVAL);
    EXPECT_EQ(sceKernelSignalSema(id, 0), kKernelEINVAL);
    EXPECT_EQ(sceKernelSignalSema(id, -2), kKernelEINVAL);
    EXPECT_EQ(count_of(id), 0);
    EXPECT_EQ(sceKernelSignalSema(id, 5), 0);
    // The semaphore is full at 5, so one more would pass the maximum. The signal is refused as a
    // whole and the count is not clamped.
    EXPECT_EQ(sceKernelSignalSema(id, 1), kKernelEINVAL);
    EXPECT_EQ(count_of(id), 5);
    // Enough counts are present, so this wait returns without blocking even though it has no
    // timeout.
    EXPECT_EQ(sceKernelWaitSema(id, 5, nullptr), 0);
    EXPECT_EQ(count_of(id), 0);
    EXPECT_EQ(sceKernelDeleteSema(id), 0);
}

// One signal and its outcome: the waiters it must wake, and the count that remains once they have
// taken their share.
struct HandOffStep {
    int32_t signal;
    std::vector<int> woken; // by arrival index
    int32_t count_after;
};

struct HandOffCase {
    const char* name;
    int32_t maximum;
    std::vector<int32_t> wanted; // per waiter, in arrival order
    std::vector<HandOffStep> steps;
};

class SemaphoreHandOffTest : public testing::TestWithParam<HandOffCase> {};

// A signal hands counts to the waiters in arrival order; one that needs more than is there keeps
// waiting and the walk goes on. Waiters left at the end see the deletion.
TEST_P(SemaphoreHandOffTest, SignalsServeWaitersInArrivalOrder) {
    const HandOffCase& c = GetParam();
    const uint32_t id = make_semaphore(0, c.maximum);
    const size_t n = c.wanted.size();
    std::vector<std::unique_ptr<BlockedCall>> calls;
    // Waiters are started one at a time, and the next one starts only when the queue has grown to
    // i + 1. This makes the index equal to the arrival order, which the woken lists depend on.
    for (size_t i = 0; i < n; ++i) {
        const int32_t wanted = c.wanted[i];
        // The lambda copies id and wanted, because it runs on another thread and wanted ends with
        // this loop round.
        calls.push_back(
            std::make_unique<BlockedCall>([=] { return sceKernelWaitSema(id, wanted, nullptr); }));
        ASSERT_TRUE(wait_until([&] { return waiters_of(id) == i + 1; })) << i;
    }
    std::vector<bool> finished(n, false);
    size_t left = n;
    for (const HandOffStep& step : c.steps) {
        SCOPED_TRACE(step.signal);
        ASSERT_EQ(sceKernelSignalSema(id, step.signal), 0);
        // Read straight after the signal returns, before waiting for any waiter. This holds only
        // because the signal itself takes the counts for the waiters it serves, not the woken
        // threads later.
        EXPECT_EQ(count_of(id), step.count_after);
        for (const int index : step.woken) {
            ASSERT_TRUE(calls[index]->Finish()) << index;
            EXPECT_EQ(calls[index]->result(), 0) << index;
            finished[index] = true;
        }
        left -= step.woken.size();
        // The queue must shrink to exactly the waiters not yet served. The loop below then checks
        // every call, so a waiter woken out of turn is caught as well as one left asleep.
        ASSERT_TRUE(wait_until([&] { return waiters_of(id) == left; }));
        for (size_t i = 0; i < n; ++i) {
            EXPECT_EQ(calls[i]->done(), finished[i]) << i;
        }
    }
    // Deleting here also frees the waiters no step has served; each must return EACCES and not
    // success.
    ASSERT_EQ(sceKernelDeleteSema(id), 0);
    for (size_t i = 0; i < n; ++i) {
        if (!finished[i]) {
            ASSERT_TRUE(calls[i]->Finish()) << i;
            EXPECT_EQ(calls[i]->result(), kKernelEACCES) << i;
        }
    }
}

// In small_waiter_passes_large the waiters want 5 and 2. Signal 3 is too little for the first, so
// the second takes 2 and 1 remains; signal 4 makes 5, which the first takes, leaving 0. In
// remainder_stays_counted, signal 7 serves one waiter of 4 and leaves 3, and 1 more completes the
// second.
INSTANTIATE_TEST_SUITE_P(
    Cases, SemaphoreHandOffTest,
    testing::Values(
        HandOffCase{"small_waiter_passes_large", 10, {5, 2}, {{3, {1}, 1}, {4, {0}, 0}}},
        HandOffCase{"first_come_first_served", 10, {2, 2}, {{2, {0}, 0}, {2, {1}, 0}}},
        HandOffCase{"one_signal_serves_several", 10, {1, 3, 1}, {{5, {0, 1, 2}, 0}}},
        HandOffCase{"remainder_stays_counted", 10, {4, 4}, {{7, {0}, 3}, {1, {1}, 0}}},
        HandOffCase{"deletion_ends_the_rest", 10, {9, 1}, {{1, {1}, 0}}}),
    [](const auto& test) { return std::string(test.param.name); });

// The count is 1 and both waits want 2, so neither can succeed and only the timeout can end them.
TEST(SemaphoreTimeoutTest, ZeroTimeoutAndExpiry) {
    const uint32_t id = make_semaphore(1, 5);
    const uint64_t timeouts = semaphore_counter(SemaphoreCounter::Timeouts);
    uint32_t zero = 0;
    // A zero timeout does not block, yet it reports ETIMEDOUT where a poll would report EBUSY, and
    // it adds to the timeout counter.
    EXPECT_EQ(sceKernelWaitSema(id, 2, &zero), kKernelETIMEDOUT);
    uint32_t timeout = 1000;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sceKernelWaitSema(id, 2, &timeout), kKernelETIMEDOUT);
    // Only the lower limit is checked, as a loaded host may wake the thread much later.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(1000));
    EXPECT_EQ(timeout, 0u);
    EXPECT_EQ(semaphore_counter(SemaphoreCounter::Timeouts) - timeouts, 2u);
    EXPECT_EQ(waiters_of(id), 0u);
    // The expired waiter left the queue: the next signal stays in the count.
    EXPECT_EQ(sceKernelSignalSema(id, 1), 0);
    // 1 + 1 gives 2. A leftover queue entry wanting 2 would have taken both and left 0.
    EXPECT_EQ(count_of(id), 2);
    EXPECT_EQ(sceKernelDeleteSema(id), 0);
}

TEST(SemaphoreTimeoutTest, SignalledWaitWritesTheTimeLeft) {
    const uint32_t id = make_semaphore(0, 5);
    constexpr uint32_t kTimeout = 20000000;
    uint32_t timeout = kTimeout;
    const uint64_t acquired = semaphore_counter(SemaphoreCounter::Acquired);
    // Taken before the waiter starts, so the measured time covers the whole wait.
    const auto start = std::chrono::steady_clock::now();
    BlockedCall waiter([&] { return sceKernelWaitSema(id, 3, &timeout); });
    ASSERT_TRUE(wait_until([&] { return waiters_of(id) == 1; }));
    ASSERT_EQ(sceKernelSignalSema(id, 4), 0);
    // The waiter writes timeout through a reference, so it must have finished before the variable
    // is read below.
    ASSERT_TRUE(waiter.Finish());
    const auto waited = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
    EXPECT_EQ(waiter.result(), 0);
    EXPECT_EQ(count_of(id), 1);
    EXPECT_LT(timeout, kTimeout);
    // The time left can be lower than the limit minus the measured time by at most 1000
    // microseconds. With 5000 measured, timeout must be at least 20000000 - 5000 - 1000 =
    // 19994000.
    EXPECT_GE(timeout, kTimeout - static_cast<uint32_t>(waited) - 1000);
    EXPECT_EQ(semaphore_counter(SemaphoreCounter::Acquired) - acquired, 1u);
    EXPECT_EQ(sceKernelDeleteSema(id), 0);
}

TEST(SemaphoreDeleteTest, BlockedWaiterSeesTheDeletion) {
    const uint32_t id = make_semaphore(0, 3);
    uint32_t timeout = 30000000;
    BlockedCall waiter([&] { return sceKernelWaitSema(id, 1, &timeout); });
    ASSERT_TRUE(wait_until([&] { return waiters_of(id) == 1; }));
    ASSERT_EQ(sceKernelDeleteSema(id), 0);
    ASSERT_TRUE(waiter.Finish());
    EXPECT_EQ(waiter.result(), kKernelEACCES);
    // Time was still left, so the deletion ended the wait and not the 30 second limit.
    EXPECT_GT(timeout, 0u);
    EXPECT_EQ(sceKernelSignalSema(id, 1), kKernelESRCH);
}

// Producers and consumers pass counts through a bounded buffer made of two semaphores: every
// produced count is consumed exactly once.
TEST(SemaphoreStressTest, CountsAreNeitherLostNorDoubled) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 500;
    // The maximum equals the full production, 4 * 500 = 2000, so a producer's signal cannot be
    // refused for overflow. The real bound comes from slots, which allows 4 counts in flight.
    const uint32_t items = make_semaphore(0, kThreads * kRounds);
    const uint32_t slots = make_semaphore(kThreads, kThreads);
    std::atomic<int> failures{0};
    std::atomic<int> consumed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                // The signal runs only after a successful wait, so a failed wait does not put an
                // extra count into the buffer.
                if (sceKernelWaitSema(slots, 1, nullptr) != 0 || sceKernelSignalSema(items, 1) != 0) {
                    failures.fetch_add(1);
                }
            }
        });
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                if (sceKernelWaitSema(items, 1, nullptr) != 0 || sceKernelSignalSema(slots, 1) != 0) {
                    failures.fetch_add(1);
                }
                consumed.fetch_add(1);
            }
        });
    }
    // The waits have no timeout, so a lost count would show as a join that never returns.
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(consumed.load(), kThreads * kRounds);
    // With every thread joined the counts are at rest: nothing left to consume, and each slot
    // given back.
    EXPECT_EQ(count_of(items), 0);
    EXPECT_EQ(count_of(slots), kThreads);
    EXPECT_EQ(sceKernelDeleteSema(items), 0);
    EXPECT_EQ(sceKernelDeleteSema(slots), 0);
}

TEST(SemaphoreStatisticsTest, PrintsItsCounters) {
    testing::internal::CaptureStdout();
    print_semaphore_statistics();
    const std::string out = testing::internal::GetCapturedStdout();
    // rfind from position 0 tests for a prefix. Only the labels are compared, because the values
    // depend on which tests ran before in this process.
    EXPECT_EQ(out.rfind("Runtime: semaphores created=", 0), 0u) << out;
    EXPECT_NE(out.find(", deleted="), std::string::npos);
    EXPECT_NE(out.find(", acquired="), std::string::npos);
    EXPECT_NE(out.find(", signals="), std::string::npos);
    EXPECT_NE(out.find(", timeouts="), std::string::npos);
}

} // namespace
