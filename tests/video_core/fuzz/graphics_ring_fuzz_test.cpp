// Command buffers are written by the game: mutations of packet streams whose addresses lie in a
// mapped guest arena must walk to their end or to one of the interpreter's own stops, without a
// read past the buffer or a write outside the arena (AddressSanitizer watches the buffer; any
// address outside the arena is refused), with and without a rasterizer. The same holds for
// constant command buffers beside their DCB and for compute rings cut into doorbell pieces, whose
// packets are carried from one piece to the next.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <span>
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

// Packets of the compute queues.
std::vector<uint32_t> ComputeSeedStream(std::mt19937& random) {
    TestSupport::Pm4Writer w;
    const int packets = 1 + static_cast<int>(random() % 10);
    for (int i = 0; i < packets; ++i) {
        const uint32_t v = static_cast<uint32_t>(random());
        const uint64_t at = Address(random);
        switch (random() % 12) {
        case 0:
            w.Filler();
            break;
        case 1:
            w.Packet(Op::IT_DISPATCH_DIRECT, {v % 4, 1, 1, v & 1});
            break;
        case 2:
            w.Packet(Op::IT_DISPATCH_INDIRECT,
                     {static_cast<uint32_t>(at), static_cast<uint32_t>(at >> 32)});
            break;
        case 3:
            w.ReleaseMem(at, 1 + v % 5, v % 4, v);
            break;
        case 4: {
            // A DMA into the dimensions of the dispatch right behind it, or to the arena.
            const uint32_t size = v % 2 ? 12 : 16;
            w.DmaData(0, 0, at, v % 3 ? kArenaBase + (v & 0xFF0) : 0, size);
            w.Packet(Op::IT_DISPATCH_DIRECT, {1, 1, 1, 1});
            break;
        }
        case 5:
            w.Set(Op::IT_SET_SH_REG, 0x2E00 + v % 0x50, {v, v});
            break;
        case 6:
            w.Set(Op::IT_SET_SH_REG, 0x2C00 + v % 0x200, {v, v, v});
            break;
        case 7:
            w.Packet(Op::IT_SET_QUEUE_REG, {v});
            break;
        case 8:
            w.WriteData(at, {v});
            break;
        case 9:
            w.WaitMemory(at, v % 7, v & 3).SemaphoreSignal(at, v & 1);
            break;
        case 10: {
            const uint64_t buffer = kArenaBase + (v % 64) * 64;
            w.Packet(Op::IT_INDIRECT_BUFFER, {static_cast<uint32_t>(buffer),
                                              static_cast<uint32_t>(buffer >> 32), 1 + v % 8});
            break;
        }
        default:
            // Long enough to be carried over several pieces.
            w.Packet(Op::IT_NOP, std::vector<uint32_t>(v % 1500, v));
            break;
        }
    }
    return w.words;
}

// Packets of the constant engine.
std::vector<uint32_t> ConstantSeedStream(std::mt19937& random) {
    TestSupport::Pm4Writer w;
    const int packets = 1 + static_cast<int>(random() % 6);
    for (int i = 0; i < packets; ++i) {
        const uint32_t v = static_cast<uint32_t>(random());
        const uint64_t at = Address(random);
        switch (random() % 5) {
        case 0:
            w.Packet(Op::IT_WRITE_CONST_RAM, {v % 0xC100, v, v});
            break;
        case 1:
            w.Packet(Op::IT_DUMP_CONST_RAM, {v % 0xC100, v % 64, static_cast<uint32_t>(at),
                                             static_cast<uint32_t>(at >> 32)});
            break;
        case 2:
            w.Packet(Op::IT_INCREMENT_CE_COUNTER, {0});
            break;
        case 3:
            w.Packet(Op::IT_WAIT_ON_DE_COUNTER_DIFF, {v % 3});
            break;
        default: {
            const uint64_t buffer = kArenaBase + (v % 64) * 64;
            w.Packet(Op::IT_INDIRECT_BUFFER_CONST, {static_cast<uint32_t>(buffer),
                                                    static_cast<uint32_t>(buffer >> 32), 0});
            break;
        }
        }
    }
    return w.words;
}

// An exact-size heap copy: one dword past its end is a reported overflow.
std::unique_ptr<uint32_t[]> ExactCopy(const uint32_t* words, size_t count) {
    std::unique_ptr<uint32_t[]> copy(new uint32_t[count + (count == 0 ? 1 : 0)]);
    std::copy(words, words + count, copy.get());
    return copy;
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

TEST(GraphicsRingFuzz, ConstantBuffersBesideTheirDcbStayInsideTheirMemory) {
    std::mt19937 random(kSeed + 1);
    GraphicsRingFuzz::ResetArena();
    for (int run = 0; run < kRuns / 5; ++run) {
        if (run % 512 == 0) {
            GraphicsRingFuzz::ResetArena();
        }
        std::vector<uint32_t> ccb = ConstantSeedStream(random);
        MutateDwords(ccb, random);
        TestSupport::Pm4Writer dcb;
        dcb.Packet(Op::IT_INCREMENT_DE_COUNTER, {0}).Packet(Op::IT_WAIT_ON_CE_COUNTER, {0});
        const auto ccb_copy = ExactCopy(ccb.data(), ccb.size());
        const auto result = GraphicsRingFuzz::RunGraphicsWithCcb(
            dcb.span(), {ccb_copy.get(), ccb.size()}, run % 2 == 1);
        ASSERT_LE(result.error_lines, ccb.size() + 8 * 4 + 2) << "run " << run;
    }
}

TEST(GraphicsRingFuzz, ComputePiecesCarriedAcrossDoorbellsStayInsideTheirMemory) {
    std::mt19937 random(kSeed + 2);
    GraphicsRingFuzz::ResetArena();
    size_t stops = 0;
    for (int run = 0; run < kRuns / 5; ++run) {
        if (run % 512 == 0) {
            GraphicsRingFuzz::ResetArena();
        }
        std::vector<uint32_t> ring = ComputeSeedStream(random);
        MutateDwords(ring, random);
        // Cut into pieces at random points, each its own exact-size buffer.
        std::vector<std::unique_ptr<uint32_t[]>> copies;
        std::vector<std::span<const uint32_t>> pieces;
        for (size_t at = 0; at < ring.size();) {
            const size_t length = std::min<size_t>(ring.size() - at, 1 + random() % 600);
            copies.push_back(ExactCopy(ring.data() + at, length));
            pieces.emplace_back(copies.back().get(), length);
            at += length;
        }
        const auto result = GraphicsRingFuzz::RunComputePieces(pieces, 4096, run % 2 == 1);
        stops += result.stopped ? 1 : 0;
        ASSERT_LE(result.error_lines, ring.size() + 8 * 4) << "run " << run;
    }
    std::printf("Compute ring fuzz: %d runs, %zu ended by a stop\n", kRuns / 5, stops);
}

} // namespace
