// Draw preparation without a device: the worker-count rule, the draw-packet count of a copied
// DCB, the arena, and the scanner and workers over a record filler that notes the state hash and
// a register of the worker's file.
#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/draw_preparation/probe_preparer.h"
#include "tests/support/pm4_writer.h"
#include "video_core/renderer_vulkan/device/runtime_settings_bridge.h"
#include "video_core/renderer_vulkan/rasterizer/vk_draw_preparation.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_prepared_draw.h"
#include "tests/support/hang_bound.h"

namespace DrawPreparationTest {
namespace {

using Vulkan::DrawPreparation;
using Vulkan::PreparedDraw;

size_t ThreadCount() {
    size_t count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(dir)) {
            count += entry->d_name[0] != '.';
        }
        closedir(dir);
    }
    return count;
}

// The process's threads: name and scheduling policy.
struct ThreadEntry {
    std::string name;
    int policy;
    int nice;
};
std::vector<ThreadEntry> Threads() {
    std::vector<ThreadEntry> threads;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.') {
                continue;
            }
            std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            const int tid = std::atoi(entry->d_name);
            threads.push_back({name, sched_getscheduler(tid),
                               getpriority(PRIO_PROCESS, static_cast<id_t>(tid))});
        }
        closedir(dir);
    }
    return threads;
}

TEST(DrawPrepWorkers, CountFollowsTheVariableOrHalfTheProcessors) {
    struct Row {
        const char* value;
        uint32_t affinity;
        uint32_t hardware;
        uint32_t workers;
    };
    const Row rows[] = {
        {nullptr, 1, 64, 1},  {nullptr, 2, 64, 1},  {nullptr, 3, 64, 1},   {nullptr, 4, 64, 2},
        {nullptr, 15, 64, 7}, {nullptr, 16, 64, 8}, {nullptr, 64, 64, 8},
        // No affinity mask: the hardware count, 0 counting as 1.
        {nullptr, 0, 12, 6},  {nullptr, 0, 0, 1},
        {"2", 16, 16, 2},     {"16", 4, 4, 16},     {"17", 4, 4, 16},      {"1000", 4, 4, 16},
        {"0", 16, 16, 0},     {"-3", 16, 16, 0},    {"abc", 16, 16, 0},    {"", 16, 16, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << (row.value ? row.value : "unset") << " "
                                        << row.affinity << "/" << row.hardware);
        EXPECT_EQ(Vulkan::DrawPrepWorkerCount(row.value, {row.affinity, row.hardware}),
                  row.workers);
    }
}

TEST(DrawPrepWorkers, VerboseLineNamesWorkersAndProcessors) {
    setenv("DUSKREND_PREP_WORKERS", "3", 1);
    setenv("DUSKREND_VERBOSE", "1", 1);
    testing::internal::CaptureStdout();
    const uint32_t workers = Vulkan::ReadDrawPrepWorkers({0, 12});
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(workers, 3u);
    EXPECT_EQ(out, "GPU: draw preparation workers: 3 (+1 scanner, 12 hardware threads)\n");
    // Only a leading '1' is verbose.
    setenv("DUSKREND_VERBOSE", "true", 1);
    testing::internal::CaptureStdout();
    Vulkan::ReadDrawPrepWorkers({0, 12});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    unsetenv("DUSKREND_VERBOSE");
    unsetenv("DUSKREND_PREP_WORKERS");
}

TEST(DrawPrepWorkers, ThreadsStartOnlyWithWorkers) {
    struct Row {
        uint32_t workers;
        size_t threads;
    };
    for (const Row& row : {Row{0, 0}, Row{2, 3}}) {
        SCOPED_TRACE(row.workers);
        const size_t before = ThreadCount();
        DrawPreparation preparation{ProbeOptions(row.workers)};
        EXPECT_EQ(ThreadCount() - before, row.threads);
        const std::vector<uint32_t> dcb = Pm4Writer{}.Packet(Op::IT_DRAW_INDEX_AUTO, {3, 2}).words;
        EXPECT_EQ(preparation.BuildSubmission(dcb) != nullptr, row.workers != 0);
        if (row.workers == 0) {
            // Every operation does nothing.
            preparation.Enqueue(0, nullptr);
            preparation.BeginSubmission(0, Regs{}, 0);
            EXPECT_EQ(preparation.NextPrepared(), nullptr);
            preparation.EndSubmission();
            continue;
        }
        // The host keeps 15 bytes of a thread's name. Both kinds run below the process's
        // priority, in the ordinary class: SCHED_IDLE would starve them on a busy machine.
        const int base = std::min(getpriority(PRIO_PROCESS, static_cast<id_t>(getpid())) + 10, 19);
        const auto lowered = [&](const ThreadEntry& t) {
            return t.policy == SCHED_OTHER && t.nice == base;
        };
        const auto named = [&] {
            size_t scanners = 0;
            size_t workers = 0;
            for (const ThreadEntry& t : Threads()) {
                scanners += t.name == "duskrend:DrawSc" && lowered(t);
                workers += t.name == "duskrend:DrawPr" && lowered(t);
            }
            return scanners == 1 && workers == 2;
        };
        const auto deadline = std::chrono::steady_clock::now() + TestSupport::kHangBound;
        while (!named() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        EXPECT_TRUE(named());
    }
}

TEST(DrawPreparationSubmissions, CountsDrawPacketsUpToTheFirstUnwalkablePacket) {
    const auto draws = [](Pm4Writer w) {
        return w.Packet(Op::IT_DRAW_INDEX_2, {0, 0, 0, 3, 0})
            .Packet(Op::IT_DRAW_INDEX_AUTO, {3, 2})
            .Packet(Op::IT_DRAW_INDEX_OFFSET_2, {0, 0, 3, 0});
    };
    struct Row {
        const char* name;
        std::vector<uint32_t> words;
        uint32_t records;
    };
    const Row rows[] = {
        {"empty", {}, 0},
        {"state only", Pm4Writer{}.Set(Op::IT_SET_CONTEXT_REG, kProbe, {1}).words, 0},
        {"the three draw kinds", draws(Pm4Writer{}.Set(Op::IT_SET_CONTEXT_REG, kProbe, {1})).words,
         3},
        {"fillers are skipped", draws(Pm4Writer{}.Filler().Filler()).Filler().words, 3},
        {"a truncated packet ends the walk",
         Pm4Writer{}.Packet(Op::IT_DRAW_INDEX_AUTO, {3, 2}).Raw(0xC0042700).Raw(0).words, 1},
        {"a type-0 header ends the walk", draws(Pm4Writer{}.Raw(0)).words, 0},
        {"a type-1 header ends the walk",
         draws(Pm4Writer{}.Packet(Op::IT_DRAW_INDEX_AUTO, {3, 2}).Raw(0x40000000)).words, 1},
    };
    DrawPreparation preparation{ProbeOptions(1)};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto submission = preparation.BuildSubmission(row.words);
        ASSERT_NE(submission, nullptr);
        EXPECT_EQ(submission->record_count, row.records);
        EXPECT_EQ(Vulkan::CountDrawPackets(row.words), row.records);
        EXPECT_EQ(submission->command_words, row.words);
        EXPECT_EQ(submission->records != nullptr, row.records != 0);
        for (uint32_t i = 0; i < row.records; ++i) {
            EXPECT_EQ(submission->records[i].Status(), Vulkan::kPreparedNone);
        }
        EXPECT_TRUE(submission->arena_blocks.empty());
    }
}

TEST(PrepArena, BlocksOf64KiBLargerRequestsExactAndEightByteAlignment) {
    struct Step {
        size_t dwords;
        size_t blocks;       // after the allocation
        uint32_t block_size; // of the last block
        uint32_t offset;     // of the allocation within it
    };
    const Step steps[] = {
        {1, 1, 16384, 0},     // the first allocation opens a block
        {2, 1, 16384, 2},     // rounded up to an even dword
        {3, 1, 16384, 4},
        {16376, 1, 16384, 8}, // exactly the rest
        {1, 2, 16384, 0},     // nothing left: a new block
        {20000, 3, 20000, 0}, // larger than a block: exact
        {1, 4, 16384, 0},     // the exact block is full
    };
    Vulkan::PrepArena arena;
    EXPECT_EQ(arena.Position(), Vulkan::PrepArena::kBlockDwords);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.dwords);
        const uint32_t* at = arena.Allocate(step.dwords);
        ASSERT_EQ(arena.Blocks().size(), step.blocks);
        const Vulkan::PrepArena::Block& last = arena.Blocks().back();
        EXPECT_EQ(last.dwords, step.block_size);
        EXPECT_EQ(at - last.words.get(), step.offset);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(at) % 8, 0u);
    }
    // A copy takes whole dwords and keeps its bytes; the block's words start zeroed.
    const uint8_t bytes[5] = {1, 2, 3, 4, 5};
    const uint8_t* copy = arena.Copy(std::span<const uint8_t>(bytes));
    EXPECT_EQ(std::memcmp(copy, bytes, 5), 0);
    EXPECT_EQ(copy[5], 0);
    EXPECT_EQ(arena.Position(), 4u);
    const std::vector<Vulkan::PrepArena::Block> taken = arena.TakeBlocks();
    EXPECT_EQ(taken.size(), 4u);
    EXPECT_TRUE(arena.Blocks().empty());
    EXPECT_EQ(arena.Position(), Vulkan::PrepArena::kBlockDwords);
    // The moved blocks keep the copy where it was.
    EXPECT_EQ(taken.back().words.get() + 2, reinterpret_cast<const uint32_t*>(copy));
}

// Blocks come back to the pool only when the submission holding them is gone: a block a live
// submission's records point into is never handed to another arena.
TEST(PrepArena, PooledBlocksComeOnlyFromSubmissionsThatAreGone) {
    auto pool = std::make_shared<Vulkan::PrepBlockPool>();
    Vulkan::PrepArena worker{pool.get()};
    const uint32_t* first = worker.Allocate(4);
    worker.Allocate(20000); // an exact block: freed, never pooled
    auto held = std::make_shared<DrawPreparation::Submission>();
    held->block_pool = pool;
    held->arena_blocks = worker.TakeBlocks();
    EXPECT_EQ(pool->Kept(), 0u);

    // While the submission lives, another arena gets fresh zeroed blocks.
    Vulkan::PrepArena other{pool.get()};
    const uint32_t* fresh = other.Allocate(4);
    EXPECT_NE(fresh, first);
    EXPECT_EQ(fresh[0], 0u);

    held->arena_blocks.front().words[0] = 7; // a record's data
    held.reset();
    EXPECT_EQ(pool->Kept(), 1u);
    other.Allocate(Vulkan::PrepArena::kBlockDwords); // the rest does not fit: a new block
    EXPECT_EQ(other.Blocks().back().words.get(), first);
    EXPECT_EQ(other.Blocks().back().words[0], 0u); // handed out zeroed, as a fresh one
    EXPECT_EQ(pool->Kept(), 0u);

    // The pool keeps at most its bound; the rest are freed.
    std::vector<Vulkan::PrepArena::Block> many;
    for (size_t i = 0; i < Vulkan::PrepBlockPool::kMaxKept + 3; ++i) {
        many.push_back({std::make_unique<uint32_t[]>(Vulkan::PrepArena::kBlockDwords),
                        Vulkan::PrepArena::kBlockDwords});
    }
    pool->Give(many);
    EXPECT_TRUE(many.empty());
    EXPECT_EQ(pool->Kept(), Vulkan::PrepBlockPool::kMaxKept);
}

// One draw after setting the probe register to `value`.
std::vector<uint32_t> ProbeDraw(uint32_t value) {
    return Pm4Writer{}
        .Set(Op::IT_SET_CONTEXT_REG, kProbe, {value})
        .Packet(Op::IT_DRAW_INDEX_AUTO, {3, 2})
        .words;
}

// The running hash of `dcb` applied to `regs` from `hash`.
uint64_t WalkHash(Regs regs, uint64_t hash, const std::vector<uint32_t>& dcb) {
    AmdGpu::ApplyStatePackets(regs, {dcb.data(), dcb.size()}, hash, nullptr);
    return hash;
}

void EnqueueProbeDraws(DrawPreparation& preparation, uint64_t count) {
    for (uint64_t s = 0; s < count; ++s) {
        preparation.Enqueue(s, preparation.BuildSubmission(ProbeDraw(static_cast<uint32_t>(s))));
    }
}

Deadline Soon() {
    return std::chrono::steady_clock::now() + TestSupport::kHangBound;
}

// A worker's arena draws on the preparation's pool: once a prepared submission is gone, the
// next one's records use its blocks.
TEST(PrepArena, WorkersReuseTheBlocksOfFinishedSubmissions) {
    DrawPreparation preparation{ProbeOptions(1)};
    Regs live{};
    auto first = preparation.BuildSubmission(ProbeDraw(1));
    preparation.Enqueue(0, first);
    preparation.BeginSubmission(0, live, 0);
    ASSERT_TRUE(preparation.WaitPrepared(0, Soon()));
    ASSERT_FALSE(first->arena_blocks.empty());
    const uint32_t* block = first->arena_blocks.front().words.get();
    // The worker, the scanner and the queue let go of it before the next one is claimed.
    preparation.EndSubmission();
    first.reset();

    auto second = preparation.BuildSubmission(ProbeDraw(2));
    preparation.Enqueue(1, second);
    preparation.BeginSubmission(1, live, 0);
    ASSERT_TRUE(preparation.WaitPrepared(1, Soon()));
    ASSERT_FALSE(second->arena_blocks.empty());
    EXPECT_EQ(second->arena_blocks.front().words.get(), block);
    EXPECT_EQ(preparation.BlockPool().Kept(), 0u);
    preparation.EndSubmission();
}

// The workers take each draw's hash from the scanner's walk: every record must carry the
// command processor's running hash after its own draw packet, whatever lies between the draws.
TEST(DrawPreparationQueue, EachRecordCarriesTheRunningHashAfterItsOwnDraw) {
    constexpr uint32_t kPsUserData0 = 0x2C0C; // SPI_SHADER_USER_DATA_PS_0
    struct Row {
        const char* between; // what precedes the draw
        std::vector<uint32_t> words;
    };
    const Row rows[] = {
        {"a context register", Pm4Writer{}.Set(Op::IT_SET_CONTEXT_REG, kProbe, {11}).words},
        {"nothing", {}},
        {"a shader register",
         Pm4Writer{}.Set(Op::IT_SET_SH_REG, kPsUserData0, {5, 6}).words},
        {"a packet that changes no register", Pm4Writer{}.Packet(Op::IT_NOP, {0}).Filler().words},
        {"a clear and the probe again",
         Pm4Writer{}.Packet(Op::IT_CLEAR_STATE, {0}).Set(Op::IT_SET_CONTEXT_REG, kProbe, {12}).words},
    };
    const std::vector<uint32_t> draw_kinds[] = {
        Pm4Writer{}.Packet(Op::IT_DRAW_INDEX_AUTO, {3, 2}).words,
        Pm4Writer{}.Packet(Op::IT_DRAW_INDEX_2, {0, 0, 0, 3, 0}).words,
        Pm4Writer{}.Packet(Op::IT_DRAW_INDEX_OFFSET_2, {0, 0, 3, 0}).words,
    };
    std::vector<uint32_t> dcb;
    for (size_t i = 0; i < std::size(rows); ++i) {
        dcb.insert(dcb.end(), rows[i].words.begin(), rows[i].words.end());
        const std::vector<uint32_t>& draw = draw_kinds[i % std::size(draw_kinds)];
        dcb.insert(dcb.end(), draw.begin(), draw.end());
    }
    DrawPreparation preparation{ProbeOptions(1)};
    auto submission = preparation.BuildSubmission(dcb);
    ASSERT_EQ(submission->record_count, std::size(rows));
    preparation.Enqueue(0, submission);
    auto live = std::make_unique<Regs>();
    live->Reset();
    constexpr uint64_t kStart = 0x5EED;
    preparation.BeginSubmission(0, *live, kStart);
    ASSERT_TRUE(preparation.WaitPrepared(0, Soon()));
    uint64_t hash = kStart;
    size_t at = 0;
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].between);
        const std::vector<uint32_t>& draw = draw_kinds[i % std::size(draw_kinds)];
        const size_t end = at + rows[i].words.size() + draw.size();
        AmdGpu::ApplyStatePackets(*live, {dcb.data() + at, end - at}, hash, nullptr);
        at = end;
        const PreparedDraw* record = preparation.NextPrepared();
        ASSERT_NE(record, nullptr);
        ASSERT_EQ(record->Status(), Vulkan::kPreparedReady);
        EXPECT_TRUE(record->Usable(hash));
        EXPECT_EQ(ProbeOf(*record), (*live)[kProbe]);
    }
    preparation.EndSubmission();
}

// One submission at a time, as a frame's: the worker whose registers the last one left at the
// next one's start takes it, so no register file is brought forward after the first claim.
TEST(DrawPreparationQueue, TheWorkerAtASubmissionsStartStateTakesIt) {
    constexpr uint64_t kSubmissions = 12;
    DrawPreparation preparation{ProbeOptions(3)};
    Regs live{};
    live.Reset();
    uint64_t hash = 7;
    for (uint64_t s = 0; s < kSubmissions; ++s) {
        const std::vector<uint32_t> words = ProbeDraw(static_cast<uint32_t>(s));
        preparation.Enqueue(s, preparation.BuildSubmission(words));
        preparation.BeginSubmission(s, live, hash);
        ASSERT_TRUE(preparation.WaitPrepared(s, Soon()));
        AmdGpu::ApplyStatePackets(live, {words.data(), words.size()}, hash, nullptr);
        const PreparedDraw* record = preparation.NextPrepared();
        ASSERT_NE(record, nullptr);
        EXPECT_TRUE(record->Usable(hash));
        EXPECT_EQ(ProbeOf(*record), s);
        preparation.EndSubmission();
    }
    // The first claim copies the base; none after it catches up.
    EXPECT_EQ(preparation.GetStatistics().catch_ups, 1u);
}

// A worker that reaches a submission after the command processor has taken some of its records
// leaves those unfilled (nobody reads them) and fills the rest from the right registers.
TEST(DrawPreparationQueue, AWorkerLeavesTheRecordsTheCommandProcessorPassedUnfilled) {
    constexpr uint32_t kDraws = 6;
    constexpr uint32_t kTaken = 4;
    std::mutex gate_mutex;
    std::condition_variable gate_wake;
    bool open = false;
    DrawPreparation preparation{ProbeOptions(1, [&](uint64_t) {
        std::unique_lock lock{gate_mutex};
        gate_wake.wait(lock, [&] { return open; });
    })};
    std::vector<uint32_t> dcb;
    for (uint32_t d = 0; d < kDraws; ++d) {
        const std::vector<uint32_t> draw = ProbeDraw(100 + d);
        dcb.insert(dcb.end(), draw.begin(), draw.end());
    }
    auto submission = preparation.BuildSubmission(dcb);
    preparation.Enqueue(0, submission);
    Regs live{};
    live.Reset();
    preparation.BeginSubmission(0, live, 0);
    // The command processor runs ahead while the scanner is held.
    for (uint32_t d = 0; d < kTaken; ++d) {
        const PreparedDraw* record = preparation.NextPrepared();
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->Status(), Vulkan::kPreparedNone);
    }
    EXPECT_EQ(preparation.GetStatistics().looked_up, kTaken);
    EXPECT_EQ(preparation.GetStatistics().ready, 0u);
    {
        std::scoped_lock lock{gate_mutex};
        open = true;
    }
    gate_wake.notify_all();
    ASSERT_TRUE(preparation.WaitPrepared(0, Soon()));
    for (uint32_t d = 0; d < kDraws; ++d) {
        SCOPED_TRACE(d);
        const PreparedDraw& record = submission->records[d];
        if (d < kTaken) {
            EXPECT_EQ(record.Status(), Vulkan::kPreparedNone);
        } else {
            ASSERT_EQ(record.Status(), Vulkan::kPreparedReady);
            EXPECT_EQ(ProbeOf(record), 100 + d);
        }
    }
    EXPECT_EQ(preparation.GetStatistics().passed, kTaken);
    // The rest were ready when the command processor reached them.
    while (preparation.NextPrepared() != nullptr) {
    }
    EXPECT_EQ(preparation.GetStatistics().looked_up, kDraws);
    EXPECT_EQ(preparation.GetStatistics().ready, kDraws - kTaken);
    preparation.EndSubmission();
}

// A delta brought into a worker's file marks the blocks it writes, and all of them when it
// starts from a cleared file.
TEST(RegisterDelta, ApplyingMarksTheBlocksItWrites) {
    struct Row {
        const char* name;
        std::vector<uint32_t> changed; // registers written before the capture
        bool cleared;
    };
    const Row rows[] = {
        {"one context register", {0xA1E0}, false},
        {"registers of three blocks", {0x2C0C, 0xA000, 0xA31F}, false},
        {"a cleared file", {0xA200}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Regs source{};
        source.Reset();
        AmdGpu::Liverpool::RegBlockChanges captured;
        captured.all = row.cleared;
        for (const uint32_t reg : row.changed) {
            source[reg] = 0x1234;
            captured.blocks[reg / 32] = true;
        }
        Vulkan::RegisterDelta delta;
        delta.Capture(captured, source);
        Regs target{};
        target.Reset();
        AmdGpu::Liverpool::RegBlockChanges written;
        delta.ApplyTo(target, &written);
        EXPECT_EQ(written.all, row.cleared);
        EXPECT_EQ(written.blocks, captured.blocks);
        for (const uint32_t reg : row.changed) {
            EXPECT_EQ(target[reg], 0x1234u);
        }
    }
}

// Notes, at every fill, each register of the worker's file that differs from what it read at
// the fill before and lies in no block the worker marked as written: the preparer's key memo
// compares only marked blocks, so any such register would be a change it never sees.
class WrittenProbe final : public Vulkan::DrawPreparer {
public:
    explicit WrittenProbe(const Regs& regs_) : regs(regs_) {}
    void TrackWrites(const AmdGpu::Liverpool::RegBlockChanges* written_) override {
        written = written_;
    }
    void Fill(uint64_t state_hash, PreparedDraw& record, Vulkan::PrepArena&) override {
        if (written == nullptr) {
            untracked.fetch_add(1);
        } else if (seen && !written->all) {
            for (uint32_t reg = 0; reg < AmdGpu::Liverpool::NumRegs; ++reg) {
                if (regs.reg_array[reg] != seen->reg_array[reg] && !written->blocks[reg / 32]) {
                    unmarked.fetch_add(1);
                }
            }
        }
        seen = std::make_unique<Regs>(regs);
        record.state_hash = state_hash;
        record.Publish(Vulkan::kPreparedReady);
        {
            std::scoped_lock lock{fill_mutex};
            fills.fetch_add(1);
        }
        fill_wake.notify_all();
    }
    static bool WaitFills(uint64_t count) {
        std::unique_lock lock{fill_mutex};
        return fill_wake.wait_for(lock, TestSupport::kHangBound,
                                  [&] { return fills.load() >= count; });
    }

    static inline std::atomic<uint64_t> untracked{0};
    static inline std::atomic<uint64_t> unmarked{0};
    static inline std::atomic<uint64_t> fills{0};
    static inline std::mutex fill_mutex;
    static inline std::condition_variable fill_wake;

private:
    const Regs& regs;
    const AmdGpu::Liverpool::RegBlockChanges* written = nullptr;
    std::unique_ptr<Regs> seen;
};

TEST(DrawPreparationQueue, EveryWriteToAWorkersRegistersIsMarkedForItsPreparer) {
    constexpr uint32_t kBlend0 = 0xA1E0;      // CB_BLEND0_CONTROL: another block than the probe's
    constexpr uint32_t kPsUserData0 = 0x2C0C; // SPI_SHADER_USER_DATA_PS_0
    const auto options = [](std::function<void(uint64_t)> hook) {
        Vulkan::DrawPreparation::Options o;
        o.workers = 1;
        o.preparers = [](uint32_t, const Regs& regs) {
            return std::make_unique<WrittenProbe>(regs);
        };
        o.before_scan = std::move(hook);
        return o;
    };
    struct Row {
        const char* name;
        std::function<void()> run;
        uint64_t fills;
    };
    const Row rows[] = {
        {"packets between the draws of one submission",
         [&] {
             DrawPreparation preparation{options({})};
             const std::vector<uint32_t> dcb =
                 Pm4Writer{}
                     .Set(Op::IT_SET_CONTEXT_REG, kProbe, {1})
                     .Packet(Op::IT_DRAW_INDEX_AUTO, {3, 2})
                     .Set(Op::IT_SET_CONTEXT_REG, kBlend0, {0x40000001})
                     .Set(Op::IT_SET_SH_REG, kPsUserData0, {5, 6})
                     .Packet(Op::IT_DRAW_INDEX_AUTO, {3, 2})
                     .Packet(Op::IT_CLEAR_STATE, {0})
                     .Set(Op::IT_SET_CONTEXT_REG, kProbe, {3})
                     .Packet(Op::IT_DRAW_INDEX_AUTO, {3, 2})
                     .Set(Op::IT_SET_CONTEXT_REG, kBlend0, {0x40000002})
                     .Packet(Op::IT_DRAW_INDEX_AUTO, {3, 2})
                     .words;
             preparation.Enqueue(0, preparation.BuildSubmission(dcb));
             Regs live{};
             live.Reset();
             preparation.BeginSubmission(0, live, 0);
             ASSERT_TRUE(preparation.WaitPrepared(0, Soon()));
             preparation.EndSubmission();
         },
         4},
        // The scanner is held before submission 1 until the command processor is past it: the
        // worker goes from 0 to 2 and takes 1's registers from the base they were folded into.
        {"a submission the worker never walked, brought in with the base",
         [&] {
             std::mutex mutex;
             std::condition_variable changed;
             bool release = false;
             DrawPreparation preparation{options([&](uint64_t sequence) {
                 if (sequence != 1) {
                     return;
                 }
                 std::unique_lock lock{mutex};
                 changed.wait_for(lock, TestSupport::kHangBound, [&] { return release; });
             })};
             preparation.Enqueue(0, preparation.BuildSubmission(ProbeDraw(10)));
             preparation.Enqueue(
                 1, preparation.BuildSubmission(Pm4Writer{}
                                                    .Set(Op::IT_SET_CONTEXT_REG, kBlend0, {7})
                                                    .Set(Op::IT_SET_SH_REG, kPsUserData0, {8})
                                                    .Packet(Op::IT_DRAW_INDEX_AUTO, {3, 2})
                                                    .words));
             preparation.Enqueue(2, preparation.BuildSubmission(ProbeDraw(12)));
             Regs live{};
             live.Reset();
             preparation.BeginSubmission(0, live, 0);
             ASSERT_TRUE(WrittenProbe::WaitFills(1));
             preparation.EndSubmission();
             preparation.BeginSubmission(1, live, 0);
             preparation.EndSubmission();
             preparation.BeginSubmission(2, live, 0);
             {
                 std::scoped_lock lock{mutex};
                 release = true;
             }
             changed.notify_all();
             ASSERT_TRUE(preparation.WaitPrepared(2, Soon()));
             preparation.EndSubmission();
             // The base copied at the first claim and again at the claim of 2.
             EXPECT_EQ(preparation.GetStatistics().catch_ups, 2u);
         },
         2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        WrittenProbe::untracked = 0;
        WrittenProbe::unmarked = 0;
        WrittenProbe::fills = 0;
        row.run();
        EXPECT_EQ(WrittenProbe::fills.load(), row.fills);
        EXPECT_EQ(WrittenProbe::untracked.load(), 0u);
        EXPECT_EQ(WrittenProbe::unmarked.load(), 0u);
    }
}

// With one large DCB a frame the command processor starts on it at once: a worker must begin
// on its first draws while the scanner is still walking it, and fill each record only once the
// scanner has published that draw's hash.
TEST(DrawPreparationQueue, AWorkerFillsTheFirstDrawsWhileTheScannerIsHeldBeforeTheEnd) {
    constexpr uint32_t kDraws = 6;
    constexpr uint32_t kHeldAt = 2; // hashes published when the scanner is held
    std::mutex mutex;
    std::condition_variable filled_wake;
    uint32_t filled = 0;
    // A filler that counts the records it has written.
    class CountingPreparer final : public Vulkan::DrawPreparer {
    public:
        CountingPreparer(const Regs& regs, std::function<void()> done_)
            : inner(regs), done(std::move(done_)) {}
        void Fill(uint64_t state_hash, PreparedDraw& record, Vulkan::PrepArena& arena) override {
            inner.Fill(state_hash, record, arena);
            done();
        }

    private:
        ProbePreparer inner;
        std::function<void()> done;
    };
    std::shared_ptr<DrawPreparation::Submission> submission;
    bool filled_while_held = false;
    uint32_t held_status = ~0u;
    DrawPreparation::Options options;
    options.workers = 1;
    options.preparers = [&](uint32_t, const Regs& regs) {
        return std::make_unique<CountingPreparer>(regs, [&] {
            std::scoped_lock lock{mutex};
            ++filled;
            filled_wake.notify_all();
        });
    };
    options.after_draw_hash = [&](uint64_t, uint32_t hashed) {
        if (hashed != kHeldAt) {
            return;
        }
        std::unique_lock lock{mutex};
        filled_while_held = filled_wake.wait_for(lock, TestSupport::kHangBound,
                                                 [&] { return filled == kHeldAt; });
        // The next draw's hash is not out yet: its record must still be empty.
        held_status = submission->records[kHeldAt].Status();
    };
    DrawPreparation preparation{std::move(options)};
    std::vector<uint32_t> dcb;
    for (uint32_t d = 0; d < kDraws; ++d) {
        const std::vector<uint32_t> draw = ProbeDraw(300 + d);
        dcb.insert(dcb.end(), draw.begin(), draw.end());
    }
    submission = preparation.BuildSubmission(dcb);
    preparation.Enqueue(0, submission);
    Regs live{};
    live.Reset();
    constexpr uint64_t kStart = 0xF00D;
    preparation.BeginSubmission(0, live, kStart);
    ASSERT_TRUE(preparation.WaitPrepared(0, Soon()));
    EXPECT_TRUE(filled_while_held);
    EXPECT_EQ(held_status, Vulkan::kPreparedNone);
    uint64_t hash = kStart;
    for (uint32_t d = 0; d < kDraws; ++d) {
        SCOPED_TRACE(d);
        hash = WalkHash(live, hash, ProbeDraw(300 + d));
        live[kProbe] = 300 + d;
        const PreparedDraw* record = preparation.NextPrepared();
        ASSERT_NE(record, nullptr);
        ASSERT_EQ(record->Status(), Vulkan::kPreparedReady);
        EXPECT_TRUE(record->Usable(hash));
        EXPECT_EQ(ProbeOf(*record), 300 + d);
    }
    preparation.EndSubmission();
}

TEST(DrawPreparationQueue, FirstBeginSeedsFromTheLiveStateWithOlderSubmissionsQueued) {
    DrawPreparation preparation{ProbeOptions(2)};
    EnqueueProbeDraws(preparation, 5);
    Regs live{};
    live.Reset();
    live[kWitness] = 555;
    constexpr uint64_t kLiveHash = 0xABCDEF;
    preparation.BeginSubmission(3, live, kLiveHash);
    ASSERT_TRUE(preparation.WaitPrepared(3, Soon()));
    const PreparedDraw* record = preparation.NextPrepared();
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(record->Status(), Vulkan::kPreparedReady);
    EXPECT_EQ(record->state_hash, WalkHash(live, kLiveHash, ProbeDraw(3)));
    EXPECT_EQ(ProbeOf(*record), 3u);
    EXPECT_EQ(WitnessOf(*record), 555u);
    preparation.EndSubmission();
    // The older ones were never prepared, and stay until they are done; nothing is folded in.
    EXPECT_EQ(preparation.QueueLength(), 5u);
    const DrawPreparation::BaseState base = preparation.CopyBase();
    EXPECT_EQ(base.sequence, 3u);
    EXPECT_EQ(base.hash, kLiveHash);
    for (uint64_t s = 0; s < 3; ++s) {
        preparation.BeginSubmission(s, live, kLiveHash);
        ASSERT_NE(preparation.CurrentSubmission(), nullptr);
        EXPECT_EQ(preparation.CurrentSubmission()->records[0].Status(), Vulkan::kPreparedNone);
        preparation.EndSubmission();
    }
    // Done, below the scanner's start: removed without being folded in.
    EXPECT_EQ(preparation.QueueLength(), 1u);
    EXPECT_EQ(preparation.CopyBase().sequence, 4u);
}

TEST(DrawPreparationQueue, ACommandProcessor65AheadOfAnUnscannedFrontRebases) {
    std::mutex mutex;
    std::condition_variable changed;
    bool scanning_zero = false;
    bool release = false;
    DrawPreparation preparation{ProbeOptions(2, [&](uint64_t sequence) {
        if (sequence != 0) {
            return;
        }
        std::unique_lock lock{mutex};
        scanning_zero = true;
        changed.notify_all();
        changed.wait_for(lock, TestSupport::kHangBound, [&] { return release; });
    })};
    EnqueueProbeDraws(preparation, 132);
    Regs live{};
    live.Reset();
    preparation.BeginSubmission(0, live, 1);
    {
        std::unique_lock lock{mutex};
        ASSERT_TRUE(changed.wait_for(lock, TestSupport::kHangBound, [&] { return scanning_zero; }));
    }
    preparation.EndSubmission();
    for (uint64_t s = 1; s <= 64; ++s) {
        preparation.BeginSubmission(s, live, 1);
        preparation.EndSubmission();
    }
    EXPECT_EQ(preparation.GetStatistics().rebases, 0u);
    struct Row {
        uint64_t sequence;
        uint64_t rebases;
        size_t queued; // from the new base to 131
    };
    for (const Row& row : {Row{65, 1, 67}, Row{129, 1, 67}, Row{130, 2, 2}}) {
        SCOPED_TRACE(row.sequence);
        live[kWitness] = static_cast<uint32_t>(row.sequence);
        preparation.BeginSubmission(row.sequence, live, row.sequence);
        EXPECT_EQ(preparation.GetStatistics().rebases, row.rebases);
        EXPECT_EQ(preparation.QueueLength(), row.queued);
        preparation.EndSubmission();
    }
    EXPECT_EQ(preparation.CopyBase().sequence, 130u);
    {
        std::scoped_lock lock{mutex};
        release = true;
    }
    changed.notify_all();
    // The scanner restarts from the rebased state.
    ASSERT_TRUE(preparation.WaitPrepared(130, Soon()));
    preparation.BeginSubmission(131, live, 131);
    const PreparedDraw* record = preparation.NextPrepared();
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(record->Status(), Vulkan::kPreparedReady);
    EXPECT_EQ(ProbeOf(*record), 131u);
    EXPECT_EQ(WitnessOf(*record), 130u);
    // The hash folds packets only: the walks of 130 and 131 from the rebased hash.
    EXPECT_EQ(record->state_hash, WalkHash(live, WalkHash(live, 130, ProbeDraw(130)), ProbeDraw(131)));
    preparation.EndSubmission();
}

TEST(DrawPreparationQueue, Bit13HidesRecordsWhileTheIndexAdvances) {
    DrawPreparation preparation{ProbeOptions(1)};
    std::vector<uint32_t> dcb = ProbeDraw(1);
    for (uint32_t value : {2u, 3u}) {
        const std::vector<uint32_t> more = ProbeDraw(value);
        dcb.insert(dcb.end(), more.begin(), more.end());
    }
    preparation.Enqueue(0, preparation.BuildSubmission(dcb));
    Regs live{};
    live.Reset();
    preparation.BeginSubmission(0, live, 0);
    ASSERT_TRUE(preparation.WaitPrepared(0, Soon()));
    const PreparedDraw* records = preparation.CurrentSubmission()->records.get();
    set_gpu_disabled_optimizations_mask(Vulkan::kNoNextPrepared);
    EXPECT_EQ(preparation.NextPrepared(), nullptr);
    set_gpu_disabled_optimizations_mask(0);
    EXPECT_EQ(preparation.NextPrepared(), records + 1);
    EXPECT_EQ(ProbeOf(records[1]), 2u);
    EXPECT_EQ(preparation.NextPrepared(), records + 2);
    EXPECT_EQ(preparation.NextPrepared(), nullptr);
    preparation.EndSubmission();
    EXPECT_EQ(preparation.QueueLength(), 0u);
}

TEST(DrawPreparationStatistics, LinePrintsEvery1024UsesAtMostOnceIn5Seconds) {
    int64_t now = 1'000'000'000;
    DrawPreparation::Options options = ProbeOptions(2);
    options.frame_stats = true;
    options.clock = [&now] { return now; };
    DrawPreparation preparation{std::move(options)};
    // Three records, all prepared before the command processor reaches them.
    std::vector<uint32_t> dcb;
    for (uint32_t d = 0; d < 3; ++d) {
        const std::vector<uint32_t> draw = ProbeDraw(d);
        dcb.insert(dcb.end(), draw.begin(), draw.end());
    }
    preparation.Enqueue(0, preparation.BuildSubmission(dcb));
    preparation.BeginSubmission(0, Regs{}, 0);
    ASSERT_TRUE(preparation.WaitPrepared(0, Soon()));
    while (preparation.NextPrepared() != nullptr) {
    }
    preparation.EndSubmission();
    const auto uses = [&](uint32_t used, uint32_t not_used) {
        testing::internal::CaptureStdout();
        for (uint32_t i = 0; i < used; ++i) {
            preparation.CountUse(true);
        }
        for (uint32_t i = 0; i < not_used; ++i) {
            preparation.CountUse(false);
        }
        return testing::internal::GetCapturedStdout();
    };
    // The first multiple of 1024 only notes the time.
    EXPECT_EQ(uses(1000, 24), "");
    now += 4'999'999'999;
    EXPECT_EQ(uses(1024, 0), "");
    now += 1;
    EXPECT_EQ(uses(1000, 24),
              "Draw preparation: 3024 prepared pipelines used, 48 not (2 workers, 0 scanner "
              "rebases)\n"
              "Draw preparation: 3 of 3 records ready when reached\n"
              "Draw preparation: paused for 0 submissions, 0 draws (on now)\n");
    const DrawPreparation::Statistics after = preparation.GetStatistics();
    EXPECT_EQ(after.used, 0u);
    EXPECT_EQ(after.not_used, 0u);
    EXPECT_EQ(after.looked_up, 0u);
    EXPECT_EQ(after.ready, 0u);
    // Without the switch nothing prints and the counts keep growing.
    DrawPreparation::Options quiet = ProbeOptions(1);
    quiet.frame_stats = false;
    DrawPreparation silent{std::move(quiet)};
    testing::internal::CaptureStdout();
    for (uint32_t i = 0; i < 4096; ++i) {
        silent.CountUse(i % 2 == 0);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(silent.GetStatistics().used, 2048u);
}

} // namespace
} // namespace DrawPreparationTest
