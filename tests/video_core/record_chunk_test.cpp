// The chunk engine of deferred recording, without a GPU: the command buffer is
// a made-up handle the commands only compare.
#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstring>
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

// Holds the recorder thread before each chunk while closed: a recorder slower than the
// recording thread, without sleeps.
struct RecorderGate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = true;
    uint64_t chunks_seen = 0;

    static void Hook(void* context) {
        auto* gate = static_cast<RecorderGate*>(context);
        std::unique_lock lock{gate->mutex};
        ++gate->chunks_seen;
        gate->changed.wait(lock, [gate] { return gate->open; });
    }
    void Close() {
        std::scoped_lock lock{mutex};
        open = false;
    }
    void Open() {
        {
            std::scoped_lock lock{mutex};
            open = true;
        }
        changed.notify_all();
    }
    uint64_t ChunksSeen() {
        std::scoped_lock lock{mutex};
        return chunks_seen;
    }
};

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

TEST_F(RecordChunkTest, UnforcedHandOverNeedsAFullChunkOrTheDispatchSize) {
    constexpr size_t kAt = ChunkRecorder::kDispatchBytes;
    struct Case {
        const char* name;
        size_t bytes;
        bool force;
        bool handed_over;
    };
    const Case cases[] = {
        {"just below the threshold", kAt - 8, false, false},
        {"at the threshold", kAt, false, true},
        {"a full chunk behind a small one", RecordChunk::kStorageSize + 64, false, true},
        {"forced, small", 64, true, true},
        {"forced, nothing recorded", 0, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Log case_log;
        ChunkRecorder recorder(true);
        if (c.bytes == kAt - 8) {
            recorder.Record(Blob<kAt - 8>{&case_log, 0});
        } else if (c.bytes == kAt) {
            recorder.Record(Blob<kAt>{&case_log, 0});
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

// Counts the recorder's sleeps for work after it ran a chunk, and lets a test wait for one.
struct SleepWatch {
    std::mutex mutex;
    std::condition_variable changed;
    bool chunk_ran = false;
    uint64_t sleeps = 0;

    static void ChunkHook(void* context) {
        auto* watch = static_cast<SleepWatch*>(context);
        std::scoped_lock lock{watch->mutex};
        watch->chunk_ran = true;
    }
    static void SleepHook(void* context) {
        auto* watch = static_cast<SleepWatch*>(context);
        {
            std::scoped_lock lock{watch->mutex};
            watch->sleeps += watch->chunk_ran ? 1 : 0;
        }
        watch->changed.notify_all();
    }
    void WaitForSleep() {
        std::unique_lock lock{mutex};
        changed.wait(lock, [this] { return sleeps != 0; });
    }
};

// The recorder sleeps without the stop token's own wait: its owner's stop must still reach it
// (else the destructor never returns).
TEST_F(RecordChunkTest, ARecorderAsleepForWorkStopsWithItsOwner) {
    SleepWatch watch;
    {
        ChunkRecorder recorder(true);
        recorder.SetChunkHook(&SleepWatch::ChunkHook, &watch);
        recorder.SetSleepHook(&SleepWatch::SleepHook, &watch);
        recorder.Record(Blob<64>{&log, 0});
        recorder.WaitIdle();
        watch.WaitForSleep();
    }
    EXPECT_EQ(log.order, Iota(1));
}

// Submissions of the shape a frame hands over (commands of 4 KiB, a hand-over at each
// kDispatchBytes, then a wait for the recorder): the chunks of the first submission serve all
// others.
TEST_F(RecordChunkTest, ChunksAreReusedOverManySubmissions) {
    ChunkRecorder recorder(true);
    constexpr int kSubmissions = 1000;
    constexpr int kCommands = 64;
    int next = 0;
    for (int submission = 0; submission < kSubmissions; ++submission) {
        for (int i = 0; i < kCommands; ++i) {
            recorder.Record(Blob<4096>{&log, next++});
            recorder.Dispatch(false);
        }
        recorder.WaitIdle();
    }
    EXPECT_EQ(log.order, Iota(next));
    // A submission's hand-overs (the last one forced by the wait) in flight and the chunk being
    // filled, however the recorder kept pace.
    constexpr uint64_t kPerSubmission =
        (kCommands * 4096 + ChunkRecorder::kDispatchBytes - 1) / ChunkRecorder::kDispatchBytes;
    EXPECT_LE(recorder.ChunksAllocated(), kPerSubmission + 1);
    EXPECT_EQ(recorder.ChunksFreed(), 0u);
    EXPECT_EQ(recorder.HandOvers(), kSubmissions * kPerSubmission);
    EXPECT_EQ(recorder.Memory().used, sizeof(RecordChunk)) << "only the chunk being filled";
}

// A recorder held before its first chunk never holds up the recording thread: it goes on
// recording and handing over far more chunks than are ever kept idle, then the recorder runs
// them all in order and keeps only kMaxIdleChunks of them for reuse. A recording thread that
// waited for the recorder to free a chunk would wait here for ever (the run's time limit).
TEST_F(RecordChunkTest, ASlowRecorderNeverHoldsUpTheRecordingThread) {
    RecorderGate gate;
    ChunkRecorder recorder(true);
    recorder.SetChunkHook(&RecorderGate::Hook, &gate);
    constexpr int kBurst = 4 * static_cast<int>(ChunkRecorder::kMaxIdleChunks) + 44;
    int next = 0;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        gate.Close();
        const size_t allocated_before = recorder.ChunksAllocated();
        // Commands of the hand-over size: each is a hand-over of its own chunk.
        for (int i = 0; i < kBurst; ++i) {
            recorder.Record(Blob<ChunkRecorder::kDispatchBytes>{&log, next++});
            recorder.Dispatch(false);
        }
        {
            std::scoped_lock lock{log.mutex};
            EXPECT_EQ(log.order.size(), static_cast<size_t>(kBurst * round))
                << "the recorder is held at this burst's first chunk";
        }
        const size_t allocated = recorder.ChunksAllocated() - allocated_before;
        EXPECT_GE(allocated, static_cast<size_t>(kBurst) - ChunkRecorder::kMaxIdleChunks);
        gate.Open();
        recorder.WaitIdle();
        EXPECT_GE(gate.ChunksSeen(), static_cast<uint64_t>(kBurst) * (round + 1));
        EXPECT_EQ(log.order, Iota(next));
        const ChunkRecorder::ChunkMemory kept = recorder.Memory();
        EXPECT_LE(kept.chunks, ChunkRecorder::kMaxIdleChunks + 1) << "the burst is not kept";
        EXPECT_EQ(kept.used, sizeof(RecordChunk));
        if (round == 1) {
            EXPECT_LE(allocated, static_cast<size_t>(kBurst) + 1 - ChunkRecorder::kMaxIdleChunks)
                << "the kept chunks serve the next burst";
        }
    }
}

// Reused chunks still hold the bytes of the commands they ran: each command and each placed
// array must run or be read exactly once, in order, whatever the chunk held before. In blocks
// of three rounds: the recorder is held through the first round, then runs beside the
// recording thread, which fills chunks the recorder has just handed back.
TEST_F(RecordChunkTest, CommandsInReusedChunksRunOnceInOrder) {
    enum class Kind { Small, Page, Placed, Mixed };
    struct Case {
        const char* name;
        Kind kind;
    };
    const Case cases[] = {
        {"small commands", Kind::Small},
        {"4 KiB commands", Kind::Page},
        {"commands reading an array placed beside them", Kind::Placed},
        {"all of them in turn", Kind::Mixed},
    };
    constexpr int kBlocks = 20;
    constexpr int kRoundsPerBlock = 3;
    constexpr int kPerRound = 100;
    constexpr size_t kArrayLength = 200;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Log case_log;
        RecorderGate gate;
        std::vector<int> runs(kBlocks * kRoundsPerBlock * kPerRound, 0);
        bool bad_array = false;
        ChunkRecorder recorder(true);
        recorder.SetChunkHook(&RecorderGate::Hook, &gate);
        uint64_t most_chunks_in_a_block = 0;
        int next = 0;
        for (int block = 0; block < kBlocks; ++block) {
            const uint64_t seen_before = gate.ChunksSeen();
            gate.Close();
            for (int round = 0; round < kRoundsPerBlock; ++round) {
                for (int i = 0; i < kPerRound; ++i) {
                    const int value = next++;
                    const Kind kind =
                        c.kind == Kind::Mixed ? static_cast<Kind>(value % 3) : c.kind;
                    if (kind == Kind::Small) {
                        recorder.Record([&case_log, &runs, value](vk::CommandBuffer cmd) {
                            ++runs[value];
                            case_log.Add(value, cmd);
                        });
                    } else if (kind == Kind::Page) {
                        recorder.Record(Blob<4096>{&case_log, value});
                        recorder.Record([&runs, value](vk::CommandBuffer) { ++runs[value]; });
                    } else {
                        std::array<int, kArrayLength> values;
                        values.fill(value);
                        const auto* placed = static_cast<const int*>(
                            recorder.PlaceData(values.data(), sizeof(values)));
                        recorder.Record(
                            [&case_log, &runs, &bad_array, placed, value](vk::CommandBuffer cmd) {
                                ++runs[value];
                                for (size_t k = 0; k < kArrayLength; ++k) {
                                    bad_array |= placed[k] != value;
                                }
                                case_log.Add(value, cmd);
                            });
                    }
                    recorder.Dispatch(false);
                }
                recorder.Dispatch(round == 1);
                gate.Open();
            }
            recorder.WaitIdle();
            most_chunks_in_a_block = std::max(most_chunks_in_a_block, gate.ChunksSeen() - seen_before);
        }
        EXPECT_EQ(case_log.order, Iota(next));
        EXPECT_EQ(std::count(runs.begin(), runs.end(), 1), next) << "every command ran once";
        EXPECT_FALSE(bad_array);
        // No more chunks than one block had in flight (and the one being filled): every other
        // block ran in reused chunks.
        EXPECT_LE(recorder.ChunksAllocated(), most_chunks_in_a_block + 1);
        EXPECT_LE(most_chunks_in_a_block, ChunkRecorder::kMaxIdleChunks);
        EXPECT_EQ(recorder.ChunksFreed(), 0u);
    }
}

// A command's captures end right after it ran, before the next command runs, also in chunks
// that were reused or that the recorder freed beyond the idle bound; none outlives the recorder.
TEST_F(RecordChunkTest, CapturesInReusedChunksEndWhenTheirCommandRuns) {
    constexpr int kCommands = 3000;
    constexpr int kBurst = 750;
    struct Tracker {
        std::vector<int> destroyed = std::vector<int>(kCommands + 1, 0);
        std::vector<int> ran_after_previous_ended = std::vector<int>(kCommands, 0);
        std::atomic<int> live{0};
    };
    // Notes its end; a moved-from capture notes nothing.
    struct Capture {
        Tracker* tracker;
        int id;
        Capture(Tracker* t, int i) : tracker(t), id(i) { ++tracker->live; }
        Capture(const Capture&) = delete;
        Capture(Capture&& other) noexcept : tracker(other.tracker), id(other.id) {
            other.id = -1;
        }
        Capture& operator=(const Capture&) = delete;
        ~Capture() {
            if (id >= 0) {
                --tracker->live;
                ++tracker->destroyed[id];
            }
        }
    };
    Tracker tracker;
    RecorderGate gate;
    {
        ChunkRecorder recorder(true);
        recorder.SetChunkHook(&RecorderGate::Hook, &gate);
        for (int i = 0; i < kCommands; ++i) {
            if (i % kBurst == 0) {
                gate.Close();
            }
            // 16 KiB of padding: a held burst spans more chunks than are kept idle.
            recorder.Record([capture = Capture{&tracker, i},
                             padding = std::array<std::byte, 16384>{}](vk::CommandBuffer) {
                Tracker& t = *capture.tracker;
                const int id = capture.id;
                t.ran_after_previous_ended[id] =
                    (id == 0 || t.destroyed[id - 1] == 1) && t.destroyed[id] == 0;
                static_cast<void>(padding);
            });
            recorder.Dispatch(false);
            if (i % kBurst == kBurst - 1) {
                gate.Open();
            }
        }
        recorder.WaitIdle();
        EXPECT_EQ(tracker.live.load(), 0);
        EXPECT_GT(recorder.ChunksFreed(), 0u) << "some chunks went beyond the idle bound";
        // Left for the destructor, which runs it before it frees the chunks.
        recorder.Record([capture = Capture{&tracker, kCommands}](vk::CommandBuffer) {});
        EXPECT_EQ(tracker.live.load(), 1);
    }
    EXPECT_EQ(tracker.live.load(), 0);
    EXPECT_EQ(std::count(tracker.destroyed.begin(), tracker.destroyed.end(), 1), kCommands + 1);
    EXPECT_EQ(std::count(tracker.ran_after_previous_ended.begin(),
                         tracker.ran_after_previous_ended.end(), 1),
              kCommands);
}

} // namespace

namespace {

// The recorder's spin follows the gaps between chunks: it spins its full budget while chunks
// come within it, halves the budget after each gap longer than that down to no spin at all, and
// spins in full again as soon as one gap is short.
TEST(RecorderSpinTest, TheBudgetFollowsTheGapsBetweenChunks) {
    constexpr uint64_t kFull = 20'000;
    struct Row {
        const char* name;
        std::vector<uint64_t> gaps;
        uint64_t budget;
    };
    const Row rows[] = {
        {"no gap yet", {}, kFull},
        {"gaps the spin covers", {0, 5'000, kFull}, kFull},
        {"one gap just longer", {kFull + 1}, kFull / 2},
        {"three long gaps", {100'000, 100'000, 100'000}, kFull / 8},
        {"long gaps until less than a microsecond is left", std::vector<uint64_t>(5, 100'000), 0},
        {"still none after more long gaps", std::vector<uint64_t>(9, 100'000), 0},
        {"a short gap after the spin stopped", {100'000, 100'000, 100'000, 100'000, 100'000, 3'000},
         kFull},
        {"a short gap between long ones", {100'000, 100'000, 1'000, 100'000}, kFull / 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Vulkan::RecorderSpin spin{kFull};
        for (const uint64_t gap : row.gaps) {
            spin.NoteGap(gap);
        }
        EXPECT_EQ(spin.BudgetNs(), row.budget);
    }
}

} // namespace
