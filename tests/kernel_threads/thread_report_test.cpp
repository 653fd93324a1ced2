// What the thread module writes: the creation line, the slow-wait report and the statistics.
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/host_sync.h"
#include "platform/thread.h"
#include "runtime/kernel/sync/guest_mutex.h"
#include "runtime/kernel/threads/module_tls.h"
#include "runtime/kernel/threads/slow_wait.h"
#include "runtime/kernel/threads/thread_exports.h"
#include "tests/kernel_threads/thread_test_support.h"

namespace {

using namespace libkernel;
using testing::HasSubstr;
using testing::MatchesRegex;

// Guest entry that ends at once, so a join on its thread comes back quickly and the tests can look
// at what creation and exit leave behind.
uint64_t return_zero(uint64_t) {
    return 0;
}

// The first thread asks for 0x4000 (16384) bytes of stack and the line must show 65536; the second
// passes neither attributes nor a name and must show 1048576 and 'guest'. std::_Exit flushes no
// stdio buffer, so the fflush before it is what brings the lines to the matcher.
TEST(ThreadReportDeathTest, VerboseCreationLineShowsHostStack) {
    // In this style the child runs the test program afresh instead of going on from a fork, so it
    // does not depend on threads that earlier tests left in the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The line goes to stdout; the child sends stdout to stderr so that the matcher sees it.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            setenv("DUSKREND_VERBOSE", "1", 1);
            GuestThreadAttr* attr = nullptr;
            scePthreadAttrInit(&attr);
            scePthreadAttrSetstacksize(&attr, 0x4000);
            GuestThread* thread = nullptr;
            scePthreadCreate(&thread, &attr, as_entry(return_zero), 0, "small");
            scePthreadJoin(thread, nullptr);
            scePthreadCreate(&thread, nullptr, as_entry(return_zero), 0, nullptr);
            scePthreadJoin(thread, nullptr);
            std::fflush(stdout);
            std::_Exit(0);
        },
        testing::ExitedWithCode(0),
        "Runtime: guest thread 'small' created \\(stack=65536, prio=700\\)\n"
        "Runtime: guest thread 'guest' created \\(stack=1048576, prio=700\\)\n");
}

// A STOP must not lose what the runtime already wrote to stdout (the log goes there); the
// pending text has no line break, so it sits in the buffer whatever the buffering mode.
struct StopCase {
    // Becomes the last part of the test's name, so it must be unique and hold only letters, digits
    // and underscores.
    const char* name;
    // Runs in the child and must end the process itself. A plain function pointer, so the lambdas
    // in the table cannot capture anything.
    void (*trigger)();
    // A regular expression, not literal text: the test puts it in front of its own pattern.
    const char* message;
};

class StopKeepsStdoutDeathTest : public testing::TestWithParam<StopCase> {};

// The order is part of the check: the STOP line comes first and the pending text after it.
// Descriptor 1 is pointed at stderr, so both reach the matcher as one stream.
TEST_P(StopKeepsStdoutDeathTest, PendingStdoutFollowsTheStopLine) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Exit code 21 alone would not show that stdout was flushed; the pattern does. Its middle part
    // lets other lines stand between the STOP line and the pending text.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            std::printf("pending stdout");
            GetParam().trigger();
        },
        testing::ExitedWithCode(21), std::string(GetParam().message) + "\n(.|\n)*pending stdout");
}

// The last argument turns each case's name into the test's suffix, so a failure reads as
// .../bad_tls_pair and not as .../2.
INSTANTIATE_TEST_SUITE_P(
    Stops, StopKeepsStdoutDeathTest,
    testing::Values(StopCase{"exit_on_host_thread", [] { scePthreadExit(1); },
                             "STOP: pthread_exit on host-owned/main thread"},
                    StopCase{"unmapped_host_error", [] { map_host_pthread_error(ENOSPC); },
                             "STOP: unmapped host pthread error [0-9]+"},
                    StopCase{"bad_tls_pair",
                             [] {
                                 const uint64_t pair[2] = {1, 0};
                                 module_tls_get_addr(pair);
                             },
                             "STOP: unsupported TLS module/offset"}),
    [](const auto& test) { return std::string(test.param.name); });

// The threshold and the count of written lines belong to the whole process, so the fixture resets
// the count on both sides of each test and leaves the report off afterwards. Without that the line
// limit would depend on which tests ran before.
class SlowWaitTest : public testing::Test {
protected:
    void SetUp() override {
        slow_wait_reset_lines_for_test();
    }
    void TearDown() override {
        // A threshold of 0 turns the report off, so waits in later tests write nothing to stderr.
        slow_wait_set_threshold_for_test(0);
        slow_wait_reset_lines_for_test();
    }
    // Makes a start time in the past, so a long wait can be reported without waiting: 80 gives now
    // minus 80,000,000 ns.
    static uint64_t ago_ms(uint64_t milliseconds) {
        return Platform::MonotonicNanoseconds() - milliseconds * 1000000ull;
    }
};

TEST_F(SlowWaitTest, ReportsOnlyWaitsAtOrAboveThreshold) {
    struct Case {
        int32_t threshold_ms;
        uint64_t waited_ms;
        bool reported;
    };
    // 80 ms is above the threshold of 50 and 30 ms is below it; a threshold of 0 or less means
    // off, however long the wait was.
    const Case cases[] = {{50, 80, true}, {50, 30, false}, {0, 80, false}, {-5, 80, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.threshold_ms << " " << c.waited_ms);
        slow_wait_set_threshold_for_test(c.threshold_ms);
        // The start value doubles as the on/off sign: 0 when the report is off, otherwise a time
        // to hand to slow_wait_report.
        EXPECT_EQ(slow_wait_begin() != 0, c.threshold_ms > 0);
        testing::internal::CaptureStderr();
        // A marker: the report runs inside waits whose caller may still read errno, so it must
        // leave the value as it found it.
        errno = 1234;
        slow_wait_report("thread join", ago_ms(c.waited_ms), "worker", 0);
        EXPECT_EQ(errno, 1234);
        const std::string text = testing::internal::GetCapturedStderr();
        if (c.reported) {
            // The wait is 80 ms when the start is computed and grows until the report reads the
            // clock, so 80.0 to 89.9 is accepted.
            EXPECT_THAT(text, MatchesRegex("Slow wait: thread join 8[0-9]\\.[0-9] ms, thread '[a-z]+' "
                                           "worker 0\n"));
        } else {
            EXPECT_EQ(text, "");
        }
    }
}

TEST_F(SlowWaitTest, NamesTheWaitingThreadAndStopsAfter4000Lines) {
    slow_wait_set_threshold_for_test(1);
    std::string first;
    // The line names the thread that calls the report, so both the naming and the call have to
    // happen on this thread.
    std::thread guest([&] {
        name_host_thread("Renderer");
        testing::internal::CaptureStderr();
        // With no object name the field stays empty, which is why the pattern has two spaces
        // before the number. The -7 shows that the number is printed as signed.
        slow_wait_report("mutex lock", ago_ms(5), nullptr, -7);
        first = testing::internal::GetCapturedStderr();
    });
    // The join also orders the write of first before the read below.
    guest.join();
    EXPECT_THAT(first, MatchesRegex("Slow wait: mutex lock [0-9.]+ ms, thread 'Renderer'  -7\n"));
    EXPECT_EQ(slow_wait_begin() != 0, true);
    // A start of 0 means the report was off when the wait began.
    testing::internal::CaptureStderr();
    slow_wait_report("cond wait", 0, "cond", 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    testing::internal::CaptureStderr();
    for (int i = 1; i < 4005; ++i) {
        slow_wait_report("cond wait", ago_ms(5), "cond", i);
    }
    const std::string text = testing::internal::GetCapturedStderr();
    EXPECT_THAT(text, HasSubstr("cond 3999\n"));
    EXPECT_THAT(text, testing::Not(HasSubstr("cond 4000\n")));
}

// Keeps its thread busy for 30 ms: far above a 1 ms threshold, so a waiter that starts late
// on a loaded machine still waits long enough.
uint64_t spin_30ms(uint64_t) {
    const uint64_t end = Platform::MonotonicNanoseconds() + 30000000;
    while (Platform::MonotonicNanoseconds() < end) {
    }
    return 0;
}

// Runs as the second thread of the lock test. The flag is set only after the lock is taken, so
// whoever reads 1 knows the mutex is held and stays so for about 30 ms.
uint64_t hold_mutex_30ms(uint64_t argument) {
    auto* words = reinterpret_cast<uint64_t*>(argument); // mutex, held flag
    scePthreadMutexLock(&words[0]);
    // The other thread polls this word at the same time; a plain store would be a data race.
    std::atomic_ref<uint64_t>(words[1]).store(1);
    spin_30ms(0);
    scePthreadMutexUnlock(&words[0]);
    return 0;
}

TEST_F(SlowWaitTest, BlockingJoinAndLockReportTheirLabels) {
    slow_wait_set_threshold_for_test(1);
    // One capture covers both waits, so the patterns below search within the text instead of
    // matching all of it.
    testing::internal::CaptureStderr();
    GuestThread* spinner = nullptr;
    ASSERT_EQ(scePthreadCreate(&spinner, nullptr, as_entry(spin_30ms), 0, "spinner"), 0);
    ASSERT_EQ(scePthreadJoin(spinner, nullptr), 0);

    uint64_t words[2] = {0, 0};
    ASSERT_EQ(scePthreadMutexInit(&words[0], nullptr, nullptr), 0);
    GuestThread* holder = nullptr;
    ASSERT_EQ(scePthreadCreate(&holder, nullptr, as_entry(hold_mutex_30ms),
                               reinterpret_cast<uint64_t>(words), "holder"),
              0);
    // Without this wait the lock below could get the mutex before the holder does, and there would
    // be no slow wait to report.
    while (std::atomic_ref<uint64_t>(words[1]).load() == 0) {
        scePthreadYield();
    }
    ASSERT_EQ(scePthreadMutexLock(&words[0]), 0);
    ASSERT_EQ(scePthreadMutexUnlock(&words[0]), 0);
    ASSERT_EQ(scePthreadJoin(holder, nullptr), 0);
    const std::string text = testing::internal::GetCapturedStderr();
    // The report names the waiter, here the test's own thread; the thread joined appears only as
    // the label 'spinner'.
    const std::string caller = scePthreadSelf()->name;
    EXPECT_THAT(text, testing::ContainsRegex("Slow wait: thread join [0-9.]+ ms, thread '" + caller +
                                             "' spinner 0\n"));
    // The number at the end is the value that scePthreadMutexInit left in words[0], printed in
    // decimal.
    EXPECT_THAT(text, testing::ContainsRegex("Slow wait: mutex lock [0-9.]+ ms, thread '" + caller +
                                             "' mutex " + std::to_string(words[0]) + "\n"));
    EXPECT_EQ(scePthreadMutexDestroy(&words[0]), 0);
}

// The counters run for the whole process, so the patterns ask for at least 1 and not for exact
// numbers. The thread created and joined here guarantees that minimum even when the test runs
// alone.
TEST(ThreadStatisticsTest, PrintsCountersAndThreadTable) {
    GuestThread* thread = nullptr;
    ASSERT_EQ(scePthreadCreate(&thread, nullptr, as_entry(return_zero), 0, nullptr), 0);
    ASSERT_EQ(scePthreadJoin(thread, nullptr), 0);
    // Makes the zero-sleep counter non-zero, as the last pattern requires; the guest yield count
    // may still be 0.
    count_yield(1);
    testing::internal::CaptureStdout();
    print_thread_statistics();
    const std::string text = testing::internal::GetCapturedStdout();
    EXPECT_THAT(text, testing::ContainsRegex("Runtime: guest threads created=[1-9][0-9]*, "
                                             "exited=[1-9][0-9]*, joined=[1-9][0-9]*\n"));
    EXPECT_THAT(text, testing::ContainsRegex("Runtime: CPU time by thread: session [0-9]+ s, "
                                             "[1-9][0-9]* live threads, [0-9]+ s CPU \\([0-9]+% "
                                             "of [1-9][0-9]* hardware threads\\)\n"));
    // This name has exactly 15 characters, the most Linux keeps of a thread name.
    EXPECT_THAT(text, testing::ContainsRegex("Runtime:   kernel_threads_ +[0-9]+ ms \\( *[0-9.]+% of "
                                             "one thread\\)\n"));
    EXPECT_THAT(text, testing::ContainsRegex("Runtime: yields guest=[0-9]+, zero sleeps=[1-9][0-9]*\n"));
}

// The host keeps 15 bytes of a thread name; the report shows the whole name the thread was given.
TEST(ThreadStatisticsTest, ThreadTableShowsFullNames) {
    // 25 characters: cut to the host's 15 it would read "duskrend:statis" and the search would
    // fail.
    const std::string name = "duskrend:statistics_probe";
    std::atomic<int> state{0};  // 1: named, 2: may end
    std::thread probe([&] {
        Platform::SetCurrentThreadName(name);
        state = 1;
        // Keeps the probe alive while the table is printed.
        while (state.load() != 2) {
            std::this_thread::yield();
        }
    });
    while (state.load() != 1) {
        std::this_thread::yield();
    }
    testing::internal::CaptureStdout();
    print_thread_statistics();
    const std::string text = testing::internal::GetCapturedStdout();
    // Released and joined before the check, since destroying a std::thread that is still joinable
    // ends the program.
    state = 2;
    probe.join();
    EXPECT_THAT(text, HasSubstr("Runtime:   " + name + " ")) << text;
}

} // namespace
