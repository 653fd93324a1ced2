/*
 * Runs queued jobs on a fixed set of threads that share one mutex, one condition variable and two
 * queues. Enqueue adds a job and wakes a worker; WorkerLoop takes the oldest priority job, or the
 * oldest normal one when there is none, and runs it outside the lock. Stop closes the queues to
 * new jobs and joins the workers once they have drained what is left.
 */
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_async.h"

#include <chrono>
#include <stdexcept>
#include <system_error>

namespace Vulkan {

namespace {

thread_local uint32_t worker_index = 0;

uint64_t SteadyNowNs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

} // namespace

// The pointer must hold an exception, since rethrowing a null one is undefined.
std::string DescribeException(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown compiler error";
    }
}

AsyncCompiler::AsyncCompiler(uint32_t thread_count, uint64_t capacity_, StartHook start_hook_)
    : capacity{capacity_}, start_hook{std::move(start_hook_)} {
    threads.reserve(thread_count);
    try {
        for (uint32_t i = 0; i < thread_count; ++i) {
            threads.emplace_back([this, i] { WorkerLoop(i); });
        }
    } catch (const std::system_error&) {
        // The destructor does not run when a constructor throws, and destroying a joinable
        // std::thread ends the process, so the workers already started are joined here.
        Stop();
        throw std::runtime_error("thread constructor failed");
    }
}

AsyncCompiler::~AsyncCompiler() {
    Stop();
}

uint32_t AsyncCompiler::WorkerIndex() {
    return worker_index;
}

void AsyncCompiler::WorkerLoop(uint32_t index) {
    worker_index = index;
    if (start_hook) {
        start_hook(index);
    }
    for (;;) {
        Job job;
        {
            std::unique_lock lock{mutex};
            wake.wait(lock, [this] {
                return stopped || !priority_queue.empty() || !normal_queue.empty();
            });
            // The wait ended with nothing queued, so the pool is stopped; a stopped pool with jobs
            // left keeps running them.
            if (priority_queue.empty() && normal_queue.empty()) {
                return;
            }
            std::deque<Job>& queue = priority_queue.empty() ? normal_queue : priority_queue;
            job = std::move(queue.front());
            queue.pop_front();
            wait_total.fetch_add(SteadyNowNs() - job.enqueued_ns);
        }
        // Runs unlocked so that other threads can queue and take jobs meanwhile.
        job.run();
    }
}

bool AsyncCompiler::Enqueue(std::function<void()> job, bool priority) {
    {
        std::scoped_lock lock{mutex};
        // The limit covers both queues together and counts waiting jobs only, not running ones.
        if (stopped || priority_queue.size() + normal_queue.size() >= capacity) {
            return false;
        }
        (priority ? priority_queue : normal_queue).push_back({std::move(job), SteadyNowNs()});
    }
    wake.notify_one();
    return true;
}

bool AsyncCompiler::HasRoom() {
    std::scoped_lock lock{mutex};
    return !stopped && priority_queue.size() + normal_queue.size() < capacity;
}

bool AsyncCompiler::IsStopped() {
    std::scoped_lock lock{mutex};
    return stopped;
}

uint64_t AsyncCompiler::QueuedJobs() {
    std::scoped_lock lock{mutex};
    return priority_queue.size() + normal_queue.size();
}

void AsyncCompiler::Stop() {
    {
        std::scoped_lock lock{mutex};
        stopped = true;
    }
    wake.notify_all();
    for (std::thread& thread : threads) {
        // A thread cannot join itself, so a worker that calls Stop skips its own entry.
        if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) {
            thread.join();
        }
    }
}

} // namespace Vulkan
