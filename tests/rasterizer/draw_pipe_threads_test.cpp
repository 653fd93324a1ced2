// The draw pipe's two threads under load: entries of random sizes through several laps arrive
// whole and in order, and no wake-up is lost when the producer publishes while the consumer goes
// to sleep. Small counts: the same tests run under ThreadSanitizer on two-core CI.
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>

#include <gtest/gtest.h>
#include <x86intrin.h>

#include "video_core/renderer_vulkan/vk_rasterizer_draw_pipe.h"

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

} // namespace
