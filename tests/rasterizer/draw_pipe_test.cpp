// The draw pipe's entry layout, lap wrap, size limit, drain accounting and spin budget, with a
// recording handler on the real draw-record thread.
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "common/thread.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_draw_pipe.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_rasterizer_routines.h"

namespace {

using Vulkan::DrawPipe;

constexpr uint64_t kPipeMiB = 1ull << 20;

thread_local bool pipe_thread_started = false;
void MarkPipeThread() {
    pipe_thread_started = true;
}

// What the handler was given, read by the producer only after WaitIdle.
struct PipeLog {
    struct Entry {
        uint32_t tag;
        uint32_t length;
        const uint8_t* payload;
    };
    std::vector<Entry> entries;
    std::string thread_name;
    bool thread_marked = false;
    // Entry 0 holds the consumer until the pipe has counted this many waits.
    DrawPipe* pipe = nullptr;
    uint64_t hold_until_waits = 0;
    bool saw_waits = false;

    static void Handle(void* context, const uint8_t* payload, uint32_t length) {
        auto& log = *static_cast<PipeLog*>(context);
        uint32_t tag = 0;
        std::memcpy(&tag, payload, 4);
        if (log.entries.empty()) {
            log.thread_name = CurrentThreadName();
            log.thread_marked = pipe_thread_started;
        }
        if (log.entries.empty() && log.hold_until_waits != 0) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (log.pipe->Stats().total_waits.load() < log.hold_until_waits &&
                   std::chrono::steady_clock::now() < deadline) {
            }
            log.saw_waits = log.pipe->Stats().total_waits.load() == log.hold_until_waits;
        }
        log.entries.push_back({tag, length, payload});
    }
};

DrawPipe::Settings Budget(int64_t microseconds) {
    DrawPipe::Settings settings;
    settings.spin_budget_us = microseconds;
    return settings;
}

// Writes the tag into a fresh entry and commits `length` bytes of it.
uint8_t* Push(DrawPipe& pipe, uint32_t reserve, uint32_t length, uint32_t tag) {
    uint8_t* payload = pipe.Begin(reserve);
    std::memcpy(payload, &tag, 4);
    pipe.End(length);
    return payload;
}

TEST(DrawPipe, EntrySizesAreThePayloadWithItsHeaderRoundedTo64) {
    struct Case {
        uint32_t payload;
        uint64_t entry;
    };
    const Case cases[] = {{0, 64}, {4, 64}, {56, 64}, {57, 128}, {120, 128}, {121, 192},
                          {4194296, 4 * kPipeMiB}};
    PipeLog log;
    DrawPipe::Settings settings = Budget(0);
    settings.on_thread_start = &MarkPipeThread; // the rasterizer's GPU-work flag
    DrawPipe pipe(&PipeLog::Handle, &log, settings);
    uint32_t tag = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        const uint64_t before = pipe.WritePosition();
        uint8_t* payload = pipe.Begin(c.payload);
        EXPECT_EQ(payload, pipe.RingData() + (before % DrawPipe::kRingBytes) + 8);
        std::memcpy(payload, &tag, 4); // a zero-byte payload's entry still has room for it
        pipe.End(c.payload);
        EXPECT_EQ(pipe.WritePosition() - before, c.entry);
        ++tag;
    }
    pipe.WaitIdle(0);
    EXPECT_EQ(pipe.Stats().queued_entries.load(), std::size(cases));
    ASSERT_EQ(log.entries.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(log.entries[i].tag, i);
        EXPECT_EQ(log.entries[i].length, cases[i].payload);
    }
    EXPECT_EQ(log.thread_name, "duskrend:DrawRec");
    EXPECT_TRUE(log.thread_marked);
    EXPECT_FALSE(pipe_thread_started);
    EXPECT_NE(pipe.ConsumerThreadId(), 0u);
}

// Two laps: the first ends with an entry that ends exactly at 16 MiB and stays in place; the
// second ends with one that would cross, leaving a wrap marker over the earlier entry's size.
// Short End lengths reach the handler as written while the entry keeps its reserved size.
TEST(DrawPipe, EntriesFillLapsAndWrapOnlyWhenTheyWouldCross) {
    PipeLog log;
    DrawPipe pipe(&PipeLog::Handle, &log, Budget(0));
    const uint8_t* ring = pipe.RingData();
    const uint64_t tail = DrawPipe::kRingBytes - 64;
    uint32_t tag = 0;
    std::vector<uint32_t> lengths;
    const auto fill_to_tail = [&] {
        for (int i = 0; i < 3; ++i) {
            Push(pipe, 4194296, 8, tag++); // short: 8 bytes written of 4 MiB reserved
            lengths.push_back(8);
        }
        Push(pipe, 4194232, 4194232, tag++); // 4 MiB - 64
        lengths.push_back(4194232);
    };
    fill_to_tail();
    EXPECT_EQ(pipe.WritePosition(), tail);
    EXPECT_EQ(Push(pipe, 56, 56, tag++), ring + tail + 8); // ends at 16 MiB: in place
    lengths.push_back(56);
    EXPECT_EQ(pipe.WritePosition(), DrawPipe::kRingBytes);
    uint32_t size_at_tail = 0;
    std::memcpy(&size_at_tail, ring + tail, 4);
    EXPECT_EQ(size_at_tail, 64u);

    fill_to_tail();
    EXPECT_EQ(pipe.WritePosition(), DrawPipe::kRingBytes + tail);
    EXPECT_EQ(Push(pipe, 57, 20, tag++), ring + 8); // would cross: next lap's start
    lengths.push_back(20);
    EXPECT_EQ(pipe.WritePosition(), 2 * DrawPipe::kRingBytes + 128);
    std::memcpy(&size_at_tail, ring + tail, 4);
    EXPECT_EQ(size_at_tail, 0u); // the wrap marker

    pipe.WaitIdle(0);
    EXPECT_EQ(pipe.ExecutedPosition(), pipe.WritePosition());
    ASSERT_EQ(log.entries.size(), lengths.size());
    for (size_t i = 0; i < lengths.size(); ++i) {
        EXPECT_EQ(log.entries[i].tag, i);
        EXPECT_EQ(log.entries[i].length, lengths[i]);
    }
    EXPECT_EQ(log.entries.back().payload, ring + 8);
}

TEST(DrawPipeDeathTest, EntriesAbove4MiBStop) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    PipeLog log;
    DrawPipe pipe(&PipeLog::Handle, &log, Budget(0));
    Push(pipe, 4194296, 4194296, 0); // exactly 4 MiB is accepted
    pipe.WaitIdle(0);
    EXPECT_EQ(pipe.WritePosition(), 4 * kPipeMiB);
    // One byte more is 4 MiB + 64; a size near 4 GiB must not wrap to a small entry.
    for (const uint32_t payload : {4194297u, 0xFFFFFFF0u}) {
        SCOPED_TRACE(payload);
        EXPECT_EXIT(pipe.Begin(payload), testing::ExitedWithCode(23),
                    "STOP: GPU library assertion failed");
    }
    EXPECT_EXIT(
        {
            pipe.Begin(64);
            pipe.End(65); // more than Begin reserved, though the entry has room
        },
        testing::ExitedWithCode(23), "STOP: GPU library assertion failed");
}

// Destruction runs every committed entry; its drain is one wait under category 261, which the
// first entry's handler sees while the destructor waits for it.
TEST(DrawPipe, DestructionRunsEveryEntryAfterCountingOneWait) {
    PipeLog log;
    auto pipe = std::make_unique<DrawPipe>(&PipeLog::Handle, &log, Budget(0));
    log.pipe = pipe.get();
    log.hold_until_waits = 1;
    for (uint32_t tag = 0; tag < 40; ++tag) {
        Push(*pipe, 200 + tag * 64, 4, tag);
    }
    pipe.reset();
    EXPECT_TRUE(log.saw_waits);
    ASSERT_EQ(log.entries.size(), 40u);
    for (uint32_t tag = 0; tag < 40; ++tag) {
        EXPECT_EQ(log.entries[tag].tag, tag);
    }
}

TEST(DrawPipe, WaitsAreCountedByCategoryWithHighOnesAsTheLast) {
    struct Case {
        uint32_t category;
        uint32_t slot;
    };
    const Case cases[] = {{0x2C, 0x2C}, {256, 256}, {261, 261}, {262, 261}, {300, 261}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.category);
        PipeLog log;
        DrawPipe pipe(&PipeLog::Handle, &log, Budget(0));
        log.pipe = &pipe;
        log.hold_until_waits = 1;
        Push(pipe, 16, 16, 0);
        EXPECT_GT(pipe.WaitIdle(c.category), 0u);
        EXPECT_TRUE(log.saw_waits);
        EXPECT_EQ(pipe.WaitIdle(c.category), 0u); // idle: no wait counted
        const auto& stats = pipe.Stats();
        EXPECT_EQ(stats.total_waits.load(), 1u);
        for (uint32_t slot = 0; slot < DrawPipe::kWaitCategories; ++slot) {
            EXPECT_EQ(stats.wait_counts[slot].load(), slot == c.slot ? 1u : 0u) << slot;
        }
        EXPECT_EQ(stats.wait_cycles[c.slot].load(), stats.total_wait_cycles.load());
        EXPECT_GT(stats.execution_cycles.load(), 0u);
    }
}

TEST(DrawPipe, SpinBudgetTable) {
    struct Case {
        const char* value;
        Vulkan::ProcessorCounts counts;
        int64_t budget;
    };
    const Case cases[] = {
        {nullptr, {2, 2}, 50},    {nullptr, {11, 32}, 50}, {nullptr, {12, 2}, 200},
        {nullptr, {0, 16}, 200},  {nullptr, {0, 0}, 50},   {"0", {32, 32}, 0},
        {"-5", {32, 32}, 0},      {"abc", {32, 32}, 0},    {"", {32, 32}, 0},
        {"75", {2, 2}, 75},       {"1000000", {2, 2}, 1000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        EXPECT_EQ(Vulkan::DrawPipeSpinBudget(c.value, c.counts), c.budget);
    }
}

// With no budget (a variable of 0, negative or not a number) the consumer blocks on its 256th
// idle iteration, and again 256 iterations after each entry.
TEST(DrawPipe, WithoutASpinBudgetTheConsumerBlocksAfter256IdleIterations) {
    for (const char* value : {"0", "-3", "soon"}) {
        SCOPED_TRACE(value);
        PipeLog log;
        DrawPipe pipe(&PipeLog::Handle, &log,
                      Budget(Vulkan::DrawPipeSpinBudget(value, {32, 32})));
        for (uint64_t round = 1; round <= 3; ++round) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!(pipe.ConsumerSleeping() && pipe.ConsumerSleeps() == round) &&
                   std::chrono::steady_clock::now() < deadline) {
            }
            ASSERT_TRUE(pipe.ConsumerSleeping());
            EXPECT_EQ(pipe.ConsumerSleeps(), round);
            EXPECT_EQ(pipe.SpinsBeforeLastSleep(), 256u);
            Push(pipe, 8, 8, static_cast<uint32_t>(round));
            pipe.WaitIdle(0);
        }
        EXPECT_EQ(log.entries.size(), 3u);
    }
}

} // namespace
