// The chunk engine of deferred recording, without a GPU: the command buffer is
// a made-up handle the commands only compare.
#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/device/runtime_settings_bridge.h"
#include "video_core/renderer_vulkan/scheduler/vk_record_chunk.h"

namespace {

using Vulkan::ChunkRecorder;
using Vulkan::RecordChunk;

const vk::CommandBuffer kFakeBuffer{reinterpret_cast<VkCommandBuffer>(uintptr_t{0x1234})};

// What the commands did, in the order they ran; read after WaitIdle.
struct Log {
    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    bool wrong_buffer = false;
    void Add(int value, vk::CommandBuffer cmd) {
        std::scoped_lock lock{mutex};
        order.push_back(value);
        threads.push_back(std::this_thread::get_id());
        wrong_buffer |= cmd != kFakeBuffer;
    }
};

// A command of exactly `Size` bytes in the chunk (header of two pointers included).
template <size_t Size>
struct Blob {
    static_assert(Size % 8 == 0 && Size >= 32);
    Log* log;
    int value;
    std::array<std::byte, Size - 28> padding{};
    void operator()(vk::CommandBuffer cmd) const { log->Add(value, cmd); }
};
static_assert(sizeof(RecordChunk::TypedCommand<Blob<64>>) == 64);
static_assert(sizeof(RecordChunk::TypedCommand<Blob<4096>>) == 4096);

class RecordChunkTest : public testing::Test {
protected:
    void TearDown() override { set_gpu_disabled_optimizations_mask(0); }
    Log log;
};

std::vector<int> Iota(int count) {
    std::vector<int> values(count);
    for (int i = 0; i < count; ++i) {
        values[i] = i;
    }
    return values;
}

TEST_F(RecordChunkTest, CommandsAcrossChunkOverflowsReplayInOrderOnTheRecorderThread) {
    ChunkRecorder recorder(true);
    recorder.SetCommandBuffer(kFakeBuffer);
    // 4 KiB commands: 32 per chunk, so 100 of them fill three chunks and part of a fourth.
    constexpr int kCount = 100;
    for (int i = 0; i < kCount; ++i) {
        recorder.Record(Blob<4096>{&log, i});
    }
    EXPECT_EQ(recorder.FullChunkCount(), 3u);
    EXPECT_EQ(recorder.CurrentChunkUsed(), 4u * 4096);
    EXPECT_TRUE(log.order.empty()) << "nothing runs before the hand-over";
    recorder.WaitIdle();
    EXPECT_EQ(log.order, Iota(kCount));
    EXPECT_FALSE(log.wrong_buffer);
    for (const std::thread::id id : log.threads) {
        EXPECT_NE(id, std::this_thread::get_id());
    }
}

TEST_F(RecordChunkTest, ACommandEndingAtTheLastByteFitsTheChunk) {
    ChunkRecorder recorder(true);
    recorder.Record(Blob<RecordChunk::kStorageSize - 64>{&log, 0});
    recorder.Record(Blob<64>{&log, 1});
    EXPECT_EQ(recorder.FullChunkCount(), 0u);
    EXPECT_EQ(recorder.CurrentChunkUsed(), RecordChunk::kStorageSize);
    recorder.Record(Blob<32>{&log, 2});
    EXPECT_EQ(recorder.FullChunkCount(), 1u);
    EXPECT_EQ(recorder.CurrentChunkUsed(), 32u);
    recorder.WaitIdle();
    EXPECT_EQ(log.order, Iota(3));
}

TEST_F(RecordChunkTest, UnforcedHandOverNeedsAFullChunkOr32KiB) {
    struct Case {
        const char* name;
        size_t bytes;
        bool force;
        bool handed_over;
    };
    const Case cases[] = {
        {"just below the threshold", 32760, false, false},
        {"at the threshold", 32768, false, true},
        {"a full chunk behind a small one", RecordChunk::kStorageSize + 64, false, true},
        {"forced, small", 64, true, true},
        {"forced, nothing recorded", 0, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Log case_log;
        ChunkRecorder recorder(true);
        if (c.bytes == 32760) {
            recorder.Record(Blob<32760>{&case_log, 0});
        } else if (c.bytes == 32768) {
            recorder.Record(Blob<32768>{&case_log, 0});
        } else if (c.bytes == 64) {
            recorder.Record(Blob<64>{&case_log, 0});
        } else if (c.bytes > RecordChunk::kStorageSize) {
            recorder.Record(Blob<RecordChunk::kStorageSize>{&case_log, 0});
            recorder.Record(Blob<64>{&case_log, 1});
        }
        const size_t used_before = recorder.CurrentChunkUsed();
        const uint64_t hand_overs = recorder.HandOvers();
        recorder.Dispatch(c.force);
        EXPECT_EQ(recorder.HandOvers() - hand_overs, c.handed_over ? 1u : 0u);
        EXPECT_EQ(recorder.FullChunkCount() == 0 && recorder.CurrentChunkUsed() == 0,
                  c.handed_over || c.bytes == 0);
        if (!c.handed_over) {
            EXPECT_EQ(recorder.CurrentChunkUsed(), used_before);
        }
        recorder.WaitIdle();
        if (c.bytes == 0) {
            EXPECT_EQ(recorder.HandOvers(), hand_overs) << "the wait has nothing to hand over either";
        }
        EXPECT_EQ(case_log.order.size(), c.bytes == 0 ? 0u : c.bytes > RecordChunk::kStorageSize ? 2u : 1u);
    }
}

TEST_F(RecordChunkTest, ReserveStartsANewChunkOnlyWhenTheGroupWouldNotFit) {
    struct Case {
        const char* name;
        uint64_t reserve;
        bool new_chunk;
    };
    // 96 KiB recorded: 32 KiB left, of which 1 KiB is slack.
    const Case cases[] = {
        {"fits with its slack", 31 * 1024, false},
        {"one byte over with the slack", 31 * 1024 + 1, true},
        {"largest allowed", RecordChunk::kStorageSize - ChunkRecorder::kReserveSlack, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Log case_log;
        ChunkRecorder recorder(true);
        for (int i = 0; i < 24; ++i) {
            recorder.Record(Blob<4096>{&case_log, i});
        }
        recorder.Reserve(c.reserve);
        EXPECT_EQ(recorder.FullChunkCount(), c.new_chunk ? 1u : 0u);
        EXPECT_EQ(recorder.CurrentChunkUsed(), c.new_chunk ? 0u : 24u * 4096);
        recorder.Record(Blob<64>{&case_log, 24});
        recorder.WaitIdle();
        EXPECT_EQ(case_log.order, Iota(25));
    }
}

TEST_F(RecordChunkTest, ExecutedChunksAreReused) {
    ChunkRecorder recorder(true);
    for (int round = 0; round < 20; ++round) {
        for (int i = 0; i < 40; ++i) {
            recorder.Record(Blob<4096>{&log, round * 40 + i});
        }
        recorder.WaitIdle();
    }
    EXPECT_EQ(log.order, Iota(800));
    EXPECT_LE(recorder.ChunksAllocated(), 4u);
}

// The memory report's recorder line: 100 commands of 4 KiB hold four chunks of 128 KiB until they ran;
// then only the chunk being filled is used, the others wait in the free list.
TEST_F(RecordChunkTest, TheMemoryLineCountsTheChunksAndThoseInUse) {
    ChunkRecorder recorder(true);
    recorder.SetCommandBuffer(kFakeBuffer);
    for (int i = 0; i < 100; ++i) {
        recorder.Record(Blob<4096>{&log, i});
    }
    const ChunkRecorder::ChunkMemory held = recorder.Memory();
    EXPECT_EQ(held.chunks, 4u);
    EXPECT_EQ(held.reserved, 4 * sizeof(RecordChunk));
    EXPECT_EQ(held.used, held.reserved);
    EXPECT_GE(sizeof(RecordChunk), RecordChunk::kStorageSize);
    recorder.WaitIdle();
    const ChunkRecorder::ChunkMemory after = recorder.Memory();
    EXPECT_EQ(after.reserved, after.chunks * sizeof(RecordChunk));
    EXPECT_GE(after.chunks, 4u);
    EXPECT_EQ(after.used, sizeof(RecordChunk)) << "only the chunk being filled";
}

TEST_F(RecordChunkTest, DirectModeDrainsQueuedWorkFirstAndEndsAtTheNextHandOver) {
    ChunkRecorder recorder(true);
    for (int i = 0; i < 50; ++i) {
        recorder.Record(Blob<4096>{&log, i});
    }
    recorder.Dispatch(false); // a full chunk is queued, more wait in the current one
    set_gpu_disabled_optimizations_mask(Vulkan::kDisableDeferredRecording);
    recorder.Record([this](vk::CommandBuffer cmd) { log.Add(50, cmd); });
    EXPECT_TRUE(recorder.DirectMode());
    {
        std::scoped_lock lock{log.mutex};
        EXPECT_EQ(log.order, Iota(51)) << "the direct command runs after everything recorded before";
        EXPECT_EQ(log.threads.back(), std::this_thread::get_id());
    }
    recorder.Record([this](vk::CommandBuffer cmd) { log.Add(51, cmd); });
    EXPECT_EQ(log.order.size(), 52u);

    set_gpu_disabled_optimizations_mask(0);
    recorder.Dispatch(true);
    EXPECT_FALSE(recorder.DirectMode());
    recorder.Record(Blob<64>{&log, 52});
    EXPECT_EQ(log.order.size(), 52u) << "deferred again";
    recorder.WaitIdle();
    EXPECT_EQ(log.order, Iota(53));
}

TEST_F(RecordChunkTest, WithoutDeferredRecordingEveryCommandRunsAtOnce) {
    ChunkRecorder recorder(false);
    recorder.SetCommandBuffer(kFakeBuffer);
    for (int i = 0; i < 3; ++i) {
        recorder.Record(Blob<64>{&log, i});
        EXPECT_EQ(log.order.size(), static_cast<size_t>(i + 1));
    }
    recorder.Reserve(1000);
    recorder.Dispatch(true);
    recorder.WaitIdle();
    EXPECT_EQ(log.order, Iota(3));
    EXPECT_EQ(log.threads.back(), std::this_thread::get_id());
    EXPECT_EQ(recorder.ChunksAllocated(), 0u);
}

TEST_F(RecordChunkTest, CapturedStateIsDestroyedAfterItsCommandRan) {
    auto shared = std::make_shared<int>(7);
    {
        ChunkRecorder recorder(true);
        int seen = 0;
        recorder.Record([shared, &seen](vk::CommandBuffer) { seen = *shared; });
        EXPECT_EQ(shared.use_count(), 2);
        recorder.WaitIdle();
        EXPECT_EQ(seen, 7);
        EXPECT_EQ(shared.use_count(), 1);
        // Left for the destructor, which runs what was recorded before it stops.
        recorder.Record([shared, this](vk::CommandBuffer cmd) { log.Add(1, cmd); });
    }
    EXPECT_EQ(shared.use_count(), 1);
    EXPECT_EQ(log.order, std::vector<int>{1});
}

TEST_F(RecordChunkTest, HandOversFromARecordingThreadWhileTheRecorderSleepsAndSpins) {
    ChunkRecorder recorder(true);
    constexpr int kRounds = 300;
    int next = 0;
    for (int round = 0; round < kRounds; ++round) {
        // Alternate small forced hand-overs (recorder spinning) with pauses
        // long enough for it to fall asleep.
        for (int i = 0; i < 1 + round % 5; ++i) {
            recorder.Record(Blob<64>{&log, next++});
        }
        recorder.Dispatch(true);
        if (round % 50 == 0) {
            recorder.WaitIdle();
            std::this_thread::yield();
        }
    }
    recorder.WaitIdle();
    EXPECT_EQ(log.order, Iota(next));
}

} // namespace
