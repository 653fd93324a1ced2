#pragma once
// The draw pipe: a 16 MiB single-producer, single-consumer ring of self-contained entries that
// moves the recording of draws from the command-processor thread to the draw-record thread
// "duskrend:DrawRec", which hands each entry, in order, to one handler.
#include <array>
#include <atomic>
#include <cstdint>
#include <new>
#include <thread>

namespace Vulkan {

struct ProcessorCounts;

// Microseconds the draw-record thread spins before it sleeps: the decimal value of `value`
// (DUSKREND_PIPE_SPIN_US; 0 when it is 0, negative or not a number), or when unset 50 with fewer
// than 12 processors and 200 with more.
int64_t DrawPipeSpinBudget(const char* value, const ProcessorCounts& counts);
// The same from the process's variable and processors, read once per process.
int64_t ProcessDrawPipeSpinBudget();

class alignas(64) DrawPipe {
public:
    using Handler = void (*)(void* context, const uint8_t* payload, uint32_t length);

    static constexpr uint64_t kRingBytes = 16ull << 20;
    static constexpr uint32_t kMaxEntryBytes = 4u << 20;
    static constexpr uint32_t kHeaderBytes = 8;
    // Wait categories: PM4 opcodes 0-255, then the other causes; anything above is the last.
    static constexpr uint32_t kWaitCategories = 262;
    static constexpr uint32_t kWaitRasterizer = 261;

    struct alignas(64) Statistics {
        std::array<std::atomic<uint64_t>, kWaitCategories> wait_counts{};
        std::array<std::atomic<uint64_t>, kWaitCategories> wait_cycles{};
        std::atomic<uint64_t> queued_entries{0};
        std::atomic<uint64_t> total_waits{0};
        std::atomic<uint64_t> total_wait_cycles{0};
        // Written by the draw-record thread after every entry: on a line of its own, away from
        // the producer's counters.
        alignas(64) std::atomic<uint64_t> execution_cycles{0};
    };

    struct Settings {
        // Microseconds the consumer spins before it sleeps; negative: the process's budget.
        int64_t spin_budget_us = -1;
        // Run first on the draw-record thread (the rasterizer marks it a GPU-work thread).
        void (*on_thread_start)() = nullptr;
        // For tests: called on the producer just before it blocks in the kernel.
        void (*on_producer_block)(void* context) = nullptr;
        void* producer_block_context = nullptr;
        // For tests: called on the consumer just before it blocks in the kernel (after its last
        // look at the published position), and just after it returns from the block.
        void (*on_consumer_block)(void* context) = nullptr;
        void (*on_consumer_woken)(void* context) = nullptr;
        void* consumer_hook_context = nullptr;
    };

    // Allocates the ring and starts the draw-record thread.
    DrawPipe(Handler handler, void* context);
    DrawPipe(Handler handler, void* context, Settings settings);
    // Executes every committed entry, then stops the thread.
    ~DrawPipe();
    DrawPipe(const DrawPipe&) = delete;
    DrawPipe& operator=(const DrawPipe&) = delete;

    static void* operator new(size_t size) { return ::operator new(size, std::align_val_t{64}); }
    static void operator delete(void* p) { ::operator delete(p, std::align_val_t{64}); }

    // Producer only. Reserves an entry for `payload_bytes` and returns its payload area; waits
    // while the ring is full. An entry above 4 MiB stops the process.
    uint8_t* Begin(uint32_t payload_bytes);
    // Producer only. Commits the entry of the last Begin with the bytes actually written.
    void End(uint32_t payload_length);
    // Producer only. Waits until every committed entry has executed; a wait is counted under
    // `category` (above 261: 261) when one was needed. Answers the cycles waited.
    uint64_t WaitIdle(uint32_t category);

    uint64_t WritePosition() const { return producer.write_position; }
    uint64_t ExecutedPosition() const { return executed.value.load(std::memory_order_acquire); }
    const Statistics& Stats() const { return stats; }
    Statistics& Stats() { return stats; }
    uint32_t ConsumerThreadId() const { return wake.thread_id.load(std::memory_order_acquire); }
    // Whether the consumer decided to block and has not woken yet.
    bool ConsumerSleeping() const { return wake.sleeping.load(std::memory_order_acquire) != 0; }
    // How often the consumer blocked, and the idle iterations it spun before its last block.
    uint64_t ConsumerSleeps() const { return wake.sleeps.load(std::memory_order_acquire); }
    uint64_t SpinsBeforeLastSleep() const {
        return wake.spins_before_sleep.load(std::memory_order_acquire);
    }
    const uint8_t* RingData() const { return ring; }
    // How often the producer blocked waiting for the consumer (a drain or a full ring).
    uint64_t ProducerSleeps() const {
        return producer_wake.sleeps.load(std::memory_order_acquire);
    }
    // Kernel wake-ups issued: by the producer to the sleeping consumer, and by the consumer to
    // the producer waiting for it. At most one per sleep, never one per entry.
    uint64_t ConsumerWakeCalls() const { return wake.wake_calls.load(std::memory_order_acquire); }
    uint64_t ProducerWakeCalls() const {
        return producer_wake.wake_calls.load(std::memory_order_acquire);
    }

private:
    // Pauses the producer spins before it blocks on the consumer's progress.
    static constexpr uint32_t kProducerSpins = 256;

    void DrawRecWorker(std::stop_token stop);
    bool WaitForWork(const std::stop_token& stop, uint64_t read_position);
    // Producer only: returns once the executed position has reached `target`.
    void WaitExecuted(uint64_t target);
    // Consumer: after moving the executed position to `position`, wakes a producer that sleeps
    // until it gets there.
    void WakeWaitingProducer(uint64_t position);

    Statistics stats;
    Handler handler;
    void* context;
    uint8_t* ring = nullptr;
    uint8_t* ring_area = nullptr;
    int64_t spin_budget_us;
    void (*on_thread_start)();
    void (*on_producer_block)(void* context);
    void* producer_block_context;
    void (*on_consumer_block)(void* context);
    void (*on_consumer_woken)(void* context);
    void* consumer_hook_context;

    struct alignas(64) Producer {
        uint64_t write_position = 0;
        uint32_t pending_size = 0;
        uint32_t pending_payload = 0;
        // The executed position last read; re-read only when it says the ring is full.
        uint64_t known_executed = 0;
    } producer;
    struct alignas(64) Position {
        std::atomic<uint64_t> value{0};
    };
    Position published;
    Position executed;
    // The consumer's sleep. Whoever takes the sleeping flag back from 1 (the producer, by
    // exchange) owes the one wake-up; later entries find it 0 and publish without a system call.
    struct alignas(64) Wake {
        std::atomic<uint32_t> word{0};
        std::atomic<uint8_t> sleeping{0};
        std::atomic<uint32_t> thread_id{0};
        std::atomic<uint64_t> sleeps{0};
        std::atomic<uint64_t> spins_before_sleep{0};
        std::atomic<uint64_t> wake_calls{0};
    } wake;
    // The producer's sleep while it waits for the consumer to reach `target`; the consumer wakes
    // it once, when an executed entry gets there, not after every entry.
    struct alignas(64) ProducerWake {
        std::atomic<uint32_t> word{0};
        std::atomic<uint8_t> sleeping{0};
        std::atomic<uint64_t> target{0};
        std::atomic<uint64_t> sleeps{0};
        std::atomic<uint64_t> wake_calls{0};
    } producer_wake;
    std::jthread thread;
};

} // namespace Vulkan
