// The guest exports: argument checks, result codes, waits and the registration of the NIDs.

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "common/nid.h"
#include "runtime/binder/nid_name_table.h"
#include "runtime/hle/hle_symbol.h"
#include "tests/core_kernel/equeue_test_support.h"

namespace {

using namespace EqueueTest;

// One row of the create table. With null_out set, the test passes null where the handle's address
// belongs. A null log means the row checks nothing about the output; otherwise log is text that
// must appear on stderr.
struct CreateCase {
    const char* label;
    bool null_out;
    const char* name;
    int32_t result;
    const char* log;
};

void PrintTo(const CreateCase& c, std::ostream* os) {
    *os << c.label;
}

class CreateEqueue : public ::testing::TestWithParam<CreateCase> {};

TEST_P(CreateEqueue, ChecksItsArguments) {
    const CreateCase& c = GetParam();
    // No handle can be -5, since they count up from 262144, so finding -5 afterwards proves that a
    // refused create wrote nothing through the pointer.
    int64_t handle = -5;
    // The capture brackets the create call alone and ends before the expectations, so the text
    // searched below is what was written during that call.
    testing::internal::CaptureStderr();
    const int32_t result = sceKernelCreateEqueue(c.null_out ? nullptr : &handle, c.name);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, c.result);
    if (c.log != nullptr) {
        EXPECT_NE(log.find(std::string("GPU [Kernel.Event] <Error>")), std::string::npos) << log;
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
    }
    if (result == 0) {
        // Only a lower bound holds here, because earlier tests in the same process may already
        // have used up handles. The exact first value is checked in a fresh process further down.
        EXPECT_GE(handle, 262144);
        const auto queue = FindEventQueue(static_cast<int32_t>(handle));
        ASSERT_NE(queue, nullptr);
        EXPECT_EQ(queue->Name(), c.name);
        EXPECT_EQ(DeleteEventQueue(static_cast<int32_t>(handle)), 0);
    } else {
        EXPECT_EQ(handle, -5);
    }
}

// The table rows keep bare pointers from c_str(), so these strings have to outlive the tests,
// which is why they stand at namespace scope. The pair marks the edge of the limit: 32 characters
// are accepted and 33 are refused.
const std::string kName32(32, 'q');
const std::string kName33(33, 'q');

INSTANTIATE_TEST_SUITE_P(
    Cases, CreateEqueue,
    ::testing::Values(CreateCase{"NullOut", true, "x", kEqueueInvalid, "Event queue is null!"},
                      CreateCase{"NullName", false, nullptr, kEqueueInvalid, "Event queue name is null!"},
                      CreateCase{"Name32", false, kName32.c_str(), 0, nullptr},
                      CreateCase{"Name33", false, kName33.c_str(), kEqueueNameTooLong,
                                 "Event queue name exceeds 32 bytes!"},
                      CreateCase{"EmptyName", false, "", 0, nullptr}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

// Exact handle values can only be checked where nothing has created a queue before, so the body
// runs in a child process. Both creation calls draw from one counter: kqueue gets 262144, and the
// create export gets 262145 right after it.
TEST(EqueueExports, HandlesCountFrom262144AndKqueueIsNamedByItsHandle) {
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: its counter is unused
    // The child can report only through its exit code, so all conditions are folded into one bool
    // that becomes 0 or 1. _Exit ends it at once, without running static destructors.
    EXPECT_EXIT(
        {
            const int32_t first = posix_kqueue();
            int64_t second = 0;
            const int32_t created = sceKernelCreateEqueue(&second, "second");
            const auto queue = FindEventQueue(first);
            const bool ok = first == 262144 && created == 0 && second == 262145 && queue != nullptr &&
                            queue->Name() == "kqueue262144";
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // The flag is global to the test process, so the earlier style is put back for the death tests
    // that follow.
    GTEST_FLAG_SET(death_test_style, style);
}

// A stale handle must keep failing rather than reach a newer queue. The second delete therefore
// answers unknown handle, and a queue created after the delete gets a strictly greater number, not
// the freed one.
TEST(EqueueExports, DeletedHandlesAreNeverReused) {
    int64_t first = 0;
    ASSERT_EQ(sceKernelCreateEqueue(&first, "a"), 0);
    ASSERT_EQ(DeleteEventQueue(static_cast<int32_t>(first)), 0);
    EXPECT_EQ(DeleteEventQueue(static_cast<int32_t>(first)), kEqueueUnknownHandle);
    int64_t second = 0;
    ASSERT_EQ(sceKernelCreateEqueue(&second, "b"), 0);
    EXPECT_GT(second, first);
    EXPECT_EQ(DeleteEventQueue(static_cast<int32_t>(second)), 0);
}

// Wraps one export so that it takes just the handle. The exports differ in their parameters, and
// the wrapper fixes the others to fitting values so that one test body can serve them all.
struct HandleCase {
    const char* label;
    std::function<int32_t(int32_t)> call;
};

void PrintTo(const HandleCase& c, std::ostream* os) {
    *os << c.label;
}

class UnknownHandle : public ::testing::TestWithParam<HandleCase> {};

// 12345 lies below 262144, where the handles start, so it cannot name a queue whatever tests ran
// before this one.
TEST_P(UnknownHandle, Answers0x80020009) {
    EXPECT_EQ(GetParam().call(12345), kEqueueUnknownHandle);
}

// The lambdas below capture nothing, so the record array and the period they pass must live at
// namespace scope. The period is 5,000,000 ns, or 5 ms, which is in range and leaves the handle as
// the only bad argument.
GuestEventRecord g_records[2];
const GuestTimespec g_period{0, 5'000'000};

INSTANTIATE_TEST_SUITE_P(
    Exports, UnknownHandle,
    ::testing::Values(
        HandleCase{"DeleteEventQueue", [](int32_t h) { return DeleteEventQueue(h); }},
        HandleCase{"WaitEqueue",
                   [](int32_t h) {
                       int32_t count = 7;
                       return sceKernelWaitEqueue(h, g_records, 2, &count, nullptr);
                   }},
        HandleCase{"AddUserEvent", [](int32_t h) { return sceKernelAddUserEvent(h, 1); }},
        HandleCase{"AddUserEventWithClear", [](int32_t h) { return AddUserEventWithClear(h, 1); }},
        HandleCase{"AddHighResTimerEvent", [](int32_t h) { return AddHighResTimerEvent(h, 1, &g_period, 0); }},
        HandleCase{"DeleteHighResTimerEvent", [](int32_t h) { return DeleteHighResTimerEvent(h, 1); }},
        HandleCase{"AddTimerEvent", [](int32_t h) { return AddTimerEvent(h, 1, 1000, 0); }},
        HandleCase{"DeleteTimerEvent", [](int32_t h) { return DeleteTimerEvent(h, 1); }},
        HandleCase{"TriggerUserEvent", [](int32_t h) { return TriggerUserEvent(h, 1, 0); }},
        HandleCase{"DeleteUserEvent", [](int32_t h) { return sceKernelDeleteUserEvent(h, 1); }},
        HandleCase{"PosixKevent",
                   [](int32_t h) {
                       *duskrend_gpu_errno() = 0;
                       // kevent fails with -1 and an error number instead of a kernel code, so
                       // this row translates -1 with error 9 into the code the shared test
                       // expects. Clearing the error number first keeps an old 9 from passing. A
                       // different failure comes back as -1 and fails the row.
                       const int32_t result = posix_kevent(h, nullptr, 0, g_records, 2, nullptr);
                       return result == -1 && *duskrend_gpu_errno() == 9 ? kEqueueUnknownHandle : result;
                   }}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

TEST(EqueueExports, AbsentEventsAnswer0x80020002) {
    ScopedQueue queue;
    EXPECT_EQ(sceKernelDeleteUserEvent(queue.handle, 1), kEqueueNoSuchEvent);
    EXPECT_EQ(DeleteTimerEvent(queue.handle, 1), kEqueueNoSuchEvent);
    EXPECT_EQ(DeleteHighResTimerEvent(queue.handle, 1), kEqueueNoSuchEvent);
    EXPECT_EQ(TriggerUserEvent(queue.handle, 1, 0), kEqueueNoSuchEvent);
    // A user event of another id, or another filter with the id, does not match.
    ASSERT_EQ(AddTimerEvent(queue.handle, 1, 1'000'000, 0), 0);
    // The queue now holds id 1, but under the timer filter. Events are matched by id and filter
    // together, so the user-event calls still find nothing.
    EXPECT_EQ(TriggerUserEvent(queue.handle, 1, 0), kEqueueNoSuchEvent);
    EXPECT_EQ(sceKernelDeleteUserEvent(queue.handle, 1), kEqueueNoSuchEvent);
}

// The results show the order of the checks. A null record array is refused before the count is
// touched, so it stays 7, while a capacity below 1 is refused after the count has been set to 0.
// That is why count goes back to 7 before the second capacity case.
TEST(EqueueExports, WaitChecksItsArguments) {
    ScopedQueue queue;
    int32_t count = 7;
    EXPECT_EQ(sceKernelWaitEqueue(queue.handle, nullptr, 1, &count, nullptr), kEqueueBadAddress);
    EXPECT_EQ(count, 7);
    GuestEventRecord record{};
    EXPECT_EQ(sceKernelWaitEqueue(queue.handle, &record, 0, &count, nullptr), kEqueueInvalid);
    EXPECT_EQ(count, 0);
    count = 7;
    EXPECT_EQ(sceKernelWaitEqueue(queue.handle, &record, -3, &count, nullptr), kEqueueInvalid);
    EXPECT_EQ(count, 0);
}

TEST(EqueueExports, TimedWaitWithNothingTriggeredTimesOutAndLeavesTheTimeoutAlone) {
    ScopedQueue queue;
    ASSERT_EQ(sceKernelAddUserEvent(queue.handle, 1), 0);
    // A timeout of 0 asks for an immediate look and 20,000 microseconds for a real sleep. Both end
    // with the same timed-out code and a count of 0, and neither may return before its time is up.
    for (const uint32_t micros : {0u, 20'000u}) {
        SCOPED_TRACE(micros);
        GuestEventRecord record{};
        int32_t count = 7;
        uint32_t timeout = micros;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(sceKernelWaitEqueue(queue.handle, &record, 1, &count, &timeout), kEqueueTimedOut);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(micros));
        EXPECT_EQ(count, 0);
        EXPECT_EQ(timeout, micros);  // the time left is not written back
    }
}

TEST(EqueueExports, UserEventTriggeredFromAnotherThreadWakesTheWaiter) {
    ScopedQueue queue;
    ASSERT_EQ(AddUserEventWithClear(queue.handle, 42), 0);
    const int32_t handle = queue.handle;
    // The async policy forces a thread of its own. A deferred task would run only inside get(),
    // and wait_for would then report deferred instead of timeout.
    auto waiter = std::async(std::launch::async, [handle] {
        GuestEventRecord record{};
        int32_t count = 0;
        const int32_t result = sceKernelWaitEqueue(handle, &record, 1, &count, nullptr);
        return std::make_tuple(result, count, record);
    });
    // Not ready before the trigger: the waiter really blocks.
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    std::thread([handle] { EXPECT_EQ(TriggerUserEvent(handle, 42, 0xFACE), 0); }).join();
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    const auto [result, count, record] = waiter.get();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(GetEventIdent(&record), 42u);
    EXPECT_EQ(GetEventFilter(&record), -11);
    // For a user event the value given to the trigger travels in the user data, so 0xFACE comes
    // back there while the data field stays 0. Graphics-core events instead carry their trigger
    // value in the data field.
    EXPECT_EQ(sceKernelGetEventUserData(&record), 0xFACEu);
    EXPECT_EQ(GetEventData(&record), 0u);
}

// The failed assertion ends the process with code 23, so the call runs in a child process, and
// both the code and the message on stderr are checked.
TEST(EqueueExports, NullRecordForTheUserDataIsAFailedAssertion) {
    EXPECT_EXIT(sceKernelGetEventUserData(nullptr), ::testing::ExitedWithCode(23), "Assertion Failed!");
}

struct TimeoutCase {
    GuestTimespec time;
    uint64_t micros;
};

void PrintTo(const TimeoutCase& c, std::ostream* os) {
    *os << c.time.tv_sec << " s " << c.time.tv_nsec << " ns";
}

class KeventTimeout : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(KeventTimeout, SixtyFourBitAndClamped) {
    EXPECT_EQ(KeventTimeoutMicroseconds(GetParam().time), GetParam().micros);
}

// Nanoseconds are divided by 1,000 and rounded down, so 999 ns gives 0 and 1 s plus 500,000,000 ns
// gives 1,500,000. A negative field counts as 0 on its own: {-1, 5'000} leaves 5, and {3, -1}
// leaves 3,000,000. INT64_MAX seconds do not fit in 64 bits as microseconds and stop at
// UINT64_MAX.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeventTimeout,
    ::testing::Values(TimeoutCase{{1, 500'000'000}, 1'500'000}, TimeoutCase{{0, 999}, 0},
                      TimeoutCase{{4295, 0}, 4'295'000'000ull},        // wrapped to 32,704 in 32 bits
                      TimeoutCase{{100'000, 1'000}, 100'000'000'001ull},
                      TimeoutCase{{-1, 5'000}, 5}, TimeoutCase{{3, -1}, 3'000'000},
                      TimeoutCase{{INT64_MAX, 0}, UINT64_MAX}));

// 4,295 s wrapped in 32 bits to 33 ms; the wait must still be going well after that. The
// largest timespec saturates instead of ending the wait at once.
TEST(EqueueExports, KeventTimeoutBeyond32BitsDoesNotWrap) {
    for (const GuestTimespec timeout : {GuestTimespec{4295, 0}, GuestTimespec{INT64_MAX, 999'999'999}}) {
        SCOPED_TRACE(timeout.tv_sec);
        ScopedQueue queue;
        ASSERT_EQ(sceKernelAddUserEvent(queue.handle, 3), 0);
        const int32_t handle = queue.handle;
        // The timespec is captured by value, so the pointer handed to kevent refers to the task's
        // own copy and not to the loop variable.
        auto waiter = std::async(std::launch::async, [handle, timeout] {
            GuestEventRecord record{};
            return posix_kevent(handle, nullptr, 0, &record, 1, &timeout);
        });
        // 200 ms is about six times the 32.7 ms that a wrapped 4,295 s would last, so a waiter
        // still blocked here cannot be using the wrapped value. The trigger then ends the wait,
        // and kevent returns 1 for the one record.
        EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
        ASSERT_EQ(TriggerUserEvent(handle, 3, 0), 0);
        ASSERT_EQ(waiter.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_EQ(waiter.get(), 1);
    }
}

TEST(EqueueExports, RegistersEveryExportUnderItsNid) {
    // Starting from an empty registry makes the count of 17 and the indexes used below refer to
    // this library's exports alone.
    hle_registry_reset_for_testing();
    RegisterEventQueueLib(nullptr);
    ASSERT_EQ(duskrend_gpu_hle_symbol_count(), 17u);
    struct Row {
        const char* system_name;
        const char* library;
        void* function;
    };
    // The order of the rows matters: row i is compared with the i-th symbol in the registry, so an
    // export registered in another place needs its row moved too. There is one row for each of the
    // 17 symbols.
    const Row rows[] = {
        {"kqueue", "libScePosix", reinterpret_cast<void*>(&posix_kqueue)},
        {"kevent", "libScePosix", reinterpret_cast<void*>(&posix_kevent)},
        {"sceKernelCreateEqueue", "libkernel", reinterpret_cast<void*>(&sceKernelCreateEqueue)},
        {"sceKernelDeleteEqueue", "libkernel", reinterpret_cast<void*>(&DeleteEventQueue)},
        {"sceKernelWaitEqueue", "libkernel", reinterpret_cast<void*>(&sceKernelWaitEqueue)},
        {"sceKernelGetEventUserData", "libkernel", reinterpret_cast<void*>(&sceKernelGetEventUserData)},
        {"sceKernelAddUserEvent", "libkernel", reinterpret_cast<void*>(&sceKernelAddUserEvent)},
        {"sceKernelAddUserEventEdge", "libkernel", reinterpret_cast<void*>(&AddUserEventWithClear)},
        {"sceKernelAddHRTimerEvent", "libkernel", reinterpret_cast<void*>(&AddHighResTimerEvent)},
        {"sceKernelDeleteHRTimerEvent", "libkernel", reinterpret_cast<void*>(&DeleteHighResTimerEvent)},
        {"sceKernelAddTimerEvent", "libkernel", reinterpret_cast<void*>(&AddTimerEvent)},
        {"sceKernelDeleteTimerEvent", "libkernel", reinterpret_cast<void*>(&DeleteTimerEvent)},
        {"sceKernelTriggerUserEvent", "libkernel", reinterpret_cast<void*>(&TriggerUserEvent)},
        {"sceKernelDeleteUserEvent", "libkernel", reinterpret_cast<void*>(&sceKernelDeleteUserEvent)},
        {"sceKernelGetEventId", "libkernel", reinterpret_cast<void*>(&GetEventIdent)},
        {"sceKernelGetEventFilter", "libkernel", reinterpret_cast<void*>(&GetEventFilter)},
        {"sceKernelGetEventData", "libkernel", reinterpret_cast<void*>(&GetEventData)},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].system_name);
        const HleSymbol* symbol = hle_registry_symbol(i);
        ASSERT_NE(symbol, nullptr);
        // The NID is computed here from the export's name, so an entry registered under another
        // name's NID fails this comparison.
        const std::string nid = nid_from_symbol_name(rows[i].system_name);
        EXPECT_EQ(symbol->nid, nid);
        EXPECT_EQ(symbol->library, rows[i].library);
        // The module is libkernel for each row, including the two whose library is libScePosix.
        EXPECT_EQ(symbol->module, "libkernel");
        EXPECT_EQ(symbol->function, rows[i].function);
        // The registry ignores the library part; the name table knows the import for messages
        // (under the export table's name where it lists one for this NID).
        EXPECT_EQ(hle_registry_lookup((nid + "#libkernel").c_str()), rows[i].function);
        EXPECT_NE(nid_table_symbol_name(nid + "#libkernel"), nullptr);
    }
    hle_registry_reset_for_testing();
}

} // namespace
