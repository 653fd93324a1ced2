// The draw pipe's two threads under load: entries of random sizes through several laps arrive
// whole and in order, no wake-up is lost when the producer publishes while the consumer goes to
// sleep, and each side wakes the other once per sleep, never once per entry. Small counts: the
// same tests run under ThreadSanitizer on two-core CI.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <x86intrin.h>

#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_draw_pipe.h"

namespace {

using Vulkan::DrawPipe;

struct StreamCheck {
    uint32_t next = 0;
    std::atomic<uint32_t> handled{0};
    std::atomic<uint32_t> faults{0};

    static void Handle(void* context, const uint8_t* payload, uint32_t length) {
        auto& check = *static_cast<StreamCheck*>(context);
        uint32_t sequence = 0;
        std::memcpy(&sequence, payload, 4);
        bool whole = sequence == check.next && length >= 4;
        for (uint32_t i = 4; whole && i < length; ++i) {
            whole = payload[i] == static_cast<uint8_t>(sequence + i);
        }
        if (!whole) {
            check.faults.fetch_add(1);
        }
        check.next = sequence + 1;
        check.handled.fetch_add(1, std::memory_order_release);
    }
};

DrawPipe::Settings NoSpin() {
    DrawPipe::Settings settings;
    settings.spin_budget_us = 0;
    return settings;
}

bool WaitExecuted(const DrawPipe& pipe) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pipe.ExecutedPosition() != pipe.WritePosition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
    }
    return true;
}

TEST(DrawPipeThreads, RandomEntriesCrossLapsWholeAndInOrder) {
    StreamCheck check;
    DrawPipe pipe(&StreamCheck::Handle, &check, NoSpin());
    std::mt19937 random(92);
    uint32_t sequence = 0;
    // About 40 MiB: more than two laps, with the producer waiting on a full ring now and then.
    while (pipe.WritePosition() < 40ull << 20) {
        const uint32_t reserve = 4 + random() % 32768;
        const uint32_t length = 4 + random() % (reserve - 3);
        uint8_t* payload = pipe.Begin(reserve);
        std::memcpy(payload, &sequence, 4);
        for (uint32_t i = 4; i < length; ++i) {
            payload[i] = static_cast<uint8_t>(sequence + i);
        }
        pipe.End(length);
        ++sequence;
    }
    ASSERT_TRUE(WaitExecuted(pipe));
    EXPECT_EQ(check.handled.load(std::memory_order_acquire), sequence);
    EXPECT_EQ(check.faults.load(), 0u);
}

// The consumer never spins long; the producer publishes just as it sets its sleeping flag, or
// after a random short pause. A lost wake-up leaves an entry unexecuted past the deadline.
TEST(DrawPipeThreads, NoWakeUpIsLostWhileTheConsumerFallsAsleep) {
    StreamCheck check;
    DrawPipe pipe(&StreamCheck::Handle, &check, NoSpin());
    std::mt19937 random(7);
    constexpr uint32_t kRounds = 400;
    for (uint32_t round = 0; round < kRounds; ++round) {
        if (round % 2 == 0) {
            while (!pipe.ConsumerSleeping() && pipe.ExecutedPosition() == pipe.WritePosition()) {
                _mm_pause();
            }
        } else {
            for (uint32_t spin = random() % 1024; spin != 0; --spin) {
                _mm_pause();
            }
        }
        uint8_t* payload = pipe.Begin(4);
        std::memcpy(payload, &round, 4);
        pipe.End(4);
        ASSERT_TRUE(WaitExecuted(pipe)) << "round " << round;
    }
    EXPECT_EQ(check.handled.load(std::memory_order_acquire), kRounds);
    EXPECT_EQ(check.faults.load(), 0u);
    EXPECT_GT(pipe.ConsumerSleeps(), 0u);
}

// A handler held at a gate: the producer has to wait for the consumer meanwhile.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;

    static void Handle(void* context, const uint8_t*, uint32_t) {
        auto& gate = *static_cast<Gate*>(context);
        std::unique_lock lock{gate.mutex};
        gate.cv.wait(lock, [&] { return gate.open; });
    }
    void Open() {
        std::scoped_lock lock{mutex};
        open = true;
        cv.notify_all();
    }
};

// The scheduler's state letter of a thread of this process ('S': blocked in the kernel).
char ThreadState(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

// Whether the thread is seen blocked within the deadline. A spinning or yielding waiter stays
// runnable and is never seen so.
bool SeenBlocked(pid_t tid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (ThreadState(tid) == 'S') {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// While the consumer is held, the producer waiting for a drain or for room in a full ring blocks
// instead of spinning: on a loaded machine it must leave the processor to the consumer.
TEST(DrawPipeThreads, AProducerWaitingForTheConsumerBlocks) {
    constexpr uint32_t kBigPayload = DrawPipe::kMaxEntryBytes - 64;
    const struct {
        const char* name;
        std::function<void(DrawPipe&)> wait;
    } rows[] = {
        {"drain", [](DrawPipe& pipe) { pipe.WaitIdle(0); }},
        {"full ring",
         [](DrawPipe& pipe) {
             // Four of these fill the ring while the first is held.
             for (int i = 0; i < 5; ++i) {
                 pipe.Begin(kBigPayload);
                 pipe.End(4);
             }
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Gate gate;
        DrawPipe pipe(&Gate::Handle, &gate, NoSpin());
        std::atomic<pid_t> producer_tid{0};
        std::atomic<bool> returned{false};
        std::thread producer([&] {
            producer_tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
            pipe.Begin(4);
            pipe.End(4);
            row.wait(pipe);
            returned.store(true);
        });
        while (producer_tid.load() == 0) {
            std::this_thread::yield();
        }
        EXPECT_TRUE(SeenBlocked(producer_tid.load())) << "the producer spins";
        EXPECT_FALSE(returned.load());
        gate.Open();
        producer.join();
        EXPECT_GT(pipe.ProducerSleeps(), 0u);
        pipe.WaitIdle(0);
        EXPECT_EQ(pipe.ExecutedPosition(), pipe.WritePosition());
    }
}

// A signal from one thread to another that the receiver waits for (blocking, no timing).
struct Signal {
    std::mutex mutex;
    std::condition_variable cv;
    bool raised = false;

    void Raise() {
        std::scoped_lock lock{mutex};
        raised = true;
        cv.notify_all();
    }
    void Wait() {
        std::unique_lock lock{mutex};
        cv.wait(lock, [&] { return raised; });
    }
};

// The consumer's hooks around its sleep. Its first sleep reports that the consumer is about to
// block (its last look at the pipe done), then holds the consumer there until `release_block`;
// after the block returns it holds it again until `release_woken`. Later sleeps pass.
struct ConsumerSleepHooks {
    std::atomic<bool> armed{true};
    std::atomic<bool> holding{false};
    Signal about_to_block;
    Signal release_block;
    Signal release_woken;

    static void OnBlock(void* context) {
        auto& hooks = *static_cast<ConsumerSleepHooks*>(context);
        if (!hooks.armed.exchange(false)) {
            return;
        }
        hooks.holding.store(true);
        hooks.about_to_block.Raise();
        hooks.release_block.Wait();
    }
    static void OnWoken(void* context) {
        auto& hooks = *static_cast<ConsumerSleepHooks*>(context);
        if (hooks.holding.exchange(false)) {
            hooks.release_woken.Wait();
        }
    }
    DrawPipe::Settings Settings() {
        DrawPipe::Settings settings = NoSpin();
        settings.on_consumer_block = &OnBlock;
        settings.on_consumer_woken = &OnWoken;
        settings.consumer_hook_context = this;
        return settings;
    }
};

void QueueSequence(DrawPipe& pipe, uint32_t first, uint32_t count) {
    for (uint32_t i = first; i < first + count; ++i) {
        uint8_t* payload = pipe.Begin(4);
        std::memcpy(payload, &i, 4);
        pipe.End(4);
    }
}

// The producer publishes exactly between the consumer's last look at the pipe and its block:
// the consumer must be woken (a lost wake-up would leave the entry unexecuted and the drain
// blocked), by exactly one wake-up.
TEST(DrawPipeThreads, AnEntryPublishedAsTheConsumerBlocksWakesIt) {
    StreamCheck check;
    ConsumerSleepHooks hooks;
    hooks.release_woken.Raise();
    DrawPipe pipe(&StreamCheck::Handle, &check, hooks.Settings());
    hooks.about_to_block.Wait();
    const uint64_t wakes_before = pipe.ConsumerWakeCalls();
    QueueSequence(pipe, 0, 1);
    EXPECT_EQ(pipe.ConsumerWakeCalls(), wakes_before + 1);
    hooks.release_block.Raise();
    pipe.WaitIdle(0);
    EXPECT_EQ(check.handled.load(std::memory_order_acquire), 1u);
    EXPECT_EQ(check.faults.load(), 0u);
}

// A burst queued while the consumer is awake costs no wake-up per entry: neither while it runs
// an entry, nor while it is woken but not yet running (its sleeping flag still set then).
TEST(DrawPipeThreads, ABurstOfEntriesMakesNoWakeUpPerEntry) {
    constexpr uint32_t kBurst = 32;
    {
        SCOPED_TRACE("consumer running an entry");
        struct Held {
            Gate gate;
            Signal entered;
            static void Handle(void* context, const uint8_t* payload, uint32_t length) {
                auto& held = *static_cast<Held*>(context);
                held.entered.Raise();
                Gate::Handle(&held.gate, payload, length);
            }
        } held;
        DrawPipe pipe(&Held::Handle, &held, NoSpin());
        QueueSequence(pipe, 0, 1);
        held.entered.Wait();
        const uint64_t wakes_before = pipe.ConsumerWakeCalls();
        QueueSequence(pipe, 1, kBurst);
        EXPECT_EQ(pipe.ConsumerWakeCalls(), wakes_before);
        held.gate.Open();
        pipe.WaitIdle(0);
    }
    {
        SCOPED_TRACE("consumer woken, not yet running");
        StreamCheck check;
        ConsumerSleepHooks hooks;
        hooks.release_block.Raise();
        DrawPipe pipe(&StreamCheck::Handle, &check, hooks.Settings());
        hooks.about_to_block.Wait();
        const uint64_t wakes_before = pipe.ConsumerWakeCalls();
        QueueSequence(pipe, 0, kBurst);
        EXPECT_EQ(pipe.ConsumerWakeCalls(), wakes_before + 1);
        hooks.release_woken.Raise();
        pipe.WaitIdle(0);
        EXPECT_EQ(check.handled.load(std::memory_order_acquire), kBurst);
        EXPECT_EQ(check.faults.load(), 0u);
    }
}

// A drain's blocks, counted by the hook that runs just before each; the hook opens the gate
// the entries wait behind, so the drain can end only by blocking.
struct CountedDrain {
    Gate gate;
    std::atomic<uint32_t> blocks{0};

    DrawPipe::Settings Settings() {
        DrawPipe::Settings settings = NoSpin();
        settings.on_producer_block = [](void* context) {
            auto& seen = *static_cast<CountedDrain*>(context);
            seen.blocks.fetch_add(1);
            seen.gate.Open();
        };
        settings.producer_block_context = this;
        return settings;
    }
};

// A drain over many entries is woken once, when the last of them has run, not after each.
TEST(DrawPipeThreads, ADrainOverManyEntriesIsWokenOnce) {
    constexpr uint32_t kEntries = 16;
    CountedDrain drain;
    DrawPipe pipe(&Gate::Handle, &drain.gate, drain.Settings());
    QueueSequence(pipe, 0, kEntries);
    EXPECT_NE(pipe.WaitIdle(0), 0u);
    EXPECT_EQ(pipe.ExecutedPosition(), pipe.WritePosition());
    EXPECT_EQ(drain.blocks.load(), 1u);
    EXPECT_EQ(pipe.ProducerWakeCalls(), 1u);
}

// A drain whose last entry is still running blocks in the kernel: the hook that runs just before
// the block is the only thing that lets the entry finish, so the drain returns only by blocking.
TEST(DrawPipeThreads, ADrainBlocksUntilTheLastEntryHasRun) {
    CountedDrain drain;
    DrawPipe pipe(&Gate::Handle, &drain.gate, drain.Settings());
    for (int i = 0; i < 3; ++i) {
        pipe.Begin(4);
        pipe.End(4);
    }
    EXPECT_NE(pipe.WaitIdle(0), 0u);
    EXPECT_EQ(pipe.ExecutedPosition(), pipe.WritePosition());
    // Woken only when the last entry has run: one block.
    const uint32_t blocks = drain.blocks.load();
    EXPECT_EQ(blocks, 1u);
    EXPECT_EQ(pipe.ProducerSleeps(), blocks);
    // Nothing left to run: no block.
    EXPECT_EQ(pipe.WaitIdle(0), 0u);
    EXPECT_EQ(drain.blocks.load(), blocks);
}

} // namespace
