#pragma once
// The pipeline cache's worker pools: a bounded two-queue pool of threads, and the handle of one
// job whose result the GPU thread polls or waits for.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace Vulkan {

// The what() text of a standard exception, otherwise "Unknown compiler error".
std::string DescribeException(const std::exception_ptr& error);

class AsyncCompiler {
public:
    using StartHook = std::function<void(uint32_t worker_index)>;

    // Throws "thread constructor failed" when a worker cannot be started.
    AsyncCompiler(uint32_t thread_count, uint64_t capacity, StartHook start_hook);
    // Stops the pool; the workers run what is still queued before they end.
    ~AsyncCompiler();
    AsyncCompiler(const AsyncCompiler&) = delete;
    AsyncCompiler& operator=(const AsyncCompiler&) = delete;

    // False when stopped or when `capacity` jobs already wait.
    bool Enqueue(std::function<void()> job, bool priority);
    bool HasRoom();
    // Refuses further jobs, runs every queued one and joins the workers.
    void Stop();

    bool IsStopped();
    uint64_t QueuedJobs();
    uint64_t Capacity() const { return capacity; }
    // Time jobs waited in the queues since the last take, in nanoseconds.
    uint64_t TakeWaitTotal() { return wait_total.exchange(0); }

    // The index of the calling worker within its pool; 0 on other threads.
    static uint32_t WorkerIndex();

private:
    struct Job {
        std::function<void()> run;
        uint64_t enqueued_ns;
    };

    void WorkerLoop(uint32_t index);

    const uint64_t capacity;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Job> normal_queue;
    std::deque<Job> priority_queue;
    std::atomic<uint64_t> wait_total{0};
    bool stopped = false;
    std::vector<std::thread> threads;
    StartHook start_hook;
};

// One job's handle; the result is read once.
template <typename T>
class AsyncJob {
public:
    // False when this job was started before or the pool refused it.
    template <typename F>
    bool Start(AsyncCompiler& pool, F&& callable, bool priority) {
        if (started) {
            return false;
        }
        // The failure text is taken on the worker: no exception object crosses threads.
        auto task = std::make_shared<std::packaged_task<Outcome()>>(
            [run = std::forward<F>(callable)]() mutable -> Outcome {
                try {
                    return Outcome{std::in_place_index<0>, run()};
                } catch (...) {
                    return Outcome{std::in_place_index<1>,
                                   DescribeException(std::current_exception())};
                }
            });
        std::future<Outcome> result = task->get_future();
        if (!pool.Enqueue([task] { (*task)(); }, priority)) {
            return false;
        }
        future = std::move(result);
        started = true;
        return true;
    }

    // The result when the job has ended, without blocking; none while it runs, after it was
    // read, or when it threw (then Failed() and Error() tell).
    std::optional<T> TryGet() {
        if (!future.valid() ||
            future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            return std::nullopt;
        }
        Outcome outcome = future.get(); // leaves the handle without a future
        if (outcome.index() == 0) {
            return std::move(std::get<0>(outcome));
        }
        failed = true;
        error = std::move(std::get<1>(outcome));
        return std::nullopt;
    }

    // Blocks until the job has ended (at once when there is nothing to wait for).
    void Wait() const {
        if (future.valid()) {
            future.wait();
        }
    }
    bool Pending() const { return future.valid(); }
    bool Started() const { return started; }
    bool Failed() const { return failed; }
    const std::string& Error() const { return error; }

private:
    using Outcome = std::variant<T, std::string>;
    std::future<Outcome> future;
    bool started = false;
    bool failed = false;
    std::string error;
};

} // namespace Vulkan
