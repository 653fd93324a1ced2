// The compile and capture pools and their job handles, without a GPU: capacity, the priority
// queue, stopping with queued jobs, worker start hooks and the failure texts of a job.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/thread.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_async.h"

namespace PipelineCacheTest {
namespace {

using Vulkan::AsyncCompiler;
using Vulkan::AsyncJob;

// Holds a pool's only worker inside a job until released.
class WorkerGate {
public:
    // The job captures this, so the gate must outlive it. Waiting gives up the mutex, which lets
    // WaitRunning and Open take it while the worker is held.
    std::function<void()> Job() {
        return [this] {
            std::unique_lock lock{mutex};
            running = true;
            changed.notify_all();
            changed.wait(lock, [this] { return open; });
        };
    }
    void WaitRunning() {
        std::unique_lock lock{mutex};
        // The predicate is tested before sleeping, so a worker that was already running is not
        // missed. The time limit turns a worker that does not start into a failure instead of a
        // hang.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [this] { return running; }));
    }
    // The flag stays set, so a gate job that starts after this call passes straight through.
    void Open() {
        std::scoped_lock lock{mutex};
        open = true;
        changed.notify_all();
    }

private:
    std::mutex mutex;
    // Shared by the waits for running and for open, hence notify_all in both places.
    std::condition_variable changed;
    bool running = false;
    bool open = false;
};

TEST(AsyncCompiler, QueuesHoldCapacityJobsAndRefuseMore) {
    for (const uint64_t capacity : {uint64_t{8}, uint64_t{64}}) {
        AsyncCompiler pool(1, capacity, nullptr);
        WorkerGate gate;
        ASSERT_TRUE(pool.Enqueue(gate.Job(), false));
        // The gate job must have left the queue before jobs are counted, or it would take one of
        // the places.
        gate.WaitRunning();
        std::atomic<uint64_t> ran{0};
        uint64_t accepted = 0;
        // Both queues count together against the capacity.
        while (pool.Enqueue([&ran] { ran.fetch_add(1); }, accepted % 2 == 0)) {
            // The count goes up inside the check, so a pool that does not refuse stops the loop at
            // capacity + 1. Its parity also sends the jobs to the two queues in turn.
            ASSERT_LE(++accepted, capacity) << capacity;
        }
        EXPECT_EQ(accepted, capacity);
        EXPECT_EQ(pool.QueuedJobs(), capacity);
        EXPECT_FALSE(pool.HasRoom());
        gate.Open();
        pool.Stop();
        EXPECT_EQ(ran.load(), capacity);
    }
}

TEST(AsyncCompiler, PriorityJobsRunFirst) {
    AsyncCompiler pool(1, 8, nullptr);
    WorkerGate gate;
    ASSERT_TRUE(pool.Enqueue(gate.Job(), false));
    gate.WaitRunning();
    // Needs no lock: a single worker appends, and the test reads after Stop has let the jobs
    // finish.
    std::vector<char> order;
    ASSERT_TRUE(pool.Enqueue([&order] { order.push_back('a'); }, false));
    ASSERT_TRUE(pool.Enqueue([&order] { order.push_back('b'); }, false));
    ASSERT_TRUE(pool.Enqueue([&order] { order.push_back('P'); }, true));
    gate.Open();
    pool.Stop();
    EXPECT_EQ(std::string(order.begin(), order.end()), "Pab");
}

TEST(AsyncCompiler, StoppedPoolRunsItsQueuedJobsAndRefusesNewOnes) {
    AsyncCompiler pool(1, 8, nullptr);
    WorkerGate gate;
    ASSERT_TRUE(pool.Enqueue(gate.Job(), false));
    gate.WaitRunning();
    std::atomic<int> ran{0};
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(pool.Enqueue([&ran] { ran.fetch_add(1); }, false));
    }
    // Stop waits for the queued jobs, and the gate still holds the worker. Called on this thread
    // it would not return, so a second thread calls it while the test looks at the stopped state.
    std::thread stopper([&pool] { pool.Stop(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pool.IsStopped() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    ASSERT_TRUE(pool.IsStopped());
    // Adds 100 so that a job wrongly accepted would show in the final sum of 5.
    EXPECT_FALSE(pool.Enqueue([&ran] { ran.fetch_add(100); }, true));
    EXPECT_FALSE(pool.HasRoom());
    // Must come before the join, since the stopping thread waits for the gated worker.
    gate.Open();
    stopper.join();
    EXPECT_EQ(ran.load(), 5);
    EXPECT_EQ(pool.QueuedJobs(), 0u);
}

TEST(AsyncCompiler, WorkersStartThroughTheHookWithTheirIndex) {
    std::mutex mutex;
    std::vector<uint32_t> hooked;
    std::vector<std::string> names;
    {
        // The inner scope destroys the pool, which finishes its jobs, before the lists are read
        // without a lock. The mutex and the lists are declared outside so that they outlive the
        // workers.
        AsyncCompiler pool(3, 64, [&](uint32_t index) {
            // Longer than the host's 15 bytes: the full name is still reported.
            NameCurrentThread("duskrend:ShaderCompile");
            // The three workers may run the hook at the same time.
            std::scoped_lock lock{mutex};
            hooked.push_back(index);
        });
        for (int i = 0; i < 6; ++i) {
            ASSERT_TRUE(pool.Enqueue(
                [&] {
                    std::scoped_lock lock{mutex};
                    names.push_back(CurrentThreadName());
                    EXPECT_LT(AsyncCompiler::WorkerIndex(), 3u);
                },
                false));
        }
    }
    // Workers start in no fixed order, so the indices are sorted before the comparison.
    std::sort(hooked.begin(), hooked.end());
    EXPECT_EQ(hooked, (std::vector<uint32_t>{0, 1, 2}));
    ASSERT_EQ(names.size(), 6u);
    for (const std::string& name : names) {
        EXPECT_EQ(name, "duskrend:ShaderCompile");
    }
}

TEST(AsyncJob, ResultsAndFailureTexts) {
    struct Case {
        const char* name;
        std::function<int()> body;
        // Empty for a body that throws; the test derives the expected Failed result from it.
        std::optional<int> value;
        const char* error;
    };
    // Exceptions derived from std::exception pass on their what() text. Anything else, like the
    // thrown int, gets a fixed text.
    const Case cases[] = {
        {"value", [] { return 42; }, 42, ""},
        {"standard exception", []() -> int { throw std::length_error("33rd attribute"); },
         std::nullopt, "33rd attribute"},
        {"allocation failure", []() -> int { throw std::bad_alloc(); }, std::nullopt,
         "std::bad_alloc"},
        {"other exception", []() -> int { throw 7; }, std::nullopt, "Unknown compiler error"},
    };
    AsyncCompiler pool(2, 8, nullptr);
    for (const Case& c : cases) {
        AsyncJob<int> job;
        EXPECT_FALSE(job.TryGet().has_value()) << c.name; // nothing started
        ASSERT_TRUE(job.Start(pool, c.body, false)) << c.name;
        EXPECT_FALSE(job.Start(pool, c.body, false)) << c.name; // started once only
        job.Wait();
        // Taken first on purpose: Failed and Error are checked afterwards, so they must still hold
        // once the result is gone.
        EXPECT_EQ(job.TryGet(), c.value) << c.name;
        EXPECT_EQ(job.Failed(), !c.value.has_value()) << c.name;
        EXPECT_EQ(job.Error(), c.error) << c.name;
        // The result is taken once.
        EXPECT_FALSE(job.TryGet().has_value()) << c.name;
        EXPECT_FALSE(job.Pending()) << c.name;
    }
}

TEST(AsyncJob, RefusedByAStoppedPoolIsNotStarted) {
    AsyncCompiler pool(1, 8, nullptr);
    pool.Stop();
    AsyncJob<int> job;
    // A refused start leaves the job as if untouched: not started, without a result and not
    // failed.
    EXPECT_FALSE(job.Start(pool, [] { return 1; }, true));
    EXPECT_FALSE(job.Started());
    EXPECT_FALSE(job.TryGet().has_value());
    EXPECT_FALSE(job.Failed());
}

} // namespace
} // namespace PipelineCacheTest
