// Walking a command buffer of 1 M mixed packets and applying its state packets to a register
// file, and interpreting it as the command processor does (with a rasterizer that only counts
// its calls), beside two references over the same bytes: a plain scan that sums every dword,
// and a walk that only steps from header to header. Two mixes: packets drawn independently at random
// (every opcode and length unpredictable), and draws built from a few fixed state-setting
// sequences with random values, as an engine's draw loop writes them. A compute ring of the same
// size, rung in pieces of 1000 dwords (so that packets are carried between pieces), is
// interpreted beside the header walk over its own bytes. The guest-write check of a label is
// measured beside the mapped-range check.
#include <benchmark/benchmark.h>

#include <sys/mman.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <random>
#include <vector>

#include "runtime/kernel/memory/memory_natives.h"
#include "runtime/memory/guest_address_space.h"
#include "runtime/memory/guest_memory_lock.h"
#include "runtime/memory/memory_testing.h"
#include "tests/support/fake_rasterizer.h"
#include "tests/support/pm4_writer.h"
#include "video_core/amdgpu/liverpool.h"

namespace {

using AmdGpu::Liverpool;
using AmdGpu::PM4ItOpcode;
using AmdGpu::PM4Type3Header;

constexpr size_t kPackets = 1'000'000;

class Writer {
public:
    explicit Writer(uint32_t seed) : random_(seed) {
        out_.words.reserve(kPackets * 5);
    }

    void Packet(PM4ItOpcode op, std::initializer_list<uint32_t> body) {
        out_.Packet(op, body);
    }
    void Set(PM4ItOpcode op, uint32_t offset, uint32_t values) {
        uint32_t random_values[4];
        for (uint32_t n = 0; n < values; ++n) {
            random_values[n] = Next();
        }
        out_.Set(op, *AmdGpu::SetPacketBase(op) + offset, {random_values, values});
    }
    // One packet of the whole mix, chosen at random.
    void RandomPacket() {
        const uint32_t pick = Next() % 20;
        const uint32_t v = Next();
        if (pick < 7) {
            Set(PM4ItOpcode::IT_SET_CONTEXT_REG, Next() % 0x300, 1 + Next() % 4);
        } else if (pick < 11) {
            Set(PM4ItOpcode::IT_SET_SH_REG, Next() % 0x200, 1 + Next() % 4);
        } else if (pick < 13) {
            Packet(PM4ItOpcode::IT_DRAW_INDEX_2, {v & 0xFFFF, v, 0, v & 0xFFF, 0});
        } else if (pick < 14) {
            Packet(PM4ItOpcode::IT_DRAW_INDEX_AUTO, {v & 0xFFF, 2});
        } else if (pick < 15) {
            Packet(PM4ItOpcode::IT_INDEX_TYPE, {v & 1});
        } else if (pick < 16) {
            Packet(PM4ItOpcode::IT_NUM_INSTANCES, {1 + (v & 3)});
        } else if (pick < 17) {
            Packet(PM4ItOpcode::IT_SET_UCONFIG_REG, {0x24C, v});
        } else if (pick < 18) {
            Packet(PM4ItOpcode::IT_EVENT_WRITE, {(v & 1) ? 0x1Fu : 0x04u});
        } else if (pick < 19) {
            Packet(PM4ItOpcode::IT_NOP, {0x68750001, v, v});
        } else {
            Packet(PM4ItOpcode::IT_ACQUIRE_MEM, {0x28000000, 0, 0, 0, 0, 10});
        }
    }
    // One draw of one of three fixed state sequences.
    void Draw() {
        const uint32_t v = Next();
        switch (Next() % 3) {
        case 0: // new pixel shader and blend state, indexed draw
            Set(PM4ItOpcode::IT_SET_SH_REG, 0x08, 2);
            Set(PM4ItOpcode::IT_SET_SH_REG, 0x0C, 4);
            Set(PM4ItOpcode::IT_SET_CONTEXT_REG, 0x1E0, 1);
            Set(PM4ItOpcode::IT_SET_CONTEXT_REG, 0x203, 1);
            Packet(PM4ItOpcode::IT_INDEX_TYPE, {v & 1});
            Packet(PM4ItOpcode::IT_DRAW_INDEX_2, {v & 0xFFFF, v, 0, v & 0xFFF, 0});
            break;
        case 1: // vertex user data only, instanced auto draw
            Set(PM4ItOpcode::IT_SET_SH_REG, 0x4C, 4);
            Packet(PM4ItOpcode::IT_NUM_INSTANCES, {1 + (v & 3)});
            Packet(PM4ItOpcode::IT_DRAW_INDEX_AUTO, {v & 0xFFF, 2});
            break;
        default: // render target change with a marker and a cache flush
            Packet(PM4ItOpcode::IT_NOP, {0x68750001, v, v});
            Set(PM4ItOpcode::IT_SET_CONTEXT_REG, 0x318, 4);
            Set(PM4ItOpcode::IT_SET_CONTEXT_REG, 0x323, 2);
            Set(PM4ItOpcode::IT_SET_CONTEXT_REG, 0x08E, 1);
            Packet(PM4ItOpcode::IT_ACQUIRE_MEM, {0x28000000, 0, 0, 0, 0, 10});
            Packet(PM4ItOpcode::IT_DRAW_INDEX_OFFSET_2, {v & 0xFFFF, 0, v & 0xFFF, 0});
            break;
        }
    }

    size_t packets() const {
        return out_.packets;
    }
    std::vector<uint32_t> Take() {
        return std::move(out_.words);
    }

private:
    uint32_t Next() {
        return static_cast<uint32_t>(random_());
    }

    std::mt19937 random_;
    TestSupport::Pm4Writer out_;
};

const std::vector<uint32_t>& CommandBuffer(int mix) {
    static const std::vector<uint32_t> buffers[2] = {
        [] {
            Writer w(34);
            while (w.packets() < kPackets) {
                w.RandomPacket();
            }
            return w.Take();
        }(),
        [] {
            Writer w(34);
            while (w.packets() < kPackets) {
                w.Draw();
            }
            return w.Take();
        }(),
    };
    return buffers[mix];
}

void Report(benchmark::State& state, size_t packets, size_t dwords) {
    state.counters["packets/s"] = benchmark::Counter(static_cast<double>(packets),
                                                     benchmark::Counter::kIsIterationInvariantRate);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * dwords * 4));
}

size_t CountPackets(const std::vector<uint32_t>& buffer) {
    size_t packets = 0;
    for (size_t at = 0; at < buffer.size(); at += PM4Type3Header{buffer[at]}.PacketDwords()) {
        ++packets;
    }
    return packets;
}

void BM_ApplyStatePackets(benchmark::State& state) {
    const auto& buffer = CommandBuffer(static_cast<int>(state.range(0)));
    auto regs = std::make_unique<Liverpool::Regs>();
    regs->Reset();
    Liverpool::RegBlockChanges changes;
    uint64_t hash = 0;
    size_t packets = 0;
    for (auto _ : state) {
        const auto result =
            AmdGpu::ApplyStatePackets(*regs, {buffer.data(), buffer.size()}, hash, &changes);
        packets = result.packets;
        benchmark::DoNotOptimize(hash);
    }
    Report(state, packets, buffer.size());
}
BENCHMARK(BM_ApplyStatePackets)->ArgName("draw_mix")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Reference: every dword read once, no packet structure.
void BM_MemoryScan(benchmark::State& state) {
    const auto& buffer = CommandBuffer(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        uint64_t sum = 0;
        for (const uint32_t w : buffer) {
            sum += w;
        }
        benchmark::DoNotOptimize(sum);
    }
    Report(state, CountPackets(buffer), buffer.size());
}
BENCHMARK(BM_MemoryScan)->ArgName("draw_mix")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Reference: the header-to-header step alone, with its length check.
void BM_HeaderWalk(benchmark::State& state) {
    const auto& buffer = CommandBuffer(static_cast<int>(state.range(0)));
    size_t packets = 0;
    for (auto _ : state) {
        AmdGpu::PacketSpan span{buffer.data(), buffer.size()};
        packets = 0;
        while (!span.empty()) {
            span = AmdGpu::NextPacket(span, PM4Type3Header{span.data[0]}.PacketDwords());
            ++packets;
        }
        benchmark::DoNotOptimize(packets);
    }
    Report(state, packets, buffer.size());
}
BENCHMARK(BM_HeaderWalk)->ArgName("draw_mix")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The graphics ring interpreter over the same buffer: every packet's apply plus its own work
// (the sent-function test, the drain test, the opcode switch and one rasterizer call per draw).
void BM_ProcessGraphics(benchmark::State& state) {
    const auto& buffer = CommandBuffer(static_cast<int>(state.range(0)));
    static auto* liverpool = new Liverpool;
    static auto* rasterizer = new TestSupport::FakeRasterizer(false);
    liverpool->AttachRasterizer(rasterizer);
    const uint64_t draws_before = rasterizer->draws.load();
    for (auto _ : state) {
        Liverpool::Task task = Liverpool::ProcessGraphics(*liverpool, buffer, {}, -1);
        while (!task.Finished()) {
            task.Resume();
        }
        benchmark::DoNotOptimize(liverpool->state_hash);
    }
    Report(state, CountPackets(buffer), buffer.size());
    state.counters["draws/s"] =
        benchmark::Counter(static_cast<double>(rasterizer->draws.load() - draws_before),
                           benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ProcessGraphics)->ArgName("draw_mix")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A compute ring's packets: compute registers, dispatches, label releases without an interrupt.
const std::vector<uint32_t>& ComputeRing() {
    static const std::vector<uint32_t> ring = [] {
        std::mt19937 random(102);
        TestSupport::Pm4Writer w;
        w.words.reserve(kPackets * 5);
        while (w.packets < kPackets) {
            const uint32_t v = static_cast<uint32_t>(random());
            switch (v % 8) {
            case 0:
            case 1:
            case 2:
                w.Set(PM4ItOpcode::IT_SET_SH_REG, 0x2E40 + v % 12, {v, v, v, v});
                break;
            case 3:
            case 4:
                w.Packet(PM4ItOpcode::IT_DISPATCH_DIRECT, {1 + v % 8, 1, 1, 1});
                break;
            case 5:
                w.Packet(PM4ItOpcode::IT_ACQUIRE_MEM, {0x28000000, 0, 0, 0, 0, 10});
                break;
            case 6:
                w.Packet(PM4ItOpcode::IT_NOP, {v});
                break;
            default:
                w.Packet(PM4ItOpcode::IT_SET_QUEUE_REG, {v});
                break;
            }
        }
        return std::move(w.words);
    }();
    return ring;
}

// A mapped guest page for the ring's read pointer.
uint64_t ReadPointerPage() {
    static const uint64_t page = [] {
        constexpr uint64_t kMiB = 1 << 20;
        void* probe = mmap(nullptr, 64 * kMiB, PROT_NONE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        munmap(probe, 64 * kMiB);
        const uint64_t base = (reinterpret_cast<uint64_t>(probe) + kMiB - 1) & ~(kMiB - 1);
        guest_memory_reset_for_test(base, base + 32 * kMiB);
        reset_direct_memory_for_test();
        uint64_t at = base + kMiB;
        GuestMemoryExclusive lock;
        map_guest_range(&at, 0x10000, kProtCpuRead | kProtCpuWrite | kProtGpuRead | kProtGpuWrite,
                        kMapFixed, 0,
                        RegionKind::Direct, 0, 0);
        return at;
    }();
    return page;
}

void BM_ProcessCompute(benchmark::State& state) {
    const auto& ring = ComputeRing();
    static auto* liverpool = new Liverpool;
    static auto* rasterizer = new TestSupport::FakeRasterizer(false);
    liverpool->AttachRasterizer(rasterizer);
    const uint32_t vqid = liverpool->MapAscQueue(reinterpret_cast<uint64_t>(ring.data()),
                                                 ReadPointerPage(), 1u << 24, 0);
    constexpr size_t kPiece = 1000;
    for (auto _ : state) {
        for (size_t at = 0; at < ring.size(); at += kPiece) {
            const size_t length = std::min(kPiece, ring.size() - at);
            Liverpool::Task task =
                Liverpool::ProcessCompute(*liverpool, {ring.data() + at, length}, vqid - 1);
            while (!task.Finished()) {
                task.Resume();
            }
        }
        benchmark::DoNotOptimize(liverpool->task_queues[vqid].compute_regs[0]);
    }
    liverpool->UnmapAscQueue(vqid);
    Report(state, CountPackets(ring), ring.size());
}
BENCHMARK(BM_ProcessCompute)->Unit(benchmark::kMillisecond);

// Reference: the header-to-header step over the compute ring.
void BM_ComputeHeaderWalk(benchmark::State& state) {
    const auto& ring = ComputeRing();
    size_t packets = 0;
    for (auto _ : state) {
        AmdGpu::PacketSpan span{ring.data(), ring.size()};
        packets = 0;
        while (!span.empty()) {
            span = AmdGpu::NextPacket(span, PM4Type3Header{span.data[0]}.PacketDwords());
            ++packets;
        }
        benchmark::DoNotOptimize(packets);
    }
    Report(state, packets, ring.size());
}
BENCHMARK(BM_ComputeHeaderWalk)->Unit(benchmark::kMillisecond);

// The question every packet that writes guest memory asks first (mapped, and may the GPU write
// there), beside the mapped-range question alone that such packets asked before, for an 8-byte
// label in the same mapped page.
template <auto Check>
void BM_LabelCheck(benchmark::State& state) {
    // The page first: the command processor's thread must not take its address meanwhile.
    const uint64_t label = ReadPointerPage() + 0x100;
    static auto* liverpool = new Liverpool;
    for (auto _ : state) {
        benchmark::DoNotOptimize((liverpool->*Check)(label, 8));
    }
}
BENCHMARK(BM_LabelCheck<&Liverpool::RouteGpuWrite>)->Name("BM_GpuWriteRoute");
BENCHMARK(BM_LabelCheck<&Liverpool::IsGuestRangeMapped>)->Name("BM_GuestRangeMapped");

} // namespace
