// Thread-specific-data keys, their destructors at thread exit, and once-only initialisation.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/kernel/process/process_natives.h"
#include "runtime/kernel/threads/thread_exports.h"
#include "runtime/kernel/threads/wait_hook.h"
#include "tests/support/counted_looks.h"

namespace {

using namespace libkernel;

// What the destructors saw, in call order: {key, value}.
std::mutex g_log_mutex;
// Guest threads append here from their exit destructors while the test thread reads and clears it,
// so each access holds g_log_mutex.
std::vector<std::pair<uint32_t, uint64_t>> g_log;
// A destructor receives only the value, so it looks up its key here. Slots 0 to 2 must therefore
// be filled before the guest thread starts. Slot 3 holds no key: the re-creation test uses it to
// hand back a value that the other thread read.
uint32_t g_keys[4];

void log_call(uint32_t key, uint64_t value) {
    std::lock_guard lock(g_log_mutex);
    g_log.emplace_back(key, value);
}

void destructor_0(uint64_t value) {
    log_call(g_keys[0], value);
}
void destructor_1(uint64_t value) {
    log_call(g_keys[1], value);
}
// Stores a new value under its own key every time: it runs again in each further pass.
void restoring_destructor(uint64_t value) {
    log_call(g_keys[2], value);
    // Adding one makes each pass visible in the log: a first value of 100 is followed by 101, 102
    // and so on.
    scePthreadSetspecific(g_keys[2], value + 1);
}

// scePthreadKeyCreate takes the destructor as an integer address, and 0 there means that the key
// has none.
template <typename F>
uint64_t address_of(F* function) {
    return reinterpret_cast<uint64_t>(function);
}

// Keys outlive a single test, so the fixture empties the key table before and after each one.
// Tests that expect the first key to be 1, or key 7 to be unused, depend on this.
class KeysTest : public testing::Test {
protected:
    void SetUp() override {
        thread_keys_reset_for_test();
        std::lock_guard lock(g_log_mutex);
        g_log.clear();
    }
    void TearDown() override { thread_keys_reset_for_test(); }

    // Runs `entry` on a guest thread and waits for its end (destructors included).
    static void RunGuestThread(uint64_t (*entry)(uint64_t), uint64_t argument = 0) {
        GuestThread* thread = nullptr;
        // A failed ASSERT here returns from this helper only; the calling test still goes on to
        // its own checks.
        ASSERT_EQ(scePthreadCreate(&thread, nullptr, reinterpret_cast<uint64_t>(entry), argument,
                                   "keys"),
                  0);
        ASSERT_EQ(scePthreadJoin(thread, nullptr), 0);
    }
};

TEST_F(KeysTest, KeysOneTo255ThenNoMore) {
    for (uint32_t expected = 1; expected <= 255; ++expected) {
        uint32_t key = 0;
        ASSERT_EQ(scePthreadKeyCreate(&key, 0), 0);
        ASSERT_EQ(key, expected);
    }
    uint32_t key = 0;
    // Keys 1 to 255 are all in use at this point, so one more request has to fail.
    EXPECT_EQ(static_cast<uint32_t>(scePthreadKeyCreate(&key, 0)), 0x80020023u);
    // A freed slot is handed out again, the lowest first.
    ASSERT_EQ(scePthreadKeyDelete(200), 0);
    // Deleting 200 before 100 tells the lowest-first rule apart from reuse in order of deletion,
    // which would hand out 200.
    ASSERT_EQ(scePthreadKeyDelete(100), 0);
    ASSERT_EQ(scePthreadKeyCreate(&key, 0), 0);
    EXPECT_EQ(key, 100u);
}

TEST_F(KeysTest, ArgumentErrors) {
    EXPECT_EQ(static_cast<uint32_t>(scePthreadKeyCreate(nullptr, 0)), 0x80020016u);
    // These are the values just below and just above the valid range of 1 to 255, and the largest
    // 32-bit number.
    for (const uint32_t bad : {0u, 256u, 0xFFFFFFFFu}) {
        EXPECT_EQ(static_cast<uint32_t>(scePthreadKeyDelete(bad)), 0x80020016u) << bad;
        EXPECT_EQ(static_cast<uint32_t>(scePthreadSetspecific(bad, 5)), 0x80020016u) << bad;
        // The read returns the value itself and has no room for an error code, so a bad key reads
        // as 0, just like a key that was never set.
        EXPECT_EQ(scePthreadGetspecific(bad), 0u) << bad;
    }
    // A key that is not in use can be neither set nor deleted.
    EXPECT_EQ(static_cast<uint32_t>(scePthreadSetspecific(7, 5)), 0x80020016u);
    EXPECT_EQ(static_cast<uint32_t>(scePthreadKeyDelete(7)), 0x80020016u);
}

TEST_F(KeysTest, ValuesArePerThread) {
    uint32_t key = 0;
    ASSERT_EQ(scePthreadKeyCreate(&key, 0), 0);
    ASSERT_EQ(scePthreadSetspecific(key, 0x1111), 0);
    // Both variables start with a value other than the expected one, so a pass proves that the
    // thread really stored its reading.
    uint64_t seen_before = 1;
    uint64_t seen_after = 0;
    // The temporary thread is joined in the same statement, so the locals captured by reference
    // are still alive and can be read afterwards without a lock.
    std::thread([&] {
        seen_before = scePthreadGetspecific(key);
        scePthreadSetspecific(key, 0x2222);
        seen_after = scePthreadGetspecific(key);
    }).join();
    EXPECT_EQ(seen_before, 0u);
    EXPECT_EQ(seen_after, 0x2222u);
    EXPECT_EQ(scePthreadGetspecific(key), 0x1111u);
}

// The old slot's values must not leak into a key re-created in the same slot, in this thread
// or any other, nor reach the new key's destructor.
uint64_t set_then_wait_for_recreate(uint64_t argument) {
    // The argument is the address of the test's step counter. The counter goes from 0 to 1 when
    // this thread has stored its value, and from 1 to 2 when the test has replaced the key. The
    // test joins this thread before the counter goes out of scope.
    auto* steps = reinterpret_cast<std::atomic<int>*>(argument);
    // The store must come before step 1, or the key could be deleted before there is an old value
    // to leak.
    scePthreadSetspecific(g_keys[0], 0xDEAD);
    steps->store(1);
    while (steps->load() != 2) {
        std::this_thread::yield();
    }
    // The key was deleted and re-created meanwhile: the old value is gone.
    g_keys[3] = static_cast<uint32_t>(scePthreadGetspecific(g_keys[0]));
    return 0;
}

TEST_F(KeysTest, RecreatedKeyReadsZeroEverywhereAndItsDestructorSeesNoOldValue) {
    ASSERT_EQ(scePthreadKeyCreate(&g_keys[0], address_of(destructor_0)), 0);
    // This gives the test's own thread an old value too, so the same-thread case is covered along
    // with the other thread's 0xDEAD.
    ASSERT_EQ(scePthreadSetspecific(g_keys[0], 0xBEEF), 0);
    std::atomic<int> steps{0};
    GuestThread* thread = nullptr;
    ASSERT_EQ(scePthreadCreate(&thread, nullptr, reinterpret_cast<uint64_t>(&set_then_wait_for_recreate),
                               reinterpret_cast<uint64_t>(&steps), "stale"),
              0);
    while (steps.load() != 1) {
        std::this_thread::yield();
    }
    // The create below overwrites g_keys[0], so the old number is kept for the comparison.
    const uint32_t old_key = g_keys[0];
    ASSERT_EQ(scePthreadKeyDelete(old_key), 0);
    // Writing g_keys[0] here does not race with the other thread: that thread spins on the counter
    // and reads the key again only after step 2.
    ASSERT_EQ(scePthreadKeyCreate(&g_keys[0], address_of(destructor_0)), 0);
    // With a different slot, the checks that follow would say nothing about stale values.
    ASSERT_EQ(g_keys[0], old_key) << "the same slot is handed out again";
    EXPECT_EQ(scePthreadGetspecific(g_keys[0]), 0u);
    // Preset to 1 so that the 0 expected after the join can only come from the other thread's
    // read.
    g_keys[3] = 1;
    steps.store(2);
    // The join comes before both final checks because it also waits for the thread's exit
    // destructors, which might still add to the log.
    ASSERT_EQ(scePthreadJoin(thread, nullptr), 0);
    EXPECT_EQ(g_keys[3], 0u) << "the other thread read the deleted key's value";
    std::lock_guard lock(g_log_mutex);
    EXPECT_TRUE(g_log.empty()) << "a destructor received a deleted key's value";
}

uint64_t set_three_keys(uint64_t) {
    // Key 1 is set before key 0 on purpose: a log in order of setting would begin with 0xB1, a log
    // in key order begins with 0xA1.
    scePthreadSetspecific(g_keys[1], 0xB1);
    scePthreadSetspecific(g_keys[0], 0xA1);
    scePthreadSetspecific(g_keys[2], 100);
    return 0;
}

TEST_F(KeysTest, DestructorsRunAtThreadExitInKeyOrderAndAgainForRestoredValues) {
    ASSERT_EQ(scePthreadKeyCreate(&g_keys[0], address_of(destructor_0)), 0);
    ASSERT_EQ(scePthreadKeyCreate(&g_keys[1], address_of(destructor_1)), 0);
    ASSERT_EQ(scePthreadKeyCreate(&g_keys[2], address_of(restoring_destructor)), 0);
    RunGuestThread(set_three_keys);
    // The first pass logs 0xA1, 0xB1 and 100. Only the third key stores a new value, so passes two
    // to four log 101, 102 and 103. The last call stores 104, which no destructor receives because
    // the passes have run out.
    const std::vector<std::pair<uint32_t, uint64_t>> expected = {
        {g_keys[0], 0xA1}, {g_keys[1], 0xB1}, {g_keys[2], 100},
        {g_keys[2], 101},  {g_keys[2], 102},  {g_keys[2], 103},
    };
    std::lock_guard lock(g_log_mutex);
    EXPECT_EQ(g_log, expected) << "key order within a pass, four passes at most";
}

uint64_t set_values_without_destructor(uint64_t) {
    // Each key lacks one of the two conditions for a call: the first has a destructor but a zero
    // value, the second a value but no destructor.
    scePthreadSetspecific(g_keys[0], 0);
    scePthreadSetspecific(g_keys[1], 0x77);
    return 0;
}

TEST_F(KeysTest, ZeroValuesAndKeysWithoutDestructorAreSkipped) {
    ASSERT_EQ(scePthreadKeyCreate(&g_keys[0], address_of(destructor_0)), 0);
    ASSERT_EQ(scePthreadKeyCreate(&g_keys[1], 0), 0);
    RunGuestThread(set_values_without_destructor);
    std::lock_guard lock(g_log_mutex);
    EXPECT_TRUE(g_log.empty());
}

std::atomic<int> g_once_calls{0};

void once_routine() {
    g_once_calls.fetch_add(1);
    // Long enough that the other threads arrive while it runs.
    for (int i = 0; i < 1000; ++i) {
        std::this_thread::yield();
    }
}

TEST(OnceTest, RoutineRunsOnceWhateverTheNumberOfCallers) {
    // All eight threads share this record. It must start zeroed, which marks the routine as not
    // yet run; its first word reads 1 once the routine has finished.
    uint32_t record[4] = {0, 0, 0, 0};
    g_once_calls = 0;
    std::vector<std::thread> threads;
    std::atomic<int> results{0};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            if (scePthreadOnce(record, reinterpret_cast<uint64_t>(&once_routine)) == 0) {
                results.fetch_add(1);
            }
            // Every caller returns only after the routine finished.
            EXPECT_EQ(record[0], 1u);
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(g_once_calls.load(), 1);
    EXPECT_EQ(results.load(), 8);
    // A call on a finished record still succeeds, but the count below must stay at 1.
    EXPECT_EQ(scePthreadOnce(record, reinterpret_cast<uint64_t>(&once_routine)), 0);
    EXPECT_EQ(g_once_calls.load(), 1);
}

// A slow routine: it runs until the test opens its gate.
struct OnceGate {
    std::mutex mutex;
    // One condition variable serves both directions, the routine announcing its entry and the test
    // opening the gate, so each wait checks its own flag.
    std::condition_variable changed;
    bool entered = false;
    bool open = false;
};
// The once routine takes no arguments and the sleep hook captures nothing, so both reach the
// test's local objects through these globals. They must be set before the first thread starts.
OnceGate* g_gate = nullptr;
TestSupport::CountedLooks* g_once_looks = nullptr;

void gated_routine() {
    std::unique_lock lock{g_gate->mutex};
    g_gate->entered = true;
    g_gate->changed.notify_all();
    // Waiting releases the mutex, which lets the test take it to see `entered` and later to set
    // `open`.
    g_gate->changed.wait(lock, [] { return g_gate->open; });
}

TEST(OnceTest, LaterCallerSleepsUntilTheRoutineEnds) {
    OnceGate gate;
    TestSupport::CountedLooks looks;
    g_gate = &gate;
    g_once_looks = &looks;
    uint32_t record[4] = {0, 0, 0, 0};
    const uint64_t routine = reinterpret_cast<uint64_t>(&gated_routine);
    std::thread first([&] { EXPECT_EQ(scePthreadOnce(record, routine), 0); });
    {
        std::unique_lock lock{gate.mutex};
        // The second caller may start only once the routine is known to be running; otherwise it
        // could become the first caller itself.
        ASSERT_TRUE(gate.changed.wait_for(lock, std::chrono::seconds(10), [&] { return gate.entered; }));
    }
    // Installed after the first caller has entered its routine and before the second one starts,
    // so the looks counted are those of the later caller.
    set_wait_sleep_hook_for_test([] { g_once_looks->Look(); });
    std::thread later([&] { EXPECT_EQ(scePthreadOnce(record, routine), 0); });
    EXPECT_TRUE(looks.WaitFor(1, std::chrono::seconds(10)));
    EXPECT_FALSE(looks.WaitFor(2, TestSupport::kPollShowsWithin))
        << "the later caller looked again while the routine still ran";
    {
        std::scoped_lock lock{gate.mutex};
        // The flag changes under the mutex so that the routine cannot miss the wake-up between
        // checking the flag and going to sleep.
        gate.open = true;
    }
    gate.changed.notify_all();
    first.join();
    later.join();
    // The hook is removed only after both threads are joined, and before `looks`, which it reaches
    // through a global pointer, goes out of scope.
    set_wait_sleep_hook_for_test(nullptr);
    EXPECT_EQ(looks.Looks(), 1);
    EXPECT_EQ(record[0], 1u);
}

TEST(OnceTest, NullArgumentsAreRefused) {
    uint32_t record = 0;
    EXPECT_EQ(static_cast<uint32_t>(scePthreadOnce(nullptr, reinterpret_cast<uint64_t>(&once_routine))),
              0x80020016u);
    EXPECT_EQ(static_cast<uint32_t>(scePthreadOnce(&record, 0)), 0x80020016u);
    // A refused call leaves the record untouched, so it still counts as not run.
    EXPECT_EQ(record, 0u);
}

} // namespace
