// The guest C-runtime services: exit handlers, static guards, the stack protector, the canary,
// the memory natives, the verbose switch and the statistics printout.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/crt/exit_handlers.h"
#include "runtime/crt/memory_natives.h"
#include "runtime/crt/process_natives.h"
#include "runtime/crt/runtime_capabilities.h"
#include "runtime/crt/runtime_statistics.h"
#include "runtime/crt/static_guards.h"
#include "runtime/kernel/threads/wait_hook.h"
#include "tests/support/counted_looks.h"

using ::testing::ElementsAre;

namespace {

// Handlers are plain functions that get one number, so they have no other place to leave a trace
// than a global.
std::vector<uint64_t> g_calls;

void record(uint64_t argument) {
    g_calls.push_back(argument);
}

// Registers another handler while handlers run: it must run next.
void register_more(uint64_t argument) {
    g_calls.push_back(argument);
    // The argument 99 marks this late handler in the recorded order.
    native_cxa_atexit(reinterpret_cast<uint64_t>(&record), 99, 0);
}

// The natives take a handler as a 64-bit address, so a host function pointer is passed as a
// number.
uint64_t G(void (*f)(uint64_t)) {
    return reinterpret_cast<uint64_t>(f);
}

// The handler table belongs to the whole process, so it is emptied on both sides of each test.
// Otherwise handlers left by one test would be counted or run in another.
class ExitHandlerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        exit_handlers_reset_for_testing();
        g_calls.clear();
    }
    void TearDown() override { exit_handlers_reset_for_testing(); }
};

TEST_F(ExitHandlerFixture, RunNewestFirstWithTheirArguments) {
    // A null handler is refused and not counted: of the two atexit and four __cxa_atexit calls
    // here, one each fails, which leaves 1 and 3.
    EXPECT_EQ(native_atexit(0), -1);
    EXPECT_EQ(native_cxa_atexit(0, 5, 0), -1);
    EXPECT_EQ(native_cxa_atexit(G(record), 1, 0x100), 0);
    EXPECT_EQ(native_atexit(G(record)), 0);
    EXPECT_EQ(native_cxa_atexit(G(register_more), 3, 0), 0);
    EXPECT_EQ(native_cxa_atexit(G(record), 4, 0), 0);
    EXPECT_EQ(atexit_call_count(), 1u);
    EXPECT_EQ(cxa_atexit_call_count(), 3u);
    EXPECT_EQ(exit_handler_count(), 4u);

    run_exit_handlers();
    // atexit handlers get 0; the handler registered while running runs right after its registrar.
    EXPECT_THAT(g_calls, ElementsAre(4, 3, 99, 0, 1));
    g_calls.clear();
    // Handlers leave the table as they run, so a second pass calls nothing.
    run_exit_handlers();
    EXPECT_TRUE(g_calls.empty());
}

TEST_F(ExitHandlerFixture, TableRefusesGrowthBeyondItsLimit) {
    // Both ways of registering share one table: filled through atexit alone, it refuses
    // __cxa_atexit as well, and the count stays at the limit.
    for (size_t i = 0; i < kMaxExitHandlers; ++i) {
        ASSERT_EQ(native_atexit(G(record)), 0) << i;
    }
    EXPECT_EQ(native_atexit(G(record)), -1);
    EXPECT_EQ(native_cxa_atexit(G(record), 1, 0), -1);
    EXPECT_EQ(exit_handler_count(), kMaxExitHandlers);
}

TEST_F(ExitHandlerFixture, ExitRunsHandlersThenEndsWithTheStatus) {
    // The plus sign turns the lambda into the plain function pointer that G takes.
    native_cxa_atexit(G(+[](uint64_t) { std::printf("handler ran\n"); }), 0, 0);
    // A death test matches standard error only, so standard output is sent there first. The
    // process status keeps the low eight bits, which makes -3 into 253.
    EXPECT_EXIT((dup2(STDERR_FILENO, STDOUT_FILENO), native_exit(-3)), ::testing::ExitedWithCode(253),
                "^Runtime: guest requested exit\\(-3\\)\nhandler ran\n$");
}

TEST(StaticGuards, AcquireOnceThenDone) {
    uint64_t guard = 0;
    // The counters run for the whole process, so the test compares differences.
    const size_t acquired = guards_acquired_count();
    const size_t released = guards_released_count();
    EXPECT_EQ(native_cxa_guard_acquire(&guard), 1);
    // While the initialiser runs, the mark sits in the upper half and the lower half stays zero.
    // Release then leaves exactly 1, and later callers get 0: nothing to initialise.
    EXPECT_NE(guard >> 32, 0u);
    EXPECT_EQ(guard & 0xFFFFFFFFu, 0u);
    native_cxa_guard_release(&guard);
    EXPECT_EQ(guard, 1u);
    EXPECT_EQ(native_cxa_guard_acquire(&guard), 0);
    EXPECT_EQ(guards_acquired_count(), acquired + 1);
    EXPECT_EQ(guards_released_count(), released + 1);
}

TEST(StaticGuards, SecondThreadWaitsForTheInitialiserAndGetsZero) {
    uint64_t guard = 0;
    ASSERT_EQ(native_cxa_guard_acquire(&guard), 1);
    const size_t waits = guard_waits_count();
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = native_cxa_guard_acquire(&guard); });
    // The guard is released only once the second thread is known to be waiting on it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (guard_waits_count() == waits && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    // Kept for later instead of asserted now: leaving the test before the join would destroy a
    // running std::thread, which ends the process.
    const bool waiting = guard_waits_count() == waits + 1;
    EXPECT_EQ(result, -1) << "the second thread passed a guard that was still held";
    native_cxa_guard_release(&guard);
    waiter.join();
    ASSERT_TRUE(waiting) << "the second thread never waited for the guard";
    EXPECT_EQ(result, 0);
}

// The hook takes a lambda without captures, so it reaches the test's local counter through this
// pointer.
TestSupport::CountedLooks* g_guard_looks = nullptr;

// A slow initialiser: the waiter must sleep until the release, not look again and again.
TEST(StaticGuards, WaiterSleepsUntilTheInitialiserReleases) {
    TestSupport::CountedLooks looks;
    g_guard_looks = &looks;
    set_wait_sleep_hook_for_test([] { g_guard_looks->Look(); });
    uint64_t guard = 0;
    ASSERT_EQ(native_cxa_guard_acquire(&guard), 1);
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = native_cxa_guard_acquire(&guard); });
    // The first look shows that the waiter has reached its wait. A second one within the window
    // would mean that it polls.
    EXPECT_TRUE(looks.WaitFor(1, std::chrono::seconds(10)));
    EXPECT_FALSE(looks.WaitFor(2, TestSupport::kPollShowsWithin))
        << "the waiter looked again while the initialiser still ran";
    native_cxa_guard_release(&guard);
    waiter.join();
    // Cleared only after the join, and before the counter the hook uses goes out of scope.
    set_wait_sleep_hook_for_test(nullptr);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(looks.Looks(), 1);
}

// Ends at once, like every STOP: an exit handler would run guest code during the stop.
TEST(StaticGuards, ReenteringOwnInitialiserStops) {
    // The whole comma expression runs in the death test's child, so the exit handler is registered
    // there only. The anchored pattern fails if that handler prints anything.
    uint64_t guard = 0;
    EXPECT_EXIT((std::atexit([] { std::fputs("exit handler ran\n", stderr); }),
                 native_cxa_guard_acquire(&guard), native_cxa_guard_acquire(&guard)),
                ::testing::ExitedWithCode(21),
                "^STOP: recursive/concurrent static initialization is not supported yet\n$");
}

TEST(StackProtector, FailureStopsWithCode22) {
    EXPECT_EXIT(native_stack_chk_fail(), ::testing::ExitedWithCode(22),
                "^STOP: guest stack protector detected corruption\n$");
}

TEST(StackCanary, LowestByteIsZeroAndCapabilitiesDecide) {
    // The second number forms the upper half and the first the lower half with its last byte
    // cleared: 0x12345678 becomes 0x12345600. With 0xFF and 0 nothing is left.
    EXPECT_EQ(compose_stack_canary(0x12345678, 0x9ABCDEF0), 0x9ABCDEF012345600ull);
    EXPECT_EQ(compose_stack_canary(0xFF, 0), 0u);
    bool differs = false;
    uint64_t previous = 0;
    for (int i = 0; i < 4; ++i) {
        set_runtime_capabilities(1);
        EXPECT_EQ(runtime_capabilities(), 1u);
        EXPECT_EQ(*guest_stack_canary_address() & 0xFF, 0u);
        // The first round has nothing to compare with. One change in four draws is enough, as two
        // random values may happen to be equal.
        differs |= i > 0 && *guest_stack_canary_address() != previous;
        previous = *guest_stack_canary_address();
    }
    EXPECT_TRUE(differs) << "four draws gave the same canary";
    set_runtime_capabilities(0);
    EXPECT_EQ(*guest_stack_canary_address(), 0u);
}

TEST(MemoryNatives, BehaveAsTheirModelsAndCount) {
    const size_t before = memory_operation_count();
    char a[16] = "duskrend";
    char b[16] = {};
    EXPECT_EQ(native_memcpy(b, a, 9), b);
    EXPECT_STREQ(b, "duskrend");
    // The ranges overlap: a simple forward copy would spread the first letter over the whole text.
    EXPECT_EQ(native_memmove(a + 1, a, 8), a + 1);
    EXPECT_STREQ(a, "dduskrend");
    EXPECT_EQ(native_memset(b, 'x', 4), b);
    EXPECT_STREQ(b, "xxxxrend");
    EXPECT_LT(native_memcmp("abc", "abd", 3), 0);
    EXPECT_EQ(native_memcmp("abc", "abd", 2), 0);
    EXPECT_EQ(native_strlen("duskrend"), 8u);
    // Five, not six: strlen is not counted.
    EXPECT_EQ(memory_operation_count(), before + 5);
}

TEST(Verbose, OnlyALeadingOneTurnsItOn) {
    struct Case {
        const char* value;
        bool on;
    };
    const Case cases[] = {{"1", true}, {"10", true}, {"1abc", true}, {"true", false},
                          {"0", false}, {"", false}, {" 1", false}, {nullptr, false}};
    for (const Case& c : cases) {
        // An unset variable is a null pointer, which cannot be printed as text.
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        EXPECT_EQ(verbose_value_enabled(c.value), c.on);
    }
}

void print_threads() {
    std::printf("threads line\n");
}
void print_files() {
    std::printf("files line\n");
}
void finalizer() {
    std::printf("finalizer line\n");
}

TEST(RuntimeStatistics, FixedOrderWithModulePrintersAndTheFinalizerLast) {
    exit_handlers_reset_for_testing();
    // Registered out of order; printed in the fixed order.
    set_statistics_printer(RuntimeStatisticsSource::Files, print_files);
    set_statistics_printer(RuntimeStatisticsSource::GuestThreads, print_threads);
    set_finalizer_callback(finalizer);
    ::testing::internal::CaptureStdout();
    print_runtime_statistics();
    const std::string out = ::testing::internal::GetCapturedStdout();
    // The printers are global, so they are removed before the check and later tests do not print
    // these lines.
    set_statistics_printer(RuntimeStatisticsSource::Files, nullptr);
    set_statistics_printer(RuntimeStatisticsSource::GuestThreads, nullptr);
    set_finalizer_callback(nullptr);
    // The pattern must cover the whole output, so a source without a printer may leave no line.
    // Guard and memory counts are open because other tests in the same process add to them.
    EXPECT_THAT(out, ::testing::MatchesRegex(
                         "Runtime: _init_env=[0-9]+, atexit=0, __cxa_atexit=0, registered handlers=0\n"
                         "Runtime: static guards acquired=[0-9]+, released=[0-9]+\n"
                         "threads line\nfiles line\n"
                         "Runtime: memory operations=[0-9]+\n"
                         "finalizer line\n"));
}

} // namespace
