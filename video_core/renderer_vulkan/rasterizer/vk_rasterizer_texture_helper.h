#pragma once
// The texture-bind helper: one thread, "duskrend:TexBind", that runs one task at a time for the
// thread recording draws (it binds a draw's textures while that thread binds the buffers), and
// the counters of how draws were bound.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

namespace Vulkan {

class TextureBindHelper {
public:
    using Task = void (*)(void* argument);

    TextureBindHelper() = default;
    ~TextureBindHelper() { Stop(); }
    TextureBindHelper(const TextureBindHelper&) = delete;
    TextureBindHelper& operator=(const TextureBindHelper&) = delete;

    // Starts the helper thread; once only.
    void Start();
    // Stops and joins the thread; nothing when it does not run.
    void Stop();
    bool Enabled() const { return enabled != 0; }

    // Poster only: hands the task over and wakes the helper when it sleeps. Without a running
    // helper the task runs at once on the calling thread.
    void Post(Task task, void* argument);
    // Waits until the posted task has finished. Returns at once on the helper thread itself and
    // when no task is pending.
    void Join();
    // Join, when the calling thread posted the pending task; nothing on any other thread.
    void JoinIfPosted();
    // Whether the calling thread is a helper thread.
    static bool OnHelperThread();

    uint64_t WaitCycles() const { return wait_cycles.load(std::memory_order_relaxed); }
    void ResetWaitCycles() { wait_cycles.store(0, std::memory_order_relaxed); }
    uint64_t TakeWorkCycles() { return work_cycles.exchange(0, std::memory_order_relaxed); }
    uint64_t Submitted() const { return submitted.value.load(std::memory_order_acquire); }
    uint64_t Completed() const { return completed.value.load(std::memory_order_acquire); }
    bool Pending() const { return pending.load(std::memory_order_acquire) != 0; }
    // Joins that found the task unfinished and waited for it.
    uint64_t WaitedJoins() const { return waited_joins.load(std::memory_order_acquire); }
    bool HelperSleeping() const { return sleeping.value.load(std::memory_order_acquire) != 0; }

private:
    void TexBindWorker(std::stop_token stop);

    uint8_t enabled = 0;
    std::atomic<uint64_t> wait_cycles{0};
    std::atomic<uint64_t> work_cycles{0};
    std::atomic<uint64_t> waited_joins{0};
    // Written before the increment of `submitted` that hands them over.
    std::atomic<Task> task{nullptr};
    std::atomic<void*> argument{nullptr};
    std::atomic<uint8_t> pending{0};
    struct alignas(64) Counter {
        std::atomic<uint64_t> value{0};
    };
    Counter submitted;
    Counter completed;
    struct alignas(64) Flag {
        std::atomic<uint8_t> value{0};
    } sleeping;
    std::jthread thread;
};

// How draws had their textures bound: all on the helper, some, or none.
struct TextureBindCounts {
    uint64_t parallel = 0;
    uint64_t partly = 0;
    uint64_t serial = 0;

    // A fork whose helper bound `by_helper` of `jobs` stages.
    void CountFork(uint32_t by_helper, uint32_t jobs);
    void CountSerial() { ++serial; }
    uint64_t Total() const { return parallel + partly + serial; }
};

// The statistics line "Texture helper: ..." when it is due (the bind count a multiple of 1024
// and 5 seconds since the last line); it then takes the helper's cycles and zeroes the counts.
class TextureBindStatistics {
public:
    std::optional<std::string> Poll(TextureBindCounts& counts, TextureBindHelper& helper,
                                    std::chrono::steady_clock::time_point now);
    static std::string Line(const TextureBindCounts& counts, uint64_t work_cycles,
                            uint64_t wait_cycles);

private:
    std::optional<std::chrono::steady_clock::time_point> last_print;
};

} // namespace Vulkan
