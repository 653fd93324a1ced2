/*
 * Checks thread names, thread priorities, sleeps and system error texts. Names and priorities
 * belong to a single thread, so those cases run in workers that are joined before the case ends,
 * and the test's main thread keeps its own. The signal test changes the handler of the whole
 * process and puts the old one back at the end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <future>
#include <thread>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include "common/error.h"
#include "common/thread.h"

namespace {

// Linux keeps at most 15 bytes and a NUL, so 16 are enough. The array starts zeroed, which makes a
// failed call read as an empty name.
std::string HostThreadName() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

TEST(ThreadName, FullNameKeptBeyondHostLimit) {
    struct Case {
        const char* name;
        const char* host; // what the kernel keeps
    };
    // "duskrend:" is 9 bytes and "kernel" 6, which fills the 15 exactly. CurrentThreadName must
    // still return the full name, so it cannot rely on the kernel's copy.
    const Case cases[] = {
        {"duskrend:kernel_service", "duskrend:kernel"},
        {"Vexel:GpuSchedPriorityPendingOpsRunner", "Vexel:GpuSchedP"},
        {"short", "short"},
        {"exactly15bytes!", "exactly15bytes!"},
        // A cut never splits a UTF-8 sequence: the 'ä' at bytes 14-15 goes whole.
        {"duskrend:Bilde\xC3\xA4rger", "duskrend:Bilde"},
    };
    for (const Case& c : cases) {
        std::thread worker([&] {
            NameCurrentThread(c.name);
            EXPECT_EQ(CurrentThreadName(), c.name);
            EXPECT_EQ(HostThreadName(), c.host);
        });
        worker.join();
    }
}

TEST(ThreadName, UnnamedThreadIsUnknown) {
    std::thread worker([] { EXPECT_EQ(CurrentThreadName(), "<unknown name>"); });
    worker.join();
}

TEST(ThreadName, NamingAnotherThread) {
    std::promise<void> named;
    std::promise<std::string> seen;
    std::thread worker([&] {
        named.get_future().wait();
        seen.set_value(CurrentThreadName());
    });
    // The worker is held at the promise until this call is done, so it cannot read its name too
    // early.
    NameThread(worker.native_handle(), "duskrend:ShaderPrefetch");
    named.set_value();
    auto result = seen.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(result.get(), "duskrend:ShaderPrefetch");
    worker.join();
}

TEST(ThreadPriority, LevelsMapToNiceValues) {
    // The process may itself have been started with a nice value other than 0, so the expected
    // values are counted from here.
    const int base = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
    struct Case {
        uint32_t level;
        int nice; // relative to the process
    };
    const Case cases[] = {{0, 5}, {1, 0}, {7, 0}, {2, -5}, {3, -10}, {4, -20}};
    for (const Case& c : cases) {
        std::thread worker([&] {
            const bool applied = ApplyThreadPriorityLevel(c.level);
            // On Linux a nice value belongs to the thread. gettid asks for this worker, where
            // getpid would give the main thread's value.
            const int now = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
            // Nice values end at -20 and 19: with a base of 17, level 0 wants 22 and gets 19.
            const int wanted = std::clamp(base + c.nice, -20, 19);
            if (c.nice >= 0) {
                // Lowering priority or keeping it is always allowed.
                EXPECT_TRUE(applied) << c.level;
            }
            // Raising needs privileges; a refusal leaves the thread as it was.
            EXPECT_EQ(now, applied ? wanted : base) << c.level;
        });
        worker.join();
    }
}

TEST(PreciseSleep, SleepsTheWholeTime) {
    const auto start = std::chrono::steady_clock::now();
    // Starts at -1 so that the check for 0 proves that a finished sleep writes the value.
    int64_t remaining = -1;
    EXPECT_TRUE(PreciseSleep(3'000'000, &remaining));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3));
    EXPECT_EQ(remaining, 0);
    // Nothing to wait for, zero or negative, counts as a completed sleep.
    EXPECT_TRUE(PreciseSleep(0));
    EXPECT_TRUE(PreciseSleep(-5));
}

// Empty on purpose: with a handler installed, SIGUSR1 interrupts a sleeping call instead of ending
// the process, which is its default effect.
void NoteSignal(int) {}

// Signals the sleeping worker until it finishes: a signal that lands before the
// sleep starts wakes nothing, so one is not enough.
template <typename Result>
Result SignalUntilDone(std::thread& worker, std::future<Result>& done) {
    // The loop is bounded, at about ten seconds or more if the worker never finishes. Joining
    // comes after the last signal, because the handle may not be used with pthread_kill once the
    // thread is joined.
    for (int i = 0; i < 10'000; ++i) {
        pthread_kill(worker.native_handle(), SIGUSR1);
        if (done.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) {
            break;
        }
    }
    worker.join();
    return done.get();
}

TEST(PreciseSleep, SignalsEndOnlyAlertableSleeps) {
    struct sigaction action = {};
    struct sigaction previous = {};
    action.sa_handler = NoteSignal;
    sigaction(SIGUSR1, &action, &previous);

    std::promise<std::pair<bool, int64_t>> alertable_result;
    auto alertable_done = alertable_result.get_future();
    std::thread alertable([&] {
        int64_t remaining = 0;
        // 20 seconds is far more than the first few signals need, so an interrupted sleep returns
        // false with part of the time left.
        const bool fired = PreciseSleep(20'000'000'000, &remaining, true);
        alertable_result.set_value({fired, remaining});
    });
    const auto [fired, remaining] = SignalUntilDone(alertable, alertable_done);
    EXPECT_FALSE(fired);
    EXPECT_GT(remaining, 0);
    EXPECT_LT(remaining, 20'000'000'000);

    std::promise<bool> steady_result;
    auto steady_done = steady_result.get_future();
    const auto start = std::chrono::steady_clock::now();
    // Signals arrive about every millisecond during these 30 ms, so the sleep has to resume after
    // each one until the whole time has passed.
    std::thread steady([&] { steady_result.set_value(PreciseSleep(30'000'000, nullptr, false)); });
    EXPECT_TRUE(SignalUntilDone(steady, steady_done));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));

    sigaction(SIGUSR1, &previous, nullptr);
}

TEST(ErrorText, KnownAndUnknownCodes) {
    EXPECT_EQ(NativeErrorText(ENOENT), "No such file or directory");
    EXPECT_EQ(NativeErrorText(EACCES), "Permission denied");
    // Codes without a text, negative ones included, give this fixed line and not the C library's
    // "Unknown error" wording.
    EXPECT_EQ(NativeErrorText(99999), "(FormatMessageA failed to format error)");
    EXPECT_EQ(NativeErrorText(-1), "(FormatMessageA failed to format error)");
    // Set directly before the call that reads it, since a library call in between could change
    // errno.
    errno = ENOSPC;
    EXPECT_EQ(LastErrorText(), "No space left on device");
}

} // namespace
