#include "video_core/renderer_vulkan/transfer/duskrend_copy.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <system_error>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/resource.h>

#include "common/atomic_wait.h"
#include "common/env.h"
#include "common/thread.h"
#include "video_core/renderer_vulkan/device/runtime_settings_bridge.h"
#include "video_core/renderer_vulkan/scheduler/vk_record_chunk.h"
#include "video_core/renderer_vulkan/transfer/transfer_stats.h"

namespace DuskRendCopy {
namespace {

struct ThreadBatch {
    ThreadBatch() { items.reserve(kBatchItemsLimit); }
    std::vector<Item> items;
    uint64_t total = 0;
};

thread_local ThreadBatch t_batch;

// Batch lists come back here once run, so that a flush allocates nothing in the steady state.
class BatchLists {
public:
    std::vector<Item> Take() {
        {
            std::lock_guard lock(mutex);
            if (!free.empty()) {
                std::vector<Item> items = std::move(free.back());
                free.pop_back();
                return items;
            }
        }
        std::vector<Item> items;
        items.reserve(kBatchItemsLimit);
        return items;
    }
    void Give(std::vector<Item>&& items) {
        items.clear();
        std::lock_guard lock(mutex);
        if (free.size() < kKept) {
            free.push_back(std::move(items));
        }
    }

private:
    static constexpr size_t kKept = 16;
    std::mutex mutex;
    std::vector<std::vector<Item>> free;
};

BatchLists& GetBatchLists() {
    static BatchLists lists;
    return lists;
}
// Set while the thread runs a queued job or indices of a parallel loop.
thread_local bool t_in_pool_work = false;

std::atomic<uint64_t> g_yields{0};
std::atomic<uint64_t> g_parallel_loops{0};
std::atomic<uint64_t> g_parallel_indices{0};

class InPoolWork {
public:
    InPoolWork() : saved(t_in_pool_work) { t_in_pool_work = true; }
    ~InPoolWork() { t_in_pool_work = saved; }

private:
    bool saved;
};

// Guest bytes the copies on this thread counted; only measured pool work reads it.
thread_local uint64_t t_guest_bytes = 0;

// Read once, at the first pool work: a first character of 1, t or y turns it on.
bool FrameStatsOn() {
    static const bool on = EnvFlag("DUSKREND_FRAME_STATS", false);
    return on;
}

uint64_t SteadyNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1'000'000'000 + static_cast<uint64_t>(t.tv_nsec);
}

// The thread's own clock is exact; getrusage's thread times only move when the scheduler updates
// them (a tick or a switch), so a unit shorter than a tick would often read as no CPU at all.
uint64_t ThreadCpuNs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1'000'000'000 + static_cast<uint64_t>(t.tv_nsec);
}

uint64_t Microseconds(const timeval& t) {
    return static_cast<uint64_t>(t.tv_sec) * 1'000'000 + static_cast<uint64_t>(t.tv_usec);
}

// One unit of pool work on this thread, measured from its start to its end while the frame
// statistics are on: four clock reads and two reads of the thread's own resource use per unit.
class MeasuredCopyWork {
public:
    MeasuredCopyWork() : on(FrameStatsOn()) {
        if (on) {
            bytes_before = t_guest_bytes;
            getrusage(RUSAGE_THREAD, &usage_before);
            cpu_before_ns = ThreadCpuNs();
            start_ns = SteadyNs();
        }
    }
    ~MeasuredCopyWork() {
        if (!on) {
            return;
        }
        const uint64_t end_ns = SteadyNs();
        const uint64_t cpu_ns = ThreadCpuNs() - cpu_before_ns;
        rusage usage_after{};
        getrusage(RUSAGE_THREAD, &usage_after);
        const uint64_t kernel_us = Microseconds(usage_after.ru_stime) -
                                   Microseconds(usage_before.ru_stime);
        const uint64_t faults =
            static_cast<uint64_t>(usage_after.ru_minflt - usage_before.ru_minflt) +
            static_cast<uint64_t>(usage_after.ru_majflt - usage_before.ru_majflt);
        GuestCopyCounters& counters = GetGuestCopyCounters();
        counters.bytes.fetch_add(t_guest_bytes - bytes_before, std::memory_order_relaxed);
        counters.thread_ns.fetch_add(end_ns - start_ns, std::memory_order_relaxed);
        counters.cpu_ns.fetch_add(cpu_ns, std::memory_order_relaxed);
        counters.kernel_us.fetch_add(kernel_us, std::memory_order_relaxed);
        counters.page_faults.fetch_add(faults, std::memory_order_relaxed);
    }
    MeasuredCopyWork(const MeasuredCopyWork&) = delete;
    MeasuredCopyWork& operator=(const MeasuredCopyWork&) = delete;

private:
    bool on;
    uint64_t bytes_before = 0;
    uint64_t start_ns = 0;
    uint64_t cpu_before_ns = 0;
    rusage usage_before{};
};

class Pool {
public:
    struct Job {
        const std::function<void(uint64_t)>* fn;
        uint64_t count;
        std::atomic<uint64_t> next{0};
        std::atomic<uint64_t> done{0};
    };
    struct QueuedJob {
        std::function<void()> work;
        uint64_t batch;
    };
    struct Batch {
        uint64_t pending = 0;
        std::vector<std::function<void()>> callbacks;
    };

    Pool();
    ~Pool();

    bool HasWorkers() const { return !workers.empty(); }
    uint32_t Workers() const { return static_cast<uint32_t>(workers.size()); }
    void Submit(std::function<void()> work);
    void RunAfterPendingCopies(std::function<void()> callback);
    void WaitIdle();
    void ParallelFor(uint64_t count, const std::function<void(uint64_t)>& fn);

private:
    void WorkerLoop(uint32_t index);
    // Takes the next queued job, if any, and runs it with the mutex released.
    bool RunOneQueuedJob(std::unique_lock<std::mutex>& lock);
    // Runs a job taken from the queue (without the mutex), then completes its batch.
    void RunQueuedJob(QueuedJob& job);
    static void RunIndices(Job& job);

    std::vector<std::thread> workers;
    std::mutex mutex;
    std::condition_variable wake;
    // Notified whenever a batch completes: what WaitIdle blocks on.
    std::condition_variable idle;
    std::shared_ptr<Job> current_job;
    uint64_t job_generation = 0;
    bool stopping = false;
    std::deque<QueuedJob> job_queue;
    std::deque<Batch> batches;
    uint64_t retired_batches = 0;
    uint64_t outstanding_jobs = 0;
    bool completing = false;
};

Pool::Pool() {
    // Made first, so destroyed after the pool: its jobs hand their lists back to it.
    GetBatchLists();
    const uint32_t count =
        WorkerCountFor(Vulkan::UsableCpuCount(), std::getenv("DUSKREND_COPY_THREADS"));
    batches.emplace_back();
    workers.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        try {
            workers.emplace_back([this, i] { WorkerLoop(i); });
        } catch (const std::system_error& error) {
            // Run with the workers that did start; none leaves the pool off.
            std::fprintf(stderr, "GPU: copy pool started %u of %u workers: %s\n", i, count,
                         error.what());
            break;
        }
    }
}

Pool::~Pool() {
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    wake.notify_all();
    for (std::thread& worker : workers) {
        worker.join();
    }
}

void Pool::WorkerLoop(uint32_t index) {
    NameCurrentThread("duskrend:Copy" + std::to_string(index));
    uint64_t joined_generation = 0;
    std::unique_lock lock(mutex);
    while (!stopping) {
        if (RunOneQueuedJob(lock)) {
            continue;
        }
        if (current_job && job_generation != joined_generation) {
            joined_generation = job_generation;
            std::shared_ptr<Job> job = current_job;
            lock.unlock();
            RunIndices(*job);
            lock.lock();
            continue;
        }
        wake.wait(lock);
    }
}

bool Pool::RunOneQueuedJob(std::unique_lock<std::mutex>& lock) {
    if (job_queue.empty()) {
        return false;
    }
    QueuedJob job = std::move(job_queue.front());
    job_queue.pop_front();
    lock.unlock();
    RunQueuedJob(job);
    // The job's captures are released outside the mutex.
    job.work = nullptr;
    lock.lock();
    return true;
}

void Pool::RunQueuedJob(QueuedJob& job) {
    {
        InPoolWork in_pool;
        MeasuredCopyWork measured;
        job.work();
    }
    std::unique_lock lock(mutex);
    --batches[job.batch - retired_batches].pending;
    --outstanding_jobs;
    if (completing) {
        return; // the completing thread picks this batch up
    }
    completing = true;
    while (true) {
        std::vector<std::function<void()>> ready;
        // The open batch (the last record) stays, so callbacks always hang on a closed one.
        while (batches.size() > 1 && batches.front().pending == 0) {
            for (std::function<void()>& callback : batches.front().callbacks) {
                ready.push_back(std::move(callback));
            }
            batches.pop_front();
            ++retired_batches;
        }
        if (ready.empty()) {
            break;
        }
        lock.unlock();
        for (std::function<void()>& callback : ready) {
            callback();
        }
        lock.lock();
    }
    completing = false;
    idle.notify_all();
}

void Pool::RunIndices(Job& job) {
    InPoolWork in_pool;
    for (uint64_t i = job.next.fetch_add(1); i < job.count; i = job.next.fetch_add(1)) {
        // Measured per index and counted before the index is done: the caller returns at the
        // last one and must find every byte counted.
        {
            MeasuredCopyWork measured;
            (*job.fn)(i);
        }
        job.done.fetch_add(1, std::memory_order_seq_cst);
        job.done.notify_all();
    }
}

void Pool::Submit(std::function<void()> work) {
    {
        std::lock_guard lock(mutex);
        ++batches.back().pending;
        ++outstanding_jobs;
        job_queue.push_back({std::move(work), retired_batches + batches.size() - 1});
    }
    wake.notify_one();
}

void Pool::RunAfterPendingCopies(std::function<void()> callback) {
    std::unique_lock lock(mutex);
    if (batches.size() == 1 && batches.back().pending == 0 && !completing) {
        lock.unlock();
        callback();
        return;
    }
    batches.back().callbacks.push_back(std::move(callback));
    batches.emplace_back();
}

void Pool::WaitIdle() {
    std::unique_lock lock(mutex);
    while (true) {
        if (outstanding_jobs == 0 && batches.size() == 1 && !completing) {
            return;
        }
        if (RunOneQueuedJob(lock)) {
            continue;
        }
        g_yields.fetch_add(1, std::memory_order_relaxed);
        idle.wait(lock);
    }
}

void Pool::ParallelFor(uint64_t count, const std::function<void(uint64_t)>& fn) {
    g_parallel_loops.fetch_add(1, std::memory_order_relaxed);
    g_parallel_indices.fetch_add(count, std::memory_order_relaxed);
    auto job = std::make_shared<Job>();
    job->fn = &fn;
    job->count = count;
    {
        std::lock_guard lock(mutex);
        current_job = job;
        ++job_generation;
    }
    wake.notify_all();
    RunIndices(*job);
    if (job->done.load(std::memory_order_acquire) < count) {
        g_yields.fetch_add(1, std::memory_order_relaxed);
        Common::WaitAtLeast(job->done, count);
    }
    std::lock_guard lock(mutex);
    if (current_job == job) {
        current_job.reset();
    }
}

Pool& GetPool() {
    static Pool pool;
    return pool;
}

void RunItems(std::vector<Item>& items) {
    for (const Item& item : items) {
        item.run(&item);
    }
}

} // namespace

uint32_t WorkerCountFor(uint64_t usable_processors, const char* copy_threads) {
    if (copy_threads) {
        return static_cast<uint32_t>(std::clamp(std::atoi(copy_threads), 0, 16));
    }
    if (usable_processors <= 3) {
        return 1;
    }
    if (usable_processors <= 15) {
        return static_cast<uint32_t>(usable_processors / 4);
    }
    return 4;
}

uint32_t WorkerCount() {
    return GetPool().Workers();
}

bool Enabled() {
    return GetPool().HasWorkers() && (gpu_disabled_optimizations_mask() & kDisableCopyPool) == 0;
}

void Push(const Item& item) {
    if (!Enabled()) {
        item.run(&item);
        return;
    }
    t_batch.items.push_back(item);
    t_batch.total += item.size;
    if (t_batch.total > kBatchBytesLimit || t_batch.items.size() >= kBatchItemsLimit) {
        FlushBatch();
    }
}

void FlushBatch() {
    if (t_batch.items.empty()) {
        return;
    }
    auto items = std::make_shared<std::vector<Item>>(
        std::exchange(t_batch.items, GetBatchLists().Take()));
    t_batch.total = 0;
    Submit([items] {
        RunItems(*items);
        GetBatchLists().Give(std::move(*items));
    });
}

void Submit(std::function<void()> work) {
    if (!Enabled()) {
        work();
        return;
    }
    GetPool().Submit(std::move(work));
}

void RunAfterPendingCopies(std::function<void()> callback) {
    FlushBatch();
    GetPool().RunAfterPendingCopies(std::move(callback));
}

void WaitIdle() {
    RunItems(t_batch.items);
    t_batch.items.clear();
    t_batch.total = 0;
    GetPool().WaitIdle();
}

void ParallelFor(uint64_t count, const std::function<void(uint64_t)>& fn) {
    if (count < 2 || t_in_pool_work || !Enabled()) {
        for (uint64_t i = 0; i < count; ++i) {
            fn(i);
        }
        return;
    }
    GetPool().ParallelFor(count, fn);
}

GuestCopyCounters& GetGuestCopyCounters() {
    static GuestCopyCounters counters;
    return counters;
}

void CountGuestBytes(uint64_t bytes) {
    t_guest_bytes += bytes;
}

uint64_t YieldCount() {
    return g_yields.load(std::memory_order_relaxed);
}

ParallelLoopCounts GetParallelLoopCounts() {
    return {g_parallel_loops.load(std::memory_order_relaxed),
            g_parallel_indices.load(std::memory_order_relaxed)};
}

} // namespace DuskRendCopy
