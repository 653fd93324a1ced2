// Command buffers are written by the game: random mutations of real packet streams must walk to
// a clean stop without reading past the buffer (AddressSanitizer watches every read) and must
// leave the register file, change record and hash in a state that a second identical walk
// reproduces.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "tests/video_core/fuzz/dword_mutator.h"
#include "video_core/amdgpu/liverpool.h"

namespace {

using AmdGpu::Liverpool;
using AmdGpu::PM4ItOpcode;
using AmdGpu::PM4Type3Header;

constexpr uint32_t kSeed = 0x9D34;
constexpr int kRuns = 100000;

const PM4ItOpcode kOpcodes[] = {
    PM4ItOpcode::IT_NOP,              PM4ItOpcode::IT_CLEAR_STATE,
    PM4ItOpcode::IT_INDEX_BUFFER_SIZE, PM4ItOpcode::IT_INDEX_BASE,
    PM4ItOpcode::IT_DRAW_INDEX_2,     PM4ItOpcode::IT_INDEX_TYPE,
    PM4ItOpcode::IT_DRAW_INDEX_AUTO,  PM4ItOpcode::IT_NUM_INSTANCES,
    PM4ItOpcode::IT_DRAW_INDEX_OFFSET_2, PM4ItOpcode::IT_EVENT_WRITE,
    PM4ItOpcode::IT_SET_CONFIG_REG,   PM4ItOpcode::IT_SET_CONTEXT_REG,
    PM4ItOpcode::IT_SET_SH_REG,       PM4ItOpcode::IT_SET_UCONFIG_REG,
    PM4ItOpcode::IT_DRAW_INDIRECT,    PM4ItOpcode::IT_EVENT_WRITE_EOP,
};

// A well-formed stream of a few packets, the seed of each run.
std::vector<uint32_t> SeedStream(std::mt19937& random) {
    std::vector<uint32_t> out;
    const int packets = 1 + static_cast<int>(random() % 12);
    for (int i = 0; i < packets; ++i) {
        if (random() % 10 == 0) {
            out.push_back(0x80000000); // type-2 filler
            continue;
        }
        const PM4ItOpcode op = kOpcodes[random() % std::size(kOpcodes)];
        const uint32_t body = random() % 7;
        out.push_back(PM4Type3Header::Make(op, body).raw);
        for (uint32_t d = 0; d < body; ++d) {
            // Offsets near block edges and the compute range, event types near 0x1F.
            const uint32_t pick = random() % 6;
            out.push_back(pick == 0   ? 0x1F
                          : pick == 1 ? 0xFFF - random() % 4
                          : pick == 2 ? 0x200 + random() % 0x60
                          : pick == 3 ? 0x2FFE + random() % 4
                                      : static_cast<uint32_t>(random()));
        }
    }
    return out;
}

TEST(PM4WalkFuzz, MutatedStreamsStopCleanly) {
    // The walk logs every malformed packet; keep the run quiet.
    setenv("DUSKREND_GPU_LOG", "critical", 1);
    std::mt19937 random(kSeed);
    auto regs = std::make_unique<Liverpool::Regs>();
    auto copy = std::make_unique<Liverpool::Regs>();
    regs->Reset();
    const auto start = std::chrono::steady_clock::now();
    size_t dwords = 0;
    for (int run = 0; run < kRuns; ++run) {
        std::vector<uint32_t> stream = SeedStream(random);
        MutateDwords(stream, random);
        // An exact-size heap copy: one dword past its end is a reported overflow.
        const std::unique_ptr<uint32_t[]> buffer(new uint32_t[stream.size() + (stream.empty() ? 1 : 0)]);
        std::copy(stream.begin(), stream.end(), buffer.get());
        dwords += stream.size();

        const bool check_repeat = run % 64 == 0;
        if (check_repeat) {
            *copy = *regs;
        }
        Liverpool::RegBlockChanges changes;
        uint64_t hash = run;
        const auto result =
            AmdGpu::ApplyStatePackets(*regs, {buffer.get(), stream.size()}, hash, &changes);
        ASSERT_LE(result.stop_offset, stream.size());
        ASSERT_LE(result.packets, stream.size());
        if (result.stop == AmdGpu::StateWalkStop::End) {
            ASSERT_EQ(result.stop_offset, stream.size());
        }
        if (check_repeat) {
            Liverpool::RegBlockChanges changes_again;
            uint64_t hash_again = run;
            const auto again =
                AmdGpu::ApplyStatePackets(*copy, {buffer.get(), stream.size()}, hash_again,
                                          &changes_again);
            ASSERT_EQ(hash_again, hash);
            ASSERT_EQ(again.packets, result.packets);
            ASSERT_EQ(changes_again.blocks, changes.blocks);
            ASSERT_TRUE(copy->reg_array == regs->reg_array);
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("PM4 walk fuzz: %d runs, %zu dwords in %.2f s, %.0f runs/s\n", kRuns, dwords,
                seconds, kRuns / seconds);
}

} // namespace
