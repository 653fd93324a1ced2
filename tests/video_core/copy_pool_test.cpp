/*
 * Checks the copy pool's batching, ordering, waiting and switch-off by recording which thread ran
 * what. Items made by MakeItem log a tag and thread id into a RunLog, and tests compare those ids
 * with their own thread to tell a worker run from a caller run. The pool is shared by the whole
 * process, so the fixture clears the mask and drains the pool after its tests, and the zero-worker
 * case runs in a child process. Locals captured by jobs or reached through payloads must outlive
 * the work, which is why tests wait before they return.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/transfer/duskrend_copy.h"
#include "video_core/renderer_vulkan/device/runtime_settings_bridge.h"

namespace {

using namespace std::chrono_literals;

// Items record the thread that ran them into a shared log, through the payload.
struct RunLog {
    std::mutex lock;
    std::vector<std::pair<int, std::thread::id>> runs; // item tag, thread
    std::condition_variable changed;

    size_t Count() {
        std::lock_guard guard(lock);
        return runs.size();
    }
    bool WaitFor(size_t count) {
        std::unique_lock guard(lock);
        // The size is tested under the lock, so an item logged before the wait began still counts.
        // The result is false if 10 s pass with fewer than count runs.
        return changed.wait_for(guard, 10s, [&] { return runs.size() >= count; });
    }
};

DuskRendCopy::Item MakeItem(RunLog* log, int tag, uint64_t size) {
    DuskRendCopy::Item item{};
    // The lambda captures nothing: what it needs travels in the payload, with the log pointer at
    // byte 0 and the tag at byte 8. Both sides must keep to the same offsets.
    item.run = [](const DuskRendCopy::Item* self) {
        RunLog* target;
        int tag_value;
        std::memcpy(&target, self->payload, sizeof(target));
        std::memcpy(&tag_value, self->payload + 8, sizeof(tag_value));
        {
            std::lock_guard guard(target->lock);
            target->runs.emplace_back(tag_value, std::this_thread::get_id());
        }
        target->changed.notify_all();
    };
    // This copies the pointer, not the log, so the RunLog has to stay alive until the item has
    // run.
    std::memcpy(item.payload, &log, sizeof(log));
    std::memcpy(item.payload + 8, &tag, sizeof(tag));
    item.size = size;
    return item;
}

// A job that holds the pool's queue until the test lets it go.
class Gate {
public:
    void Open() {
        {
            std::lock_guard guard(lock);
            // The flag stays set, so a Pass that comes after Open returns without waiting.
            open = true;
        }
        changed.notify_all();
    }
    void Pass() {
        std::unique_lock guard(lock);
        // The wait's result is ignored: after 10 s the job goes on even with the gate closed, so a
        // failing test can't block a worker for good.
        changed.wait_for(guard, 10s, [&] { return open; });
    }

private:
    std::mutex lock;
    std::condition_variable changed;
    bool open = false;
};

TEST(CopyPool, WorkerCounts) {
    struct CountCase {
        uint64_t processors;
        // Null means the setting is absent.
        const char* copy_threads;
        uint32_t workers;
    };
    // Without a setting the expected counts fit processors / 4 held between 1 and 4: 15 gives 3,
    // 16 gives 4, and 1 is raised to 1. A setting replaces that and is capped at 16, so "40" gives
    // 16. Leading digits are enough ("5threads" gives 5), while "-3" and "abc" give 0.
    const std::vector<CountCase> cases{
        {1, nullptr, 1},  {2, nullptr, 1},  {3, nullptr, 1},   {4, nullptr, 1},
        {12, nullptr, 3}, {15, nullptr, 3}, {16, nullptr, 4},  {64, nullptr, 4},
        {12, "40", 16},   {12, "0", 0},     {12, "-3", 0},     {12, "abc", 0},
        {12, "", 0},      {2, "7", 7},      {64, "16", 16},    {64, "5threads", 5},
    };
    for (const CountCase& c : cases) {
        EXPECT_EQ(DuskRendCopy::WorkerCountFor(c.processors, c.copy_threads), c.workers)
            << c.processors << " " << (c.copy_threads ? c.copy_threads : "<unset>");
    }
}

class CopyPoolTest : public testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here keeps the test body from running; with no workers, the checks for
        // runs off the caller's thread could not hold.
        ASSERT_TRUE(DuskRendCopy::Enabled()) << "these tests need at least one copy worker";
    }
    void TearDown() override {
        // Done here as well as in the test that sets the mask, because a failed ASSERT there
        // returns early and would leave the pool off for later tests.
        set_gpu_disabled_optimizations_mask(0);
        DuskRendCopy::WaitIdle();
    }
};

TEST_F(CopyPoolTest, BatchLimits) {
    struct LimitCase {
        const char* name;
        std::vector<uint64_t> sizes;
        bool flushed; // the last push flushed the batch to a worker
    };
    // Each limit is probed from both sides. 256 items of 1 KiB total 262144 bytes, well below
    // 0x80000 (524288), so only the item count can cause that flush. 0x40000 + 0x3FFFF is 0x7FFFF,
    // one byte short of the size limit.
    const std::vector<LimitCase> cases{
        {"one 600 KiB item", {600 * 1024}, true},
        {"255 items of 1 KiB", std::vector<uint64_t>(255, 1024), false},
        {"256 items of 1 KiB", std::vector<uint64_t>(256, 1024), true},
        {"exactly 0x7FFFF bytes", {0x40000, 0x3FFFF}, false},
        {"0x80000 bytes", {0x40000, 0x40000}, true},
    };
    const std::thread::id caller = std::this_thread::get_id();
    for (const LimitCase& c : cases) {
        RunLog log;
        for (size_t i = 0; i < c.sizes.size(); ++i) {
            DuskRendCopy::Push(MakeItem(&log, static_cast<int>(i), c.sizes[i]));
        }
        if (c.flushed) {
            ASSERT_TRUE(log.WaitFor(c.sizes.size())) << c.name;
        } else {
            // Still in this thread's batch: waiting runs them here.
            EXPECT_EQ(log.Count(), 0u) << c.name;
            DuskRendCopy::WaitIdle();
        }
        ASSERT_EQ(log.Count(), c.sizes.size()) << c.name;
        for (size_t i = 0; i < log.runs.size(); ++i) {
            EXPECT_EQ(log.runs[i].first, static_cast<int>(i)) << c.name << ": items run in push order";
            // Compares two booleans: a flushed batch must have run off this thread, an unflushed
            // one on it.
            EXPECT_EQ(log.runs[i].second == caller, !c.flushed) << c.name;
        }
        // WaitFor can return while a worker has yet to call notify_all on the log, so the pool is
        // drained before the log goes out of scope.
        DuskRendCopy::WaitIdle();
    }
}

TEST_F(CopyPoolTest, CallbacksRunInOrderAfterEarlierJobs) {
    Gate gate;
    std::mutex order_lock;
    std::vector<std::string> order;
    const auto note = [&](std::string what) {
        std::lock_guard guard(order_lock);
        order.push_back(std::move(what));
    };
    DuskRendCopy::Submit([&] {
        gate.Pass();
        note("job");
    });
    // The gated job is still pending, so this callback has to be held back rather than run at
    // once.
    DuskRendCopy::RunAfterPendingCopies([&] { note("first"); });
    // A second thread hands its callback in after the first one.
    std::thread other([&] {
        DuskRendCopy::Submit([&] { note("other job"); });
        DuskRendCopy::RunAfterPendingCopies([&] { note("second"); });
    });
    // Joining first ensures both callbacks are handed in before the check, and in a known order.
    other.join();
    {
        // The gate holds the first job, so no callback can have run yet.
        std::lock_guard guard(order_lock);
        // "other job" may already have run on a second worker; with a single worker it is stuck
        // behind the gate. Both outcomes are valid.
        EXPECT_TRUE(order.empty() || order == std::vector<std::string>{"other job"});
    }
    gate.Open();
    DuskRendCopy::WaitIdle();
    ASSERT_EQ(order.size(), 4u);
    const auto at = [&](const std::string& what) {
        // A missing entry gives order.size(), here 4, which fails any check that expects it to
        // come first.
        return std::find(order.begin(), order.end(), what) - order.begin();
    };
    // Only these orders are required. "other job" may land before or after "job" and "first".
    EXPECT_LT(at("job"), at("first"));
    EXPECT_LT(at("first"), at("second"));
    EXPECT_LT(at("other job"), at("second"));
}

TEST_F(CopyPoolTest, CallbackWithNothingPendingRunsAtOnce) {
    DuskRendCopy::WaitIdle();
    bool ran = false;
    DuskRendCopy::RunAfterPendingCopies([&] { ran = true; });
    EXPECT_TRUE(ran);
}

TEST_F(CopyPoolTest, ParallelFor) {
    int calls = 0;
    DuskRendCopy::ParallelFor(0, [&](uint64_t) { ++calls; });
    EXPECT_EQ(calls, 0);
    std::thread::id ran_on;
    DuskRendCopy::ParallelFor(1, [&](uint64_t i) {
        EXPECT_EQ(i, 0u);
        ran_on = std::this_thread::get_id();
    });
    // A single iteration is expected on the calling thread.
    EXPECT_EQ(ran_on, std::this_thread::get_id());

    constexpr uint64_t kCount = 5000;
    // One counter per index shows both faults: a skipped index reads 0, a repeated one 2 or more.
    std::vector<std::atomic<int>> hits(kCount);
    DuskRendCopy::ParallelFor(kCount, [&](uint64_t i) { hits[i].fetch_add(1); });
    for (uint64_t i = 0; i < kCount; ++i) {
        ASSERT_EQ(hits[i].load(), 1) << i;
    }

    // Inside a pool job a loop runs on that job's thread.
    std::promise<bool> same_thread;
    DuskRendCopy::Submit([&] {
        const std::thread::id job_thread = std::this_thread::get_id();
        // A plain bool is enough while the loop stays on the job's thread, which is what is being
        // checked.
        bool all_here = true;
        DuskRendCopy::ParallelFor(64, [&](uint64_t) {
            all_here = all_here && std::this_thread::get_id() == job_thread;
        });
        same_thread.set_value(all_here);
    });
    auto result = same_thread.get_future();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(result.get());
}

TEST_F(CopyPoolTest, ParallelLoopsFromTwoThreads) {
    constexpr uint64_t kCount = 2000;
    // Separate counters per loop, so an index run for the wrong loop shows up as a wrong count in
    // one of them.
    std::vector<std::atomic<int>> a(kCount), b(kCount);
    std::thread other([&] { DuskRendCopy::ParallelFor(kCount, [&](uint64_t i) { b[i]++; }); });
    DuskRendCopy::ParallelFor(kCount, [&](uint64_t i) { a[i]++; });
    other.join();
    for (uint64_t i = 0; i < kCount; ++i) {
        ASSERT_EQ(a[i].load(), 1);
        ASSERT_EQ(b[i].load(), 1);
    }
}

TEST_F(CopyPoolTest, WaitIdleCoversOtherThreadsJobs) {
    std::atomic<int> done{0};
    std::thread other([&] {
        for (int i = 0; i < 100; ++i) {
            DuskRendCopy::Submit([&] { done++; });
        }
    });
    // All 100 jobs are submitted once this returns, so the wait below, made by a thread that
    // submitted none, must cover them.
    other.join();
    DuskRendCopy::WaitIdle();
    EXPECT_EQ(done.load(), 100);
}

// Run batch lists are handed back for later flushes: no item of an earlier batch runs again.
TEST_F(CopyPoolTest, ReusedBatchListsRunEachItemOnce) {
    RunLog log;
    // Five full batches plus 17 items, so each round has both batches that flush on reaching the
    // limit and a partial one left for FlushBatch.
    constexpr int kItems = 5 * static_cast<int>(DuskRendCopy::kBatchItemsLimit) + 17;
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < kItems; ++i) {
            // Tags continue across rounds, so an item run again from an earlier round's list would
            // repeat a tag.
            DuskRendCopy::Push(MakeItem(&log, round * kItems + i, 8));
        }
        DuskRendCopy::FlushBatch();
        DuskRendCopy::WaitIdle();
    }
    ASSERT_EQ(log.Count(), 3u * kItems);
    std::vector<int> tags;
    for (const auto& run : log.runs) {
        tags.push_back(run.first);
    }
    // Batches may finish in any order on different workers, so tags are sorted first. The total
    // already matches, so a repeated tag means another is missing and the sequence breaks.
    std::sort(tags.begin(), tags.end());
    for (int i = 0; i < 3 * kItems; ++i) {
        ASSERT_EQ(tags[i], i);
    }
}

TEST_F(CopyPoolTest, MaskSwitchesThePoolOff) {
    RunLog log;
    const std::thread::id caller = std::this_thread::get_id();
    // Pushed while the pool is on and far below the limits, so it stays in this thread's batch
    // when the mask changes.
    DuskRendCopy::Push(MakeItem(&log, 0, 64));
    set_gpu_disabled_optimizations_mask(kDisableCopyPool);
    EXPECT_FALSE(DuskRendCopy::Enabled());
    // Later pushes and jobs run at once; the batched item waits for the flush.
    DuskRendCopy::Push(MakeItem(&log, 1, 64));
    ASSERT_EQ(log.Count(), 1u);
    // Tag 1 overtakes tag 0, which is still batched.
    EXPECT_EQ(log.runs[0].first, 1);
    std::thread::id job_thread;
    DuskRendCopy::Submit([&] { job_thread = std::this_thread::get_id(); });
    // Reading job_thread without a wait relies on Submit having run the job before returning.
    EXPECT_EQ(job_thread, caller);
    DuskRendCopy::FlushBatch();
    ASSERT_EQ(log.Count(), 2u);
    EXPECT_EQ(log.runs[1].first, 0);
    EXPECT_EQ(log.runs[1].second, caller);
    set_gpu_disabled_optimizations_mask(0);
    EXPECT_TRUE(DuskRendCopy::Enabled());
}

TEST(CopyPoolWithoutWorkers, RunsEverythingOnTheCaller) {
    // In this style the child re-executes the test binary, so the variable is set before that
    // process first uses the pool. Assertion failures in the child would not reach the parent, so
    // the checks are folded into one exit code, 0 for success.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pool is built once per process: check it in a fresh one.
    EXPECT_EXIT(
        {
            setenv("DUSKREND_COPY_THREADS", "0", 1);
            RunLog log;
            DuskRendCopy::Push(MakeItem(&log, 0, 1 << 20));
            bool submitted = false;
            DuskRendCopy::Submit([&] { submitted = true; });
            bool called = false;
            DuskRendCopy::RunAfterPendingCopies([&] { called = true; });
            std::vector<std::thread::id> loop_threads;
            DuskRendCopy::ParallelFor(8, [&](uint64_t) {
                // No lock is needed, since with no workers the loop runs on the caller.
                loop_threads.push_back(std::this_thread::get_id());
            });
            const bool ok = !DuskRendCopy::Enabled() && DuskRendCopy::WorkerCount() == 0 &&
                            log.Count() == 1 && log.runs[0].second == std::this_thread::get_id() &&
                            submitted && called && loop_threads.size() == 8 &&
                            std::all_of(loop_threads.begin(), loop_threads.end(), [](auto id) {
                                return id == std::this_thread::get_id();
                            });
            std::_Exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

} // namespace
