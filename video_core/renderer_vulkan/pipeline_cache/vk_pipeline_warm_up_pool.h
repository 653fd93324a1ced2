#pragma once
// A fixed set of worker threads running owned jobs in FIFO order, for the pipeline warm-up: a
// job returns whether it succeeded; a job that throws is logged and counted as failed.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace Vulkan {

// Foreground: 1 below 4 hardware threads, else min(h - 2, 6); background: 1 below 5, else the
// same.
uint32_t ForegroundWarmUpThreads(uint32_t hardware_threads);
uint32_t BackgroundWarmUpThreads(uint32_t hardware_threads);

class WarmUpPool {
public:
    using Job = std::function<bool()>;

    // Named workers call themselves "duskrend:WarmUp" and run below normal priority.
    WarmUpPool(uint32_t workers, bool name_workers);
    // Discards queued jobs, lets running ones finish and joins the workers.
    ~WarmUpPool();
    WarmUpPool(const WarmUpPool&) = delete;
    WarmUpPool& operator=(const WarmUpPool&) = delete;

    void Enqueue(Job job);
    // Returns with the pool idle, calling `tick` at least every 50 ms while it waits.
    void WaitIdle(const std::function<void()>& tick);
    // Discards the queued jobs and waits for the running ones.
    void Drain();
    // Neither queued nor running jobs.
    bool Idle();
    size_t Queued();

    uint32_t Completed() const { return completed.load(); }
    uint32_t Failed() const { return failed.load(); }
    uint32_t WorkerCount() const { return static_cast<uint32_t>(workers.size()); }

private:
    void Run(bool name_worker);

    std::atomic<uint32_t> completed{0};
    std::atomic<uint32_t> failed{0};
    std::mutex lock;
    std::condition_variable work_ready;
    std::condition_variable job_done;
    std::deque<Job> jobs;
    uint32_t busy = 0;
    bool stopping = false;
    std::vector<std::thread> workers;
};

} // namespace Vulkan
