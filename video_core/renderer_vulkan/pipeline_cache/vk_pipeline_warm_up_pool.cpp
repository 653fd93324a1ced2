/*
 * Sizes and runs the warm-up's worker threads around one mutex that guards the job queue, the
 * `busy` count and the stop flag. A job goes from Enqueue to whichever worker wakes in Run,
 * executes with the mutex free, and ends in one of two atomic counters. The pool is idle only when
 * the queue is empty and `busy` is zero, since a running job has already left the queue.
 */
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_warm_up_pool.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "common/gpu_log.h"
#include "common/thread.h"

namespace Vulkan {

// 4 threads give 2 workers, 8 or more give 6; the test for small counts also keeps the unsigned
// subtraction from wrapping.
uint32_t ForegroundWarmUpThreads(uint32_t hardware_threads) {
    return hardware_threads < 4 ? 1 : std::min(hardware_threads - 2, 6u);
}

uint32_t BackgroundWarmUpThreads(uint32_t hardware_threads) {
    return hardware_threads < 5 ? 1 : std::min(hardware_threads - 2, 6u);
}

WarmUpPool::WarmUpPool(uint32_t count, bool name_workers) {
    workers.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        workers.emplace_back([this, name_workers] { Run(name_workers); });
    }
}

WarmUpPool::~WarmUpPool() {
    {
        std::scoped_lock guard{lock};
        jobs.clear();
        // Set under the mutex, so a worker between testing its wait condition and sleeping cannot
        // miss the wake-up.
        stopping = true;
    }
    work_ready.notify_all();
    for (std::thread& worker : workers) {
        worker.join();
    }
}

void WarmUpPool::Enqueue(Job job) {
    {
        std::scoped_lock guard{lock};
        jobs.push_back(std::move(job));
    }
    work_ready.notify_one();
}

void WarmUpPool::Run(bool name_worker) {
    if (name_worker) {
        NameCurrentThread("duskrend:WarmUp");
        ApplyThreadPriorityLevel(0);
    }
    std::unique_lock guard{lock};
    while (true) {
        work_ready.wait(guard, [this] { return !jobs.empty() || stopping; });
        if (jobs.empty()) {
            return;
        }
        Job job = std::move(jobs.front());
        jobs.pop_front();
        ++busy;
        guard.unlock();
        try {
            if (job()) {
                completed.fetch_add(1);
            } else {
                failed.fetch_add(1);
            }
        } catch (const std::exception& e) {
            LOG_ERROR("Render.Vulkan", "duskrend: warm-up pipeline failed: {}", e.what());
            failed.fetch_add(1);
        } catch (...) {
            LOG_ERROR("Render.Vulkan", "duskrend: warm-up pipeline failed");
            failed.fetch_add(1);
        }
        // Destroys what the job captured while the mutex is free and `busy` still counts it, so an
        // idle pool holds no captures.
        job = nullptr;
        guard.lock();
        --busy;
        job_done.notify_all();
    }
}

void WarmUpPool::WaitIdle(const std::function<void()>& tick) {
    std::unique_lock guard{lock};
    while (!jobs.empty() || busy != 0) {
        // A finished job or the timeout ends this wait; the loop retests idleness after the tick,
        // which runs unlocked and may therefore call the pool.
        job_done.wait_for(guard, std::chrono::milliseconds(50));
        guard.unlock();
        if (tick) {
            tick();
        }
        guard.lock();
    }
}

void WarmUpPool::Drain() {
    std::unique_lock guard{lock};
    jobs.clear();
    job_done.wait(guard, [this] { return busy == 0; });
}

bool WarmUpPool::Idle() {
    std::scoped_lock guard{lock};
    return jobs.empty() && busy == 0;
}

} // namespace Vulkan

namespace Vulkan {

size_t WarmUpPool::Queued() {
    std::scoped_lock guard{lock};
    return jobs.size();
}

} // namespace Vulkan
