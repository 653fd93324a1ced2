// Hostile dispatches through the whole path on lavapipe with the validation layer: what a game
// controls (group counts, threads per group, the program and its V#, indirect argument places
// and values, the buffer-copy shader's command tables, compute rings fed in pieces cut anywhere)
// is perturbed; each DCB or ring stream must finish within its deadline without a validation
// message, what cannot be honoured is dropped with an error line, and a sane dispatch afterwards
// still writes what it should. The binary runs again with the draw pipe on ("pipe." tests).
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/rasterizer_compute/compute_scene_programs.h"
#include "tests/rasterizer_draw/draw_scenes.h"
#include "tests/support/gpu_log_capture.h"
#include "video_core/amdgpu/liverpool.h"
#include "tests/support/hang_bound.h"

namespace DrawScenes {
namespace {

namespace R {
inline constexpr uint32_t COMPUTE_DISPATCH_INITIATOR = 0x2E00;
inline constexpr uint32_t COMPUTE_NUM_THREAD_X = 0x2E07;
inline constexpr uint32_t COMPUTE_PGM_LO = 0x2E0C;
inline constexpr uint32_t COMPUTE_PGM_RSRC1 = 0x2E12;
inline constexpr uint32_t COMPUTE_USER_DATA_0 = 0x2E40;
} // namespace R
using TestSupport::GpuLogCapture;
using TestSupport::Pm4Writer;

constexpr uint64_t kHostileOutput = kBufferArea + 0x10000;
constexpr uint64_t kHostileArguments = kBufferArea + 0x4000;
constexpr uint64_t kSaneArea = kBufferArea + 0x40000;
constexpr uint64_t kSaneBytes = 0x10000;
constexpr uint64_t kSceneEnd = kSceneBase + kSceneSize;
// Inside the runtime's guest range, never mapped by the scene.
constexpr uint64_t kUnmapped = kRangeBase + 8 * kMiB;
constexpr uint32_t kHostileUntouched = 0xDEADBEEF;
// 5 user SGPRs, the group id in x after them.
constexpr uint32_t kHostileRsrc2 = 5u << 1 | 1u << 7;

// What one hostile dispatch sets on top of the sane program: registers, argument words, the
// packets that dispatch.
struct Hostile {
    uint64_t program = 0; // 0: the store-index program
    std::array<uint32_t, 3> threads{64, 1, 1};
    uint64_t buffer = kHostileOutput;
    uint32_t records = 64;
    std::function<void(Pm4Writer&)> dispatch;
};

class HostileDispatchTest : public DrawSceneTest {
protected:
    void SetUpScene() override {
        DrawSceneTest::SetUpScene();
        store_index = PlaceProgram(2, ComputeProgramWords("cs_store_index"), 0xC0DE0001);
        std::fill_n(Guest<uint32_t>(kSaneArea), kSaneBytes / 4, kHostileUntouched);
    }

    static void Direct(Pm4Writer& dcb, uint32_t x, uint32_t y, uint32_t z) {
        dcb.Packet(Op::IT_DISPATCH_DIRECT, {x, y, z, 1});
    }
    static void Indirect(Pm4Writer& dcb, uint64_t base, uint32_t offset) {
        dcb.Packet(Op::IT_SET_BASE,
                   {1, static_cast<uint32_t>(base), static_cast<uint32_t>(base >> 32)});
        dcb.Set(Op::IT_SET_SH_REG, R::COMPUTE_DISPATCH_INITIATOR, {1});
        dcb.Packet(Op::IT_DISPATCH_INDIRECT, {offset, 1});
    }

    void SetProgram(Pm4Writer& dcb, const Hostile& h, uint32_t added) {
        const uint64_t program = h.program != 0 ? h.program : store_index;
        dcb.Set(Op::IT_SET_SH_REG, R::COMPUTE_PGM_LO,
                {static_cast<uint32_t>(program >> 8), static_cast<uint32_t>(program >> 40)});
        dcb.Set(Op::IT_SET_SH_REG, R::COMPUTE_PGM_RSRC1, {kComputeRsrc1, kHostileRsrc2});
        dcb.Set(Op::IT_SET_SH_REG, R::COMPUTE_NUM_THREAD_X, h.threads);
        const auto sharp = WordSharp(h.buffer, h.records);
        const std::array<uint32_t, 5> user{sharp[0], sharp[1], sharp[2], sharp[3], added};
        dcb.Set(Op::IT_SET_SH_REG, R::COMPUTE_USER_DATA_0, user);
    }

    // The DCB must finish; then a sane dispatch of 2 groups writes its 128 words exactly, into
    // words no dispatch touched before (the caches see only CPU writes made before a first use).
    void RunHostile(const std::string& name, const Hostile& h) {
        SCOPED_TRACE(name);
        std::fill_n(Guest<uint32_t>(kHostileOutput), 256, kHostileUntouched);
        {
            Pm4Writer dcb;
            SetProgram(dcb, h, 5);
            h.dispatch(dcb);
            Run(dcb);
            if (HasFatalFailure()) {
                return;
            }
        }
        const uint64_t sane_output = NextSaneOutput();
        Pm4Writer sane;
        SetProgram(sane, {.buffer = sane_output, .records = 256}, 9);
        Direct(sane, 2, 1, 1);
        Run(sane);
        ExpectSaneWords(sane_output, 128, 9);
    }

    // 256 words that no dispatch wrote before, holding the untouched word.
    uint64_t NextSaneOutput() {
        const uint64_t output = kSaneArea + uint64_t{sane_runs++} * 1024;
        EXPECT_LT(output, kSaneArea + kSaneBytes);
        return output;
    }
    void ExpectSaneWords(uint64_t output, uint32_t written, uint32_t added) {
        ASSERT_TRUE(rasterizer->ReadMemory(output, 256 * 4, false));
        const uint32_t* words = Guest<uint32_t>(output);
        for (uint32_t i = 0; i < 256; ++i) {
            ASSERT_EQ(words[i], i < written ? i * 3 + added : kHostileUntouched) << "word " << i;
        }
    }

    uint32_t sane_runs = 0;
    uint64_t store_index = 0;
};

void PutArguments(uint64_t address, std::array<uint32_t, 3> groups) {
    std::memcpy(reinterpret_cast<void*>(address), groups.data(), 12);
}

// Each row either runs as the device can or is dropped with one error line; the GPU is whole
// afterwards.
TEST_F(HostileDispatchTest, HostileDispatchesEndCleanly) {
    struct Row {
        const char* name;
        Hostile hostile;
        bool dropped; // one error line expected
    };
    const auto direct = [](uint32_t x, uint32_t y, uint32_t z) {
        return [=](Pm4Writer& dcb) { Direct(dcb, x, y, z); };
    };
    const auto indirect = [](uint64_t base, uint32_t offset) {
        return [=](Pm4Writer& dcb) { Indirect(dcb, base, offset); };
    };
    // The store-index program near the end of the mapping, its record claiming 2^22-1 words.
    const uint64_t long_program = kSceneEnd - 4096;
    {
        const std::vector<uint32_t> code = ComputeProgramWords("cs_store_index");
        std::memcpy(Guest(long_program), code.data(), code.size() * 4);
        auto* info = Guest<uint32_t>(long_program + code.size() * 4);
        std::memcpy(info, "OrbShdr", 7);
        info[2] = 0xFFFFFC00u | 0x3FF;
        info[3] = 0;
        const uint64_t hash = 0xC0DE0002;
        std::memcpy(info + 4, &hash, sizeof(hash));
    }
    const std::vector<Row> rows{
        {"zero groups", {.dispatch = direct(0, 0, 0)}, false},
        {"zero groups in z only", {.dispatch = direct(3, 1, 0)}, false},
        {"groups past the limit in y", {.dispatch = direct(1, 0x10000, 1)}, true},
        {"all-ones group counts", {.dispatch = direct(~0u, ~0u, ~0u)}, true},
        {"zero threads in x", {.threads = {0, 1, 1}, .dispatch = direct(1, 1, 1)}, true},
        {"2048 threads per group", {.threads = {2048, 1, 1}, .dispatch = direct(1, 1, 1)}, true},
        {"1024 x 1024 threads per group",
         {.threads = {1024, 1024, 1}, .dispatch = direct(1, 1, 1)}, true},
        {"all-ones thread counts", {.threads = {~0u, ~0u, ~0u}, .dispatch = direct(1, 1, 1)},
         true},
        {"program in unmapped memory", {.program = kUnmapped, .dispatch = direct(1, 1, 1)}, true},
        {"program whose length runs past the mapping",
         {.program = long_program, .dispatch = direct(1, 1, 1)}, true},
        {"V# over unmapped memory", {.buffer = kUnmapped, .records = 64, .dispatch =
                                     direct(1, 1, 1)}, false},
        {"V# of 2^32-1 records", {.records = ~0u, .dispatch = direct(1, 1, 1)}, false},
        {"V# crossing the end of the mapping",
         {.buffer = kSceneEnd - 64, .records = 1024, .dispatch = direct(2, 1, 1)}, false},
        {"V# at guest address 0", {.buffer = 0, .dispatch = direct(1, 1, 1)}, false},
        {"indirect arguments in unmapped memory", {.dispatch = indirect(kUnmapped, 0)}, true},
        {"indirect arguments crossing the end of the mapping",
         {.dispatch = indirect(kSceneEnd - 4, 0)}, true},
        {"indirect base plus offset wrapping 2^64", {.dispatch = indirect(~0ull - 3, 8)}, true},
        {"indirect group counts past the limit",
         {.dispatch = [](Pm4Writer& dcb) {
              PutArguments(kHostileArguments, {0x10000, 1, 1});
              Indirect(dcb, kHostileArguments, 0);
          }},
         true},
        {"indirect all-ones group counts",
         {.dispatch = [](Pm4Writer& dcb) {
              PutArguments(kHostileArguments + 32, {~0u, ~0u, ~0u});
              Indirect(dcb, kHostileArguments, 32);
          }},
         true},
        {"indirect zero groups",
         {.dispatch = [](Pm4Writer& dcb) {
              PutArguments(kHostileArguments + 48, {0, 0, 0});
              Indirect(dcb, kHostileArguments, 48);
          }},
         false},
    };
    for (const Row& row : rows) {
        GpuLogCapture log{"error"};
        RunHostile(row.name, row.hostile);
        if (HasFatalFailure()) {
            return;
        }
        const auto lines = log.Take();
        if (row.dropped) {
            EXPECT_GE(lines.size(), 1u) << row.name;
        }
        for (const auto& line : lines) {
            SCOPED_TRACE(row.name);
            EXPECT_EQ(line.message.find("assert"), std::string::npos) << line.message;
        }
    }
}

// Group counts the GPU writes (a dispatch stores all ones into x over CPU-written y = z = 1)
// reach the device cut to its limit: the indirect dispatch runs its first group, writing the 64
// words, and ends; uncut, the device would run 2^32 - 1 groups.
TEST_F(HostileDispatchTest, GpuWrittenIndirectGroupCountsAreCutToTheDeviceLimit) {
    constexpr uint64_t kArguments = kHostileArguments + 0x80;
    PutArguments(kArguments, {1, 1, 1});
    std::fill_n(Guest<uint32_t>(kHostileOutput), 256, kHostileUntouched);
    Pm4Writer dcb;
    // Word 0 of a one-word V#: index 0 times 3 plus the added word.
    SetProgram(dcb, {.buffer = kArguments, .records = 1}, 0xFFFFFFFF);
    Direct(dcb, 1, 1, 1);
    SetProgram(dcb, {.records = 64}, 7);
    Indirect(dcb, kArguments, 0);
    GpuLogCapture log{"error"};
    Run(dcb);
    ASSERT_FALSE(HasFatalFailure());
    const auto lines = log.Take();
    EXPECT_TRUE(lines.empty()) << "the dispatch runs, it is not dropped: " << lines.front().message;
    ExpectSaneWords(kHostileOutput, 64, 7);
}

// Seeded random DCBs of one to four dispatches each, drawn from the same hostile values: every
// DCB finishes, and a sane dispatch afterwards writes what it should.
TEST_F(HostileDispatchTest, RandomHostileDispatchesEndCleanly) {
    std::mt19937 random{0xD15A7C4u};
    const auto pick = [&](auto const& pool) { return pool[random() % pool.size()]; };
    const std::array<uint32_t, 8> groups{0, 1, 1, 2, 3, 0x10000, ~0u, 1};
    const std::array<uint32_t, 8> threads_x{64, 1, 63, 256, 1024, 0, 2048, 64};
    const std::array<uint32_t, 4> threads_yz{1, 1, 2, 0};
    const std::array<uint64_t, 5> buffers{kHostileOutput, kUnmapped, kSceneEnd - 64, 0,
                                          kHostileOutput + 4};
    const std::array<uint32_t, 4> records{64, 256, ~0u, 0};
    // Argument places: aligned, unaligned, unmapped, crossing the mapping's end.
    const std::array<uint64_t, 5> arguments{kHostileArguments, kHostileArguments + 0x40,
                                            kHostileArguments + 2, kUnmapped, kSceneEnd - 8};
    for (uint32_t round = 0; round < 24; ++round) {
        Pm4Writer dcb;
        const uint32_t dispatches = 1 + random() % 4;
        for (uint32_t d = 0; d < dispatches; ++d) {
            Hostile h;
            h.threads = {pick(threads_x), pick(threads_yz), pick(threads_yz)};
            h.buffer = pick(buffers);
            h.records = pick(records);
            SetProgram(dcb, h, round);
            if (random() % 2 == 0) {
                Direct(dcb, pick(groups), pick(groups) % 4, pick(groups) % 3);
                continue;
            }
            const uint64_t at = pick(arguments);
            if (at >= kSceneBase && at + 12 <= kSceneEnd) {
                PutArguments(at, {pick(groups), pick(groups) % 4, pick(groups) % 3});
            }
            Indirect(dcb, at & ~uint64_t{0xFF}, static_cast<uint32_t>(at & 0xFF));
        }
        SCOPED_TRACE(fmt::format("round {}", round));
        Run(dcb);
        if (HasFatalFailure()) {
            return;
        }
    }
    RunHostile("sane dispatch after the random rounds", {.dispatch = [](Pm4Writer& dcb) {
                   Direct(dcb, 1, 1, 1);
               }});
}

// The game's buffer-copy shader (recognised by its program hash) with hostile command tables:
// each run finishes without a validation message, and a sane copy afterwards copies exactly.
class HostileCopyShaderTest : public HostileDispatchTest {
protected:
    static constexpr uint64_t kCommands = kBufferArea + 0xA0000;
    static constexpr uint64_t kSource = kBufferArea + 0xB0000;
    static constexpr uint64_t kTarget = kBufferArea + 0xC0000;

    void SetUpScene() override {
        HostileDispatchTest::SetUpScene();
        copy_program = PlaceProgram(3, ComputeProgramWords("cs_copy_three"), 0xFEFEBF9F);
        for (uint32_t i = 0; i < 0x4000; ++i) {
            Guest<uint32_t>(kSource)[i] = 0x50000000u + i;
        }
        std::fill_n(Guest<uint32_t>(kTarget), 0x4000, kHostileUntouched);
    }
    // Commands {target element, source element, element count - 1} at `commands`, run by `x`
    // groups of the copy program over u32 elements.
    void RunCopy(uint64_t commands, uint64_t source, uint64_t target, uint32_t x) {
        Pm4Writer dcb;
        dcb.Set(Op::IT_SET_SH_REG, R::COMPUTE_PGM_LO,
                {static_cast<uint32_t>(copy_program >> 8), 0});
        dcb.Set(Op::IT_SET_SH_REG, R::COMPUTE_PGM_RSRC1, {kComputeRsrc1, 12u << 1});
        dcb.Set(Op::IT_SET_SH_REG, R::COMPUTE_NUM_THREAD_X, {64, 1, 1});
        std::array<uint32_t, 12> user{};
        const auto command_sharp = WordSharp(commands, 0x10000);
        const auto source_sharp = WordSharp(source, 0x10000);
        const auto target_sharp = WordSharp(target, 0x10000);
        std::copy_n(command_sharp.begin(), 4, user.begin());
        user[1] = static_cast<uint32_t>(commands >> 32) | 12u << 16;
        std::copy_n(source_sharp.begin(), 4, user.begin() + 4);
        std::copy_n(target_sharp.begin(), 4, user.begin() + 8);
        dcb.Set(Op::IT_SET_SH_REG, R::COMPUTE_USER_DATA_0, user);
        Direct(dcb, x, 1, 1);
        Run(dcb);
    }

    uint64_t copy_program = 0;
};

TEST_F(HostileCopyShaderTest, HostileCommandTablesEndCleanly) {
    struct Row {
        const char* name;
        std::vector<std::array<uint32_t, 3>> commands;
        uint64_t commands_at = kCommands;
        uint64_t source = kSource;
        uint64_t target = kTarget;
        uint32_t x = 0; // 0: the number of commands
    };
    const std::vector<Row> rows{
        {"source and target overlapping in one range", {{4, 0, 7}, {20, 16, 7}},
         kCommands, kSource, kSource},
        {"eight overlapping copies, the copy shader's path", {{1, 0, 3}, {3, 2, 3}, {5, 4, 3},
         {7, 6, 3}, {9, 8, 3}, {11, 10, 3}, {13, 12, 3}, {15, 14, 3}}, kCommands, kSource + 0x100,
         kSource + 0x100},
        {"commands past the end of the mapping", {{0, 0, 0}}, kSceneEnd - 24, kSource, kTarget,
         1000},
        {"commands in unmapped memory", {}, kUnmapped, kSource, kTarget, 5},
        {"2^32-1 commands: read up to the end of the mapping", {{0, 0, 0}}, kSceneEnd - 0x30000,
         kSource, kTarget, ~0u},
        {"source in unmapped memory", {{0, 0, 15}}, kCommands, kUnmapped, kTarget},
        {"target in unmapped memory", {{0, 0, 15}}, kCommands, kSource, kUnmapped},
        {"target crossing the end of the mapping", {{0, 0, 0x3FFF}}, kCommands, kSource,
         kSceneEnd - 0x100},
        {"element counts of 2^32 wrap to nothing", {{0, 0, ~0u}}, kCommands, kSource, kTarget},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.commands_at >= kSceneBase && row.commands_at < kSceneEnd) {
            std::memcpy(Guest(row.commands_at), row.commands.data(), row.commands.size() * 12);
        }
        RunCopy(row.commands_at, row.source, row.target,
                row.x != 0 ? row.x : static_cast<uint32_t>(row.commands.size()));
        if (HasFatalFailure()) {
            return;
        }
    }
    // A sane copy into words no copy touched: 16 words from source element 100.
    const std::array<uint32_t, 3> sane{0x3000, 100, 15};
    std::memcpy(Guest(kCommands + 0x1000), sane.data(), 12);
    RunCopy(kCommands + 0x1000, kSource, kTarget, 1);
    ASSERT_TRUE(rasterizer->ReadMemory(kTarget + 0x3000 * 4, 20 * 4, false));
    for (uint32_t i = 0; i < 20; ++i) {
        EXPECT_EQ(Guest<uint32_t>(kTarget + 0x3000 * 4)[i],
                  i < 16 ? 0x50000000u + 100 + i : kHostileUntouched)
            << "word " << i;
    }
}

// A compute ring of 128 dwords mapped on the command processor, fed the way doorbells hand it
// on: pieces of the ring in order, cut at its end and wherever a doorbell rang.
class HostileRingTest : public HostileDispatchTest {
protected:
    static constexpr uint64_t kRing = kBufferArea + 0x80000;
    static constexpr uint32_t kRingDwords = 128;
    static constexpr uint64_t kReadPointer = kRing + 0x1000;
    static constexpr uint64_t kRingLabel = kRing + 0x1008;

    void SetUpScene() override {
        HostileDispatchTest::SetUpScene();
        vqid = liverpool->MapAscQueue(kRing, kReadPointer, kRingDwords, 0);
        ASSERT_NE(vqid, 0u);
    }

    // Writes `stream` and a label write into the ring from `start` on, submits it in pieces cut
    // at the ring's end and at each stream offset of `cuts`, and waits for the label.
    void RunRing(uint32_t start, Pm4Writer stream, std::vector<size_t> cuts) {
        const uint32_t label = ++ring_runs;
        *Guest<uint32_t>(kRingLabel) = 0;
        stream.WriteData(kRingLabel, {label});
        ASSERT_LE(stream.words.size(), kRingDwords);
        *Guest<uint32_t>(kReadPointer) = start;
        auto* ring = Guest<uint32_t>(kRing);
        for (size_t i = 0; i < stream.words.size(); ++i) {
            ring[(start + i) % kRingDwords] = stream.words[i];
        }
        cuts.push_back(kRingDwords - start);
        cuts.push_back(stream.words.size());
        std::sort(cuts.begin(), cuts.end());
        size_t from = 0;
        for (const size_t cut : cuts) {
            const size_t to = std::min(cut, stream.words.size());
            if (to <= from) {
                continue;
            }
            const uint32_t at = static_cast<uint32_t>((start + from) % kRingDwords);
            liverpool->SubmitAsc(vqid, std::span<const uint32_t>(ring + at, to - from));
            from = to;
        }
        const auto deadline = std::chrono::steady_clock::now() + TestSupport::kHangBound;
        while (std::atomic_ref{*Guest<uint32_t>(kRingLabel)}.load() != label) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the ring did not finish";
            std::this_thread::yield();
        }
        liverpool->SendCommand([this] { scheduler->Finish(); }, true);
        EXPECT_EQ(*Guest<uint32_t>(kReadPointer), (start + stream.words.size()) % kRingDwords);
    }

    uint32_t vqid = 0;
    uint32_t ring_runs = 0;
};

// A sane dispatch after hostile ones, the stream starting near the ring's end and cut inside
// packet headers and bodies: the hostile ones are dropped with a line, the sane one writes.
TEST_F(HostileRingTest, HostileDispatchesStraddlingTheWrap) {
    struct Row {
        const char* name;
        uint32_t start;
        std::vector<size_t> cuts;
        std::function<void(Pm4Writer&)> hostile;
        size_t dropped;
    };
    const std::vector<Row> rows{
        {"only the sane dispatch, cut at the wrap", 100, {}, [](Pm4Writer&) {}, 0},
        {"cut after every dword", 120, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
         [](Pm4Writer&) {}, 0},
        {"group counts past the limit", 90, {3, 21},
         [](Pm4Writer& ring) { ring.Packet(Op::IT_DISPATCH_DIRECT, {~0u, 1, 1, 1}); }, 1},
        {"zero threads", 110, {7},
         [](Pm4Writer& ring) {
             ring.Set(Op::IT_SET_SH_REG, R::COMPUTE_NUM_THREAD_X, {0, 1, 1});
             ring.Packet(Op::IT_DISPATCH_DIRECT, {1, 1, 1, 1});
         },
         1},
        {"indirect arguments in unmapped memory", 127, {1},
         [](Pm4Writer& ring) {
             ring.Set(Op::IT_SET_SH_REG, R::COMPUTE_DISPATCH_INITIATOR, {1});
             ring.Packet(Op::IT_DISPATCH_INDIRECT,
                         {static_cast<uint32_t>(kUnmapped), static_cast<uint32_t>(kUnmapped >> 32),
                          1});
         },
         1},
        {"indirect all-ones group counts", 64, {},
         [](Pm4Writer& ring) {
             PutArguments(kHostileArguments + 0x80, {~0u, ~0u, ~0u});
             constexpr uint64_t at = kHostileArguments + 0x80;
             ring.Set(Op::IT_SET_SH_REG, R::COMPUTE_DISPATCH_INITIATOR, {1});
             ring.Packet(Op::IT_DISPATCH_INDIRECT,
                         {static_cast<uint32_t>(at), static_cast<uint32_t>(at >> 32), 1});
         },
         1},
        {"a dispatch packet too short to read, and fillers", 100, {2},
         [](Pm4Writer& ring) {
             ring.Packet(Op::IT_DISPATCH_DIRECT, {5});
             ring.words.push_back(0x80000000);
             ring.words.push_back(0x80000000);
         },
         1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        GpuLogCapture log{"error"};
        Pm4Writer stream;
        SetProgram(stream, {}, 3);
        row.hostile(stream);
        const uint64_t output = NextSaneOutput();
        SetProgram(stream, {.buffer = output, .records = 256}, 7);
        stream.Packet(Op::IT_DISPATCH_DIRECT, {2, 1, 1, 1});
        RunRing(row.start, std::move(stream), row.cuts);
        if (HasFatalFailure()) {
            return;
        }
        ExpectSaneWords(output, 128, 7);
        if (HasFatalFailure()) {
            return;
        }
        EXPECT_EQ(log.Take().size(), row.dropped);
    }
}

// Seeded random streams: a hostile dispatch and a sane one from a random place in the ring, cut
// by doorbells at random offsets; every stream finishes and the sane dispatch writes.
TEST_F(HostileRingTest, RandomDoorbellsOverHostileDispatches) {
    std::mt19937 random{0xA5C0001u};
    const std::array<std::function<void(Pm4Writer&)>, 5> hostile{
        [](Pm4Writer& ring) { ring.Packet(Op::IT_DISPATCH_DIRECT, {0x10000, 1, 1, 1}); },
        [](Pm4Writer& ring) {
            ring.Set(Op::IT_SET_SH_REG, R::COMPUTE_NUM_THREAD_X, {2048, 1, 1});
            ring.Packet(Op::IT_DISPATCH_DIRECT, {1, 1, 1, 1});
        },
        [](Pm4Writer& ring) {
            ring.Set(Op::IT_SET_SH_REG, R::COMPUTE_DISPATCH_INITIATOR, {1});
            ring.Packet(Op::IT_DISPATCH_INDIRECT, {static_cast<uint32_t>(kSceneEnd - 4),
                                                   static_cast<uint32_t>(kSceneEnd >> 32), 1});
        },
        [](Pm4Writer& ring) { ring.Packet(Op::IT_DISPATCH_DIRECT, {0, 0, 0, 1}); },
        [](Pm4Writer& ring) { ring.Packet(Op::IT_DISPATCH_DIRECT, {1}); },
    };
    for (uint32_t round = 0; round < 12; ++round) {
        SCOPED_TRACE(fmt::format("round {}", round));
        Pm4Writer stream;
        SetProgram(stream, {}, 3);
        hostile[random() % hostile.size()](stream);
        const uint64_t output = NextSaneOutput();
        SetProgram(stream, {.buffer = output, .records = 256}, 7);
        stream.Packet(Op::IT_DISPATCH_DIRECT, {2, 1, 1, 1});
        std::vector<size_t> cuts(random() % 6);
        for (size_t& cut : cuts) {
            cut = 1 + random() % stream.words.size();
        }
        RunRing(random() % kRingDwords, std::move(stream), cuts);
        if (HasFatalFailure()) {
            return;
        }
        ExpectSaneWords(output, 128, 7);
        if (HasFatalFailure()) {
            return;
        }
    }
}

} // namespace
} // namespace DrawScenes
