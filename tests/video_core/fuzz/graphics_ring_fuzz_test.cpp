// Command buffers are written by the game: mutations of packet streams whose addresses lie in a
// mapped guest arena must walk to their end or to one of the interpreter's own stops, without a
// read past the buffer or a write outside the arena (AddressSanitizer watches the buffer; any
// address outside the arena is refused), with and without a rasterizer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "tests/support/pm4_writer.h"
#include "tests/video_core/fuzz/dword_mutator.h"
#include "tests/video_core/fuzz/graphics_ring_fuzz_harness.h"

namespace {

using GraphicsRingFuzz::kArenaBase;
using GraphicsRingFuzz::kArenaSize;
using Op = AmdGpu::PM4ItOpcode;

constexpr uint32_t kSeed = 0x4803;
constexpr int kRuns = 50000;

// An address in the arena, now and then one just outside it.
uint64_t Address(std::mt19937& random) {
    if (random() % 16 == 0) {
        return kArenaBase + kArenaSize - 4 + random() % 8;
    }
    return kArenaBase + (random() % (kArenaSize / 8)) * 8;
}

std::vector<uint32_t> SeedStream(std::mt19937& random) {
    TestSupport::Pm4Writer w;
    const int packets = 1 + static_cast<int>(random() % 10);
    for (int i = 0; i < packets; ++i) {
        const uint32_t v = static_cast<uint32_t>(random());
        switch (random() % 16) {
        case 0:
            w.Filler();
            break;
        case 1:
            w.WriteData(Address(random), {v, v + 1});
            break;
        case 2:
            w.SemaphoreSignal(Address(random), v & 1);
            break;
        case 3:
            w.SemaphoreWait(Address(random));
            break;
        case 4:
            w.WaitMemory(Address(random), v % 7, v & 3);
            break;
        case 5:
            w.CondExec(Address(random), v % 6);
            break;
        case 6:
            w.EventWrite(0x39, 1, Address(random));
            break;
        case 7:
            w.DrawIndexAuto(v & 0xFF).Packet(Op::IT_DRAW_INDEX_2, {v, v, 0, 3, 0});
            break;
        case 8:
            w.Packet(Op::IT_SET_BASE, {1, v, 0}).Packet(Op::IT_DRAW_INDIRECT_MULTI, {0, 1, 2, 3, 16});
            break;
        case 9: {
            std::vector<uint32_t> values(11 + v % 4, v);
            w.Set(Op::IT_SET_CONTEXT_REG, AmdGpu::Reg::CB_COLOR0_BASE + 15 * (v % 8), values)
                .Hint(v);
            break;
        }
        case 10:
            w.Marker(0x68750001 + (v % 2), "label").Marker(0x6875000E, "c", v);
            break;
        case 11: {
            // An indirect buffer in the arena holding a write and a filler.
            const uint64_t at = kArenaBase + (v % 64) * 64;
            w.Packet(Op::IT_INDIRECT_BUFFER,
                     {static_cast<uint32_t>(at), static_cast<uint32_t>(at >> 32), 1 + v % 8});
            break;
        }
        case 12: {
            // Labels inside the arena and at stray addresses; the selects are mutated later.
            const uint32_t label = v % 2 ? v : static_cast<uint32_t>(kArenaBase) + (v & 0xFFF8);
            w.Packet(Op::IT_EVENT_WRITE_EOP, {0x504, label, 0x42000000, v, 0})
                .Packet(Op::IT_EVENT_WRITE_EOS, {0x506, label, 0x40000000, v})
                .Packet(Op::IT_DMA_DATA, {0, v, 0, v, 0, 4});
            break;
        }
        case 13:
            w.Packet(Op::IT_REWIND, {1u << 31}).Packet(Op::IT_NUM_INSTANCES, {v});
            break;
        case 14:
            w.Set(Op::IT_SET_SH_REG, 0x2E00 + v % 0x50, {v, v});
            break;
        default:
            w.Packet(Op::IT_NOP, {v});
            break;
        }
    }
    return w.words;
}

TEST(GraphicsRingFuzz, MutatedStreamsStayInsideTheirMemory) {
    std::mt19937 random(kSeed);
    GraphicsRingFuzz::ResetArena();
    const auto start = std::chrono::steady_clock::now();
    size_t stops = 0;
    for (int run = 0; run < kRuns; ++run) {
        if (run % 512 == 0) {
            GraphicsRingFuzz::ResetArena();
        }
        std::vector<uint32_t> stream = SeedStream(random);
        MutateDwords(stream, random);
        // An exact-size heap copy: one dword past its end is a reported overflow.
        const std::unique_ptr<uint32_t[]> buffer(
            new uint32_t[stream.size() + (stream.empty() ? 1 : 0)]);
        std::copy(stream.begin(), stream.end(), buffer.get());
        const auto result =
            GraphicsRingFuzz::RunGraphics(buffer.get(), stream.size(), run % 2 == 1);
        stops += result.stopped ? 1 : 0;
        // At most one line per packet (a packet is at least one dword), nested buffers included.
        ASSERT_LE(result.error_lines, stream.size() + 8 * 4) << "run " << run;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("Graphics ring fuzz: %d runs, %zu ended by a stop, in %.2f s\n", kRuns, stops,
                seconds);
}

} // namespace
