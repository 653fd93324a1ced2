// The queue operations: adding, triggering, collecting and the timer kinds.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <tuple>

#include "core/platform/interrupt_table.h"
#include "runtime/kernel/threads/thread_exports.h"
#include "runtime/kernel/threads/wait_hook.h"
#include "tests/core_kernel/equeue_test_support.h"
#include "tests/support/counted_looks.h"

namespace {

using namespace EqueueTest;

// The debug lines of the timers are checked below; the filter is read once per process.
const bool kLogSet = [] { return setenv("DUSKREND_GPU_LOG", "Kernel.Event:debug", 1) == 0; }();

// Adding an id and filter that the queue already holds updates the existing event instead of
// making a second one. The trigger between the two adds shows that the pending state and its data
// survive the update, and the poll then returns a single record.
TEST(EventQueue, RepeatedAddChangesOnlyPeriodAndUdata) {
    ScopedQueue queue;
    const auto q = FindEventQueue(queue.handle);
    ASSERT_NE(q, nullptr);
    KernelEvent first;
    first.record = Change(3, kGraphicsCore, EV_ADD, 0, 0, 0x11);
    ASSERT_TRUE(q->AddEvent(std::move(first)));
    ASSERT_TRUE(q->TriggerEvent(3, kGraphicsCore, 0x55));
    KernelEvent again;
    // Each field differs from the first add, so the record shows which ones were taken over: the
    // flags and the data of 99 are ignored, while the user data becomes 0x22.
    again.record = Change(3, kGraphicsCore, EV_ADD | EV_ONESHOT, 0, 99, 0x22);
    ASSERT_TRUE(q->AddEvent(std::move(again)));

    const auto records = Poll(queue.handle);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].data, 0x55);    // kept, not the new add's data
    EXPECT_EQ(records[0].udata, 0x22u);  // taken over
    EXPECT_EQ(records[0].flags, EV_CLEAR);  // the first add's flags: EV_ADD dropped, EV_CLEAR added
    EXPECT_TRUE(q->HasEvent(3, kGraphicsCore));  // the second add's EV_ONESHOT did not apply
}

// One VideoOut event, the values it is triggered with in order, and the data expected afterwards.
// When packed is false the data must still be 0, and count and upper are not looked at.
struct VideoOutCase {
    const char* name;
    uint64_t ident;
    std::vector<uint64_t> triggers;
    bool packed;            // data is the packed word
    uint64_t count;         // bits 12-15 when packed
    uint64_t upper;         // bits 16-63 when packed
};

void PrintTo(const VideoOutCase& c, std::ostream* os) {
    *os << c.name;
}

class VideoOutTrigger : public ::testing::TestWithParam<VideoOutCase> {};

// A VideoOut trigger combines a running count in bits 12 to 15 with the upper bits of the latest
// value from bit 16 up. One trigger with 0x0003'0000'0001 gives a count of 1 and an upper part of
// 0x0003'0000.
TEST_P(VideoOutTrigger, PacksCountAndValue) {
    const VideoOutCase& c = GetParam();
    ScopedQueue queue;
    const auto q = FindEventQueue(queue.handle);
    KernelEvent event;
    event.record = Change(c.ident, kVideoOut, EV_ADD);
    ASSERT_TRUE(q->AddEvent(std::move(event)));
    for (const uint64_t value : c.triggers) {
        // The result says that an event matched, not that its data changed, so it is true even in
        // the rows where the data stays at 0.
        EXPECT_TRUE(q->TriggerEvent(c.ident, kVideoOut, value));
    }
    const auto records = Poll(queue.handle);
    ASSERT_EQ(records.size(), 1u);  // triggered even when the data stays
    const auto data = static_cast<uint64_t>(records[0].data);
    if (c.packed) {
        EXPECT_EQ((data >> 12) & 0xF, c.count);
        EXPECT_EQ(data >> 16, c.upper);
    } else {
        EXPECT_EQ(data, 0u);
    }
    EXPECT_TRUE(Poll(queue.handle).empty());  // EV_CLEAR
}

// Returns times values in total: times - 1 copies of value, then last. times must be at least 1,
// because 0 would turn into a huge size in the cast.
std::vector<uint64_t> Repeat(uint64_t value, int times, uint64_t last) {
    std::vector<uint64_t> values(static_cast<size_t>(times - 1), value);
    values.push_back(last);
    return values;
}

// In the twenty-trigger row the count stops at 15, the largest value four bits hold, rather than
// running into bit 16. The upper part still follows the final trigger: nineteen values carry 7 and
// the last one carries 0xABCD, which is what remains.
INSTANTIATE_TEST_SUITE_P(
    Cases, VideoOutTrigger,
    ::testing::Values(
        VideoOutCase{"Once", 1, {0x0003'0000'0001}, true, 1, 0x0003'0000},
        VideoOutCase{"TwentyTimesSaturatesAtFifteen", 1, Repeat(0x7'0001, 20, 0xABCD'0001), true, 15, 0xABCD},
        VideoOutCase{"LowByteDiffersKeepsData", 1, {0x0003'0002}, false, 0, 0},
        VideoOutCase{"ZeroValueKeepsData", 1, {0}, false, 0, 0},
        VideoOutCase{"IdentFEKeepsData", 0xFE, {0x0003'00FE}, false, 0, 0}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(EventQueue, CapacityOneReturnsTheEarliestRegisteredAndKeepsTheOthers) {
    ScopedQueue queue;
    const auto q = FindEventQueue(queue.handle);
    for (uint64_t ident : {10, 20, 30}) {
        KernelEvent event;
        event.record = Change(ident, kGraphicsCore, EV_ADD);
        ASSERT_TRUE(q->AddEvent(std::move(event)));
    }
    // Triggering in another order than registering tells the two apart: the polls below return 10,
    // 20, 30, not 30, 10, 20.
    for (uint64_t ident : {30, 10, 20}) {
        q->TriggerEvent(ident, kGraphicsCore, ident * 2);
    }
    for (uint64_t ident : {10, 20, 30}) {
        // With room for one record, a poll clears just the event it returns. The two left behind
        // stay pending with their own data, so three polls in a row each deliver one.
        const auto records = Poll(queue.handle, 1);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].ident, ident);
        EXPECT_EQ(records[0].data, static_cast<int64_t>(ident * 2));
    }
    EXPECT_TRUE(Poll(queue.handle).empty());
}

// A trigger never creates the event it names: after the failed call the queue is still empty, and
// removing the same event fails as well.
TEST(EventQueue, TriggerWithoutMatchIsFalseAndChangesNothing) {
    ScopedQueue queue;
    const auto q = FindEventQueue(queue.handle);
    EXPECT_FALSE(q->TriggerEvent(1, kGraphicsCore, 5));
    EXPECT_FALSE(q->RemoveEvent(1, kGraphicsCore));
    EXPECT_TRUE(Poll(queue.handle).empty());
}

TEST(EventQueue, UserEventStaysTriggeredUnlessAddedWithClear) {
    ScopedQueue queue;
    ASSERT_EQ(sceKernelAddUserEvent(queue.handle, 1), 0);
    ASSERT_EQ(AddUserEventWithClear(queue.handle, -2), 0);
    ASSERT_EQ(TriggerUserEvent(queue.handle, 1, 0xA), 0);
    ASSERT_EQ(TriggerUserEvent(queue.handle, -2, 0xB), 0);

    auto records = Poll(queue.handle);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].ident, 1u);
    EXPECT_EQ(records[0].udata, 0xAu);
    EXPECT_EQ(records[1].ident, 0xFFFF'FFFF'FFFF'FFFEull);  // the id is sign-extended
    EXPECT_EQ(records[1].udata, 0xBu);
    EXPECT_EQ(records[1].flags, EV_CLEAR);
    // An event without EV_CLEAR stays pending after delivery, so id 1 comes back on each poll
    // until it is deleted. Id -2 was added with clear and was used up by the first poll.
    for (int again = 0; again < 3; ++again) {
        records = Poll(queue.handle);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].ident, 1u);
    }
    ASSERT_EQ(sceKernelDeleteUserEvent(queue.handle, 1), 0);
    EXPECT_TRUE(Poll(queue.handle).empty());
}

struct BinTimeCase {
    GuestTimespec time;
    uint64_t nanoseconds;
};

void PrintTo(const BinTimeCase& c, std::ostream* os) {
    *os << c.time.tv_sec << " s " << c.time.tv_nsec << " ns";
}

class BinTimePeriod : public ::testing::TestWithParam<BinTimeCase> {};

// The trip to the binary form and back rounds down, so 600,000,000 ns returns as 599,999,999 and
// 1,000 as 999, while whole seconds stay exact. A negative second gives 0 rather than a huge
// unsigned period.
TEST_P(BinTimePeriod, LosesAtMostANanosecond) {
    EXPECT_EQ(BinTimeToNanoseconds(BinTimeFromTimespec(GetParam().time)), GetParam().nanoseconds);
}

INSTANTIATE_TEST_SUITE_P(Cases, BinTimePeriod,
                         ::testing::Values(BinTimeCase{{0, 600'000'000}, 599'999'999},
                                           BinTimeCase{{0, 1'000}, 999},
                                           BinTimeCase{{2, 0}, 2'000'000'000},
                                           BinTimeCase{{0, 0}, 0},
                                           BinTimeCase{{-1, 0}, 0}));

// The limit is 1,200,000 ns. One nanosecond less makes a small timer, which is kept apart from the
// queue's events, so HasEvent does not see it. A period at the limit becomes an ordinary event of
// the queue.
TEST(EventQueue, HighResTimerBelowLimitIsASmallTimer) {
    ScopedQueue queue;
    const auto q = FindEventQueue(queue.handle);
    const GuestTimespec small{0, 1'199'999};
    const GuestTimespec regular{0, 1'200'000};
    ASSERT_EQ(AddHighResTimerEvent(queue.handle, 1, &small, 0), 0);
    ASSERT_EQ(AddHighResTimerEvent(queue.handle, 2, &regular, 0), 0);
    EXPECT_FALSE(q->HasEvent(1, kHrTimer));
    EXPECT_TRUE(q->HasEvent(2, kHrTimer));
    // With a small timer present, deletes look only among the small timers.
    EXPECT_EQ(DeleteHighResTimerEvent(queue.handle, 2), kEqueueNoSuchEvent);
    // Deleting id 1 removes the last small timer, so the next delete searches the ordinary events
    // again and finds the id 2 it could not see a moment ago.
    EXPECT_EQ(DeleteHighResTimerEvent(queue.handle, 1), 0);
    EXPECT_EQ(DeleteHighResTimerEvent(queue.handle, 2), 0);
    EXPECT_EQ(DeleteHighResTimerEvent(queue.handle, 2), kEqueueNoSuchEvent);
    EXPECT_EQ(AddHighResTimerEvent(queue.handle, 3, nullptr, 0), kEqueueInvalid);
}

TEST(EventQueue, HighResTimerRefusesAnOutOfRangeTimespec) {
    ScopedQueue queue;
    const auto q = FindEventQueue(queue.handle);
    // The fields are checked separately, not as a sum: {1, -999'000'000} adds up to a positive 1
    // ms and is still refused. Nanoseconds must lie from 0 to 999,999,999, and seconds must not be
    // negative.
    const GuestTimespec bad[] = {
        {1, -999'000'000}, {0, -1}, {0, 1'000'000'000}, {2, INT64_MAX}, {-1, 0}, {-1, 999'999'999},
    };
    for (const GuestTimespec& period : bad) {
        SCOPED_TRACE(std::to_string(period.tv_sec) + " s " + std::to_string(period.tv_nsec) + " ns");
        EXPECT_EQ(AddHighResTimerEvent(queue.handle, 4, &period, 0), kEqueueInvalid);
        // HasEvent cannot see small timers, so the delete below is needed as well to prove that a
        // refused call left neither kind behind.
        EXPECT_FALSE(q->HasEvent(4, kHrTimer));
        EXPECT_EQ(DeleteHighResTimerEvent(queue.handle, 4), kEqueueNoSuchEvent); // no small timer
    }
    const GuestTimespec edge{0, 999'999'999};
    EXPECT_EQ(AddHighResTimerEvent(queue.handle, 4, &edge, 0), 0);
    EXPECT_TRUE(q->HasEvent(4, kHrTimer));
}

TEST(EventQueue, BlockingWaitWithASmallTimerDeliversOnlySmallTimers) {
    ScopedQueue queue;
    const auto q = FindEventQueue(queue.handle);
    KernelEvent gpu;
    gpu.record = Change(5, kGraphicsCore, EV_ADD);
    ASSERT_TRUE(q->AddEvent(std::move(gpu)));
    const GuestTimespec period{0, 200'000};
    // The clock is read before the timer is added, so the time measured at the end cannot come out
    // shorter than the 200 microsecond period.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(AddHighResTimerEvent(queue.handle, 9, &period, 0x77), 0);
    // The graphics event is pending before the wait starts, yet the wait must pass over it and
    // return the small timer alone. Its record keeps a data of 0, unlike an ordinary
    // high-resolution timer, which reports one expiry.
    q->TriggerEvent(5, kGraphicsCore, 1);

    GuestEventRecord records[4] = {};
    int32_t count = 0;
    ASSERT_EQ(sceKernelWaitEqueue(queue.handle, records, 4, &count, nullptr), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(200));
    ASSERT_EQ(count, 1);
    EXPECT_EQ(records[0].ident, 9u);
    EXPECT_EQ(records[0].filter, kHrTimer);
    EXPECT_EQ(records[0].udata, 0x77u);
    EXPECT_EQ(records[0].data, 0);

    // Fired once: a poll now sees the graphics event and no small timer.
    const auto polled = Poll(queue.handle);
    ASSERT_EQ(polled.size(), 1u);
    EXPECT_EQ(polled[0].ident, 5u);
}

// The waiter sleeps to the timer's due time instead of looking at the clock in a loop: on a
// busy machine a looping waiter takes the processor from the threads it waits for.
TestSupport::CountedLooks* g_timer_sleeps = nullptr;

// Counts the small-timer waits' sleeps for one test.
class SmallTimerSleeps {
public:
    // The hook is a lambda without captures, so it reaches the counter through the global pointer.
    // Only one of these objects may be alive at a time, because a second would redirect the
    // pointer and its destructor would remove the hook for both.
    SmallTimerSleeps() {
        g_timer_sleeps = &sleeps;
        set_wait_sleep_hook_for_test([] { g_timer_sleeps->Look(); });
    }
    // The body of a destructor runs before the members are destroyed, so the hook is gone by the
    // time the counter it uses goes away.
    ~SmallTimerSleeps() { set_wait_sleep_hook_for_test(nullptr); }
    TestSupport::CountedLooks sleeps;
};

TEST(EventQueue, SmallTimerWaitSleepsUntilTheTimerIsDue) {
    ScopedQueue queue;
    SmallTimerSleeps counted;
    // 1.1 ms is just under the 1.2 ms limit, so this is still a small timer, with a period long
    // enough for the waiter to need a sleep.
    const GuestTimespec period{0, 1'100'000};
    ASSERT_EQ(AddHighResTimerEvent(queue.handle, 9, &period, 0), 0);
    GuestEventRecord record{};
    int32_t count = 0;
    ASSERT_EQ(sceKernelWaitEqueue(queue.handle, &record, 1, &count, nullptr), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(record.ident, 9u);
    // One sleep to the due time, one spare for a wake-up a little early.
    EXPECT_LE(counted.sleeps.Looks(), 2);
}

// A waiter asleep with no timer due: an added timer and the queue's deletion each wake it.
TEST(EventQueue, SmallTimerWaiterWakesForAnAddedTimerAndForDeletion) {
    ScopedQueue queue;
    const auto q = FindEventQueue(queue.handle);
    GuestEventRecord record{};
    {
        SmallTimerSleeps counted;
        auto added = std::async(std::launch::async,
                                [&] { return WaitForSmallTimer(*q, &record, 1, 0); });
        // Adding the timer before the waiter sleeps would let it find the timer on its own, and
        // the wake-up would go untested. Waiting for the first counted sleep rules that order out.
        ASSERT_TRUE(counted.sleeps.WaitFor(1, std::chrono::seconds(10)));
        const GuestTimespec period{0, 1'000};
        ASSERT_EQ(AddHighResTimerEvent(queue.handle, 3, &period, 0), 0);
        const bool woke = added.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        EXPECT_TRUE(woke) << "the added timer did not wake the waiter";
        if (!woke) {
            // Returning destroys the future, whose destructor blocks until the task has ended.
            // Closing the queue first is what lets the task end.
            q->Close();  // frees it
            return;
        }
        EXPECT_EQ(added.get(), 1);
        EXPECT_EQ(record.ident, 3u);
    }
    // A new counter is needed because the first already holds looks from the earlier wait, which
    // would satisfy WaitFor at once. It is declared before the future, so the task has finished
    // before the hook is removed.
    SmallTimerSleeps counted;
    auto deleted = std::async(std::launch::async,
                              [&] { return WaitForSmallTimer(*q, &record, 1, 0); });
    ASSERT_TRUE(counted.sleeps.WaitFor(1, std::chrono::seconds(10)));
    q->Close();
    EXPECT_EQ(deleted.get(), kEventQueueClosed);
}

TEST(EventQueue, PollDoesNotLookAtSmallTimers) {
    ScopedQueue queue;
    const GuestTimespec period{0, 1'000};
    ASSERT_EQ(AddHighResTimerEvent(queue.handle, 9, &period, 0), 0);
    const auto start = std::chrono::steady_clock::now();
    // Spins for 50 microseconds, far beyond the 1 microsecond period, so the timer is surely due
    // when the poll finds nothing. The timed wait that follows does deliver it, which shows that
    // the poll did not use it up.
    while (std::chrono::steady_clock::now() - start < std::chrono::microseconds(50)) {
    }
    EXPECT_TRUE(Poll(queue.handle).empty());
    GuestEventRecord record{};
    int32_t count = 0;
    const uint32_t timeout = 1'000'000;
    EXPECT_EQ(sceKernelWaitEqueue(queue.handle, &record, 1, &count, &timeout), 0);
    EXPECT_EQ(count, 1);
}

TEST(EventQueue, PeriodicTimerKeepsItsRateAndCountsExpiries) {
    ScopedQueue queue;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(AddTimerEvent(queue.handle, 4, 16'666, 0x99), 0);  // whole milliseconds: 16
    int64_t expiries = 0;
    // The data of a record counts the expiries since the last delivery. A waiter held up for three
    // periods gets one record with 3, so summing the data keeps the total right where counting
    // records would not. The loop can therefore end above 5.
    while (expiries < 5) {
        GuestEventRecord record{};
        int32_t count = 0;
        const uint32_t timeout = 5'000'000;
        ASSERT_EQ(sceKernelWaitEqueue(queue.handle, &record, 1, &count, &timeout), 0);
        ASSERT_EQ(count, 1);
        EXPECT_EQ(record.ident, 4u);
        EXPECT_EQ(record.filter, kTimer);
        EXPECT_EQ(record.udata, 0x99u);
        EXPECT_GE(record.data, 1);
        expiries += record.data;
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The period is 16 ms, so five expiries need at least 80 ms, and the clock started before the
    // timer did. The upper bound allows one more period, 96 ms here, plus a second for a busy
    // machine.
    EXPECT_GE(elapsed, std::chrono::milliseconds(16 * expiries));
    EXPECT_LT(elapsed, std::chrono::milliseconds(16 * (expiries + 1)) + std::chrono::seconds(1));
    EXPECT_EQ(DeleteTimerEvent(queue.handle, 4), 0);
}

// A period that rounds down to 0 ms fires at once and then every millisecond, instead of
// re-arming at once forever on the kernel-service thread.
TEST(EventQueue, ZeroMillisecondTimerRearmsAMillisecondApart) {
    ScopedQueue queue;
    // Taken before arming: a test thread descheduled after arming must not see the expiries
    // of that gap counted against a shorter window.
    const auto start = std::chrono::steady_clock::now();
    // 500 microseconds round down to 0 whole milliseconds, which is the case under test.
    ASSERT_EQ(AddTimerEvent(queue.handle, 1, 500, 0), 0);
    int64_t expiries = 0;
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(20)) {
        GuestEventRecord record{};
        int32_t count = 0;
        const uint32_t timeout = 1'000'000;
        ASSERT_EQ(sceKernelWaitEqueue(queue.handle, &record, 1, &count, &timeout), 0);
        expiries += record.data;
    }
    const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - start)
                                .count();
    EXPECT_GE(expiries, 2);
    // In 20 ms there can be the immediate expiry and twenty more, 21 in all, against a bound of
    // 22. The time is read after the last wait, so each counted expiry falls inside the window.
    EXPECT_LE(expiries, elapsed_ms + 2);
    EXPECT_EQ(DeleteTimerEvent(queue.handle, 1), 0);
}

TEST(EventQueue, OneShotTimerIsDeliveredOnceAndThenGone) {
    ScopedQueue queue;
    // One kevent call registers the timer from its change list and then waits for it. The 5 in the
    // data field is the timer's period; the record delivered holds 1 there, the number of
    // expiries.
    const GuestEventRecord add = Change(6, kTimer, EV_ADD | EV_ONESHOT, 0, 5, 0x1);
    GuestEventRecord record{};
    ASSERT_EQ(posix_kevent(queue.handle, &add, 1, &record, 1, nullptr), 1);
    EXPECT_EQ(record.ident, 6u);
    EXPECT_EQ(record.data, 1);
    // Delivery removes a one-shot event from the queue, so nothing is left to delete.
    EXPECT_EQ(DeleteTimerEvent(queue.handle, 6), kEqueueNoSuchEvent);
}

TEST(EventQueue, HighResTimerFiresOnceAfterItsPeriod) {
    ScopedQueue queue;
    // 3 ms is above the small-timer limit, so this timer is an ordinary event of the queue. It
    // carries EV_ONESHOT, which is why it has gone after the first delivery.
    const GuestTimespec period{0, 3'000'000};
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(AddHighResTimerEvent(queue.handle, 8, &period, 0x5), 0);
    GuestEventRecord record{};
    int32_t count = 0;
    ASSERT_EQ(sceKernelWaitEqueue(queue.handle, &record, 1, &count, nullptr), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3));
    EXPECT_EQ(record.filter, kHrTimer);
    EXPECT_EQ(record.data, 1);
    EXPECT_EQ(record.flags, EV_ONESHOT | EV_CLEAR);
    EXPECT_FALSE(FindEventQueue(queue.handle)->HasEvent(8, kHrTimer));
}

TEST(EventQueue, RemovingAnEventWithAPendingTimerCancelsIt) {
    ScopedQueue queue;
    ASSERT_EQ(AddTimerEvent(queue.handle, 2, 30'000, 0), 0);
    testing::internal::CaptureStderr();
    ASSERT_EQ(DeleteTimerEvent(queue.handle, 2), 0);
    // The cancelled timer reports itself from the kernel-service thread. Draining that thread
    // before the capture ends makes sure that the line has been written by then.
    DrainKernelService();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("<Debug> equeue.cpp"), std::string::npos) << log;
    EXPECT_NE(log.find("operator(): Timer cancelled"), std::string::npos) << log;
    GuestEventRecord record{};
    int32_t count = 0;
    const uint32_t timeout = 60'000;  // twice the period
    EXPECT_EQ(sceKernelWaitEqueue(queue.handle, &record, 1, &count, &timeout), kEqueueTimedOut);
}

// Only events with a timer filter may be scheduled. The queue does hold the user event, so the
// filter is what stops the call, with exit code 23 in a child process.
TEST(EventQueue, SchedulingANonTimerEventIsAFailedAssertion) {
    EXPECT_EXIT(
        {
            ScopedQueue queue;
            ASSERT_EQ(sceKernelAddUserEvent(queue.handle, 1), 0);
            ScheduleEvent(*FindEventQueue(queue.handle), 1, kUser, TimerEventCallback);
        },
        ::testing::ExitedWithCode(23), "Assertion Failed!");
}

// The interface the GPU side uses: an end-of-pipe interrupt handler owned by the queue triggers
// its graphics-core event, and a flip triggers a VideoOut event, each from a host thread, while a
// guest thread (created through the thread exports) waits through the wait export.
struct GuestWaiter {
    // State shared by the test and its guest thread, which receives the address as its argument.
    // It lives on the test's stack, so the thread has to be joined before the test returns.
    int32_t handle = 0;
    std::atomic<int> waits_begun{0};
    std::promise<GuestEventRecord> delivered[2];
};

uint64_t guest_waiter_entry(uint64_t argument) {
    auto* waiter = reinterpret_cast<GuestWaiter*>(argument);
    for (std::promise<GuestEventRecord>& slot : waiter->delivered) {
        GuestEventRecord record{};
        int32_t count = 0;
        // Raised before the wait, so it tells the test that a wait is about to begin, not that it
        // is blocked. Both orders work, because an event triggered early stays pending until the
        // wait collects it.
        waiter->waits_begun.fetch_add(1);
        waiter->waits_begun.notify_all();
        if (sceKernelWaitEqueue(waiter->handle, &record, 1, &count, nullptr) != 0 || count != 1) {
            // A failed wait still fills its promise, with a zeroed record, so the test fails on
            // its comparisons instead of running into the future's time limit.
            record = GuestEventRecord{};
        }
        slot.set_value(record);
    }
    return 0;
}

TEST(EventQueue, GpuSideTriggerFromAHostThreadWakesAGuestWaiter) {
    ScopedQueue queue;
    const auto q = FindEventQueue(queue.handle);
    KernelEvent eop;
    eop.record = Change(0x40, kGraphicsCore, EV_ADD, 0, 0, 0xC0FFEE);
    ASSERT_TRUE(q->AddEvent(std::move(eop)));
    KernelEvent flip;
    flip.record = Change(0x01, kVideoOut, EV_ADD);
    ASSERT_TRUE(q->AddEvent(std::move(flip)));
    Platform::InterruptTable table;
    const int32_t handle = queue.handle;
    // The handler finds the queue by its handle on each interrupt and does nothing once the queue
    // has been deleted. The raw pointer serves as the owner, and Unregister must be given the same
    // one at the end.
    table.Register(Platform::InterruptId::GfxEop,
                   [handle](Platform::InterruptId) {
                       if (const auto found = FindEventQueue(handle)) {
                           found->TriggerEvent(0x40, kGraphicsCore, 0x1234'5678);
                       }
                   },
                   q.get());

    GuestWaiter waiter;
    waiter.handle = handle;
    auto eop_done = waiter.delivered[0].get_future();
    auto flip_done = waiter.delivered[1].get_future();
    GuestThread* thread = nullptr;
    ASSERT_EQ(libkernel::scePthreadCreate(&thread, nullptr, reinterpret_cast<uint64_t>(&guest_waiter_entry),
                                          reinterpret_cast<uint64_t>(&waiter), "eop waiter"),
              0);

    // Returns once the counter has left 0, meaning that the first wait has been announced. The
    // later wait(1) does the same for the second and returns at once if the counter is already 2.
    waiter.waits_begun.wait(0);
    std::thread([&table] { table.Signal(Platform::InterruptId::GfxEop); }).join();
    ASSERT_EQ(eop_done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    const GuestEventRecord record = eop_done.get();
    EXPECT_EQ(record.ident, 0x40u);
    EXPECT_EQ(record.filter, kGraphicsCore);
    EXPECT_EQ(GetEventData(&record), 0x1234'5678u);
    EXPECT_EQ(record.udata, 0xC0FFEEu);

    waiter.waits_begun.wait(1);
    // The low byte 01 matches the event's id, so the value is packed: shifted right by 16 it
    // leaves 0xBEEF'0000, and the count is 1 for this first flip. The thread holds its own
    // reference to the queue.
    std::thread([q] { q->TriggerEvent(0x01, kVideoOut, 0x0000'BEEF'0000'0001); }).join();
    ASSERT_EQ(flip_done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    const GuestEventRecord flip_record = flip_done.get();
    EXPECT_EQ(flip_record.filter, kVideoOut);
    EXPECT_EQ(static_cast<uint64_t>(flip_record.data) >> 16, 0x0000'BEEF'0000u);
    EXPECT_EQ((static_cast<uint64_t>(flip_record.data) >> 12) & 0xF, 1u);

    // Starts at 1 so that the 0 expected below has to come from the join, which passes on the
    // return value of the thread's entry function.
    uint64_t exit_value = 1;
    EXPECT_EQ(libkernel::scePthreadJoin(thread, &exit_value), 0);
    EXPECT_EQ(exit_value, 0u);
    table.Unregister(Platform::InterruptId::GfxEop, q.get());
}

} // namespace
