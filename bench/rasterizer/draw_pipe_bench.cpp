// The draw pipe's hand-off of 512-byte entries to its consumer thread beside a mutex and
// condition-variable queue of the same slots, and the texture-bind helper's post-and-join of an
// empty task beside the same hand-off through a mutex and condition variable.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>

#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_draw_pipe.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_texture_helper.h"

namespace {

// Measures two kinds of hand-off between threads, each beside a plain lock-based version. The
// entry rows stream numbered 512-byte payloads to a consumer and wait for it to drain after the
// timed loop, so they show the producer's cost, including any time it is held up. The
// post-and-join rows wait for every task inside the loop, so they show a full round trip.
constexpr uint32_t kPayload = 512;

struct Sink {
    uint64_t sum = 0;
    // Reads the last 8 bytes, so the length must be at least 8; memcpy keeps this valid at any
    // alignment.
    static void Handle(void* context, const uint8_t* payload, uint32_t length) {
        uint64_t word = 0;
        std::memcpy(&word, payload + length - 8, 8);
        static_cast<Sink*>(context)->sum += word;
    }
};

void BM_DrawPipeEntries(benchmark::State& state) {
    Sink sink;
    Vulkan::DrawPipe pipe(&Sink::Handle, &sink);
    std::array<uint8_t, kPayload> bytes{};
    uint64_t n = 0;
    for (auto _ : state) {
        // The running number goes where Handle reads it, so the sum shows which entries arrived:
        // four entries add up to 0 + 1 + 2 + 3 = 6.
        std::memcpy(bytes.data() + kPayload - 8, &n, 8);
        // Begin yields the room for an entry and End hands it over, so the payload has to be
        // complete between the two calls.
        uint8_t* payload = pipe.Begin(kPayload);
        std::memcpy(payload, bytes.data(), kPayload);
        pipe.End(kPayload);
        ++n;
    }
    // The sum belongs to the consumer until the pipe is idle, so the wait comes before the read.
    pipe.WaitIdle(0);
    benchmark::DoNotOptimize(sink.sum);
    state.SetItemsProcessed(static_cast<int64_t>(n));
}
BENCHMARK(BM_DrawPipeEntries)->UseRealTime();

// The peer: the same slots through a locked queue whose consumer sleeps on a condition variable.
class LockedQueue {
public:
    LockedQueue() : consumer([this] { Run(); }) {}
    ~LockedQueue() {
        {
            // Set under the mutex, or the consumer could test the flag, miss the change and then
            // sleep through the notification.
            std::scoped_lock lock{mutex};
            stopping = true;
        }
        ready.notify_one();
        consumer.join();
    }
    void Push(const std::array<uint8_t, kPayload>& bytes) {
        {
            std::scoped_lock lock{mutex};
            slots.push_back(bytes);
            ++pushed;
        }
        // Notified after the unlock, so the woken consumer does not run straight into a held
        // mutex.
        ready.notify_one();
    }
    void WaitIdle() {
        std::unique_lock lock{mutex};
        // Compares counts instead of testing for an empty queue, because the last entry leaves the
        // queue before it is handled.
        drained.wait(lock, [&] { return done == pushed; });
    }
    uint64_t sum = 0;

private:
    void Run() {
        std::unique_lock lock{mutex};
        for (;;) {
            ready.wait(lock, [&] { return stopping || !slots.empty(); });
            // Woken with no slots means stopping is set; entries still queued at that point are
            // handled first.
            if (slots.empty()) {
                return;
            }
            // Copied out before the unlock, so the producer can push while this entry is handled.
            const std::array<uint8_t, kPayload> bytes = slots.front();
            slots.pop_front();
            lock.unlock();
            Sink::Handle(this, bytes.data(), kPayload);
            lock.lock();
            ++done;
            drained.notify_one();
        }
    }

    std::mutex mutex;
    std::condition_variable ready;
    std::condition_variable drained;
    std::deque<std::array<uint8_t, kPayload>> slots;
    uint64_t pushed = 0;
    uint64_t done = 0;
    bool stopping = false;
    // Declared last, so the mutex, conditions and counters exist before the thread starts using
    // them.
    std::thread consumer;
};

void BM_LockedQueueEntries(benchmark::State& state) {
    LockedQueue queue;
    std::array<uint8_t, kPayload> bytes{};
    uint64_t n = 0;
    for (auto _ : state) {
        std::memcpy(bytes.data() + kPayload - 8, &n, 8);
        queue.Push(bytes);
        ++n;
    }
    queue.WaitIdle();
    state.SetItemsProcessed(static_cast<int64_t>(n));
}
BENCHMARK(BM_LockedQueueEntries)->UseRealTime();

void EmptyTask(void* argument) {
    static_cast<std::atomic<uint64_t>*>(argument)->fetch_add(1, std::memory_order_relaxed);
}

void BM_TextureHelperPostJoin(benchmark::State& state) {
    Vulkan::TextureBindHelper helper;
    helper.Start();
    std::atomic<uint64_t> runs{0};
    for (auto _ : state) {
        helper.Post(&EmptyTask, &runs);
        helper.Join();
    }
    state.SetItemsProcessed(static_cast<int64_t>(runs.load()));
}
BENCHMARK(BM_TextureHelperPostJoin)->UseRealTime();

// The peer: a task handed to a worker and awaited through a mutex and two condition variables.
void BM_CondVarPostJoin(benchmark::State& state) {
    std::mutex mutex;
    std::condition_variable posted;
    std::condition_variable finished;
    uint64_t submitted = 0;
    uint64_t completed = 0;
    bool stopping = false;
    std::atomic<uint64_t> runs{0};
    std::thread worker([&] {
        std::unique_lock lock{mutex};
        uint64_t last = 0;
        for (;;) {
            // A number, not a flag, marks new work: the first post raises submitted to 1 while
            // last is 0, and after the run completed becomes 1, the target the poster waits for.
            posted.wait(lock, [&] { return stopping || submitted != last; });
            if (stopping) {
                return;
            }
            last = submitted;
            lock.unlock();
            EmptyTask(&runs);
            lock.lock();
            completed = last;
            finished.notify_one();
        }
    });
    for (auto _ : state) {
        // The lock is held from the post until the wait releases it, so the worker cannot finish
        // unnoticed in between.
        std::unique_lock lock{mutex};
        const uint64_t target = ++submitted;
        posted.notify_one();
        finished.wait(lock, [&] { return completed == target; });
    }
    {
        std::scoped_lock lock{mutex};
        // No task is outstanding here, since each iteration waited for its own, so the worker may
        // leave at once.
        stopping = true;
    }
    posted.notify_one();
    worker.join();
    state.SetItemsProcessed(static_cast<int64_t>(runs.load()));
}
BENCHMARK(BM_CondVarPostJoin)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
