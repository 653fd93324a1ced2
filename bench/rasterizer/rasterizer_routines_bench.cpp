// The rasterizer's per-fault and per-draw routines, each beside a peer in the same run: the
// mapped-range question under its reader lock (peer: the same set under std::shared_mutex), from
// one and from four threads, and the depth/stencil usage test (peer: reading its ten registers).
#include <cstdint>
#include <mutex>
#include <shared_mutex>

#include <benchmark/benchmark.h>

#include "video_core/renderer_vulkan/pipeline_cache/vk_rasterizer_routines.h"

namespace {

constexpr uint64_t kBase = 0x200000000ull;
constexpr uint64_t kStride = 0x1000000;
constexpr uint64_t kRanges = 256;

// As a game maps memory: many ranges with gaps between them.
const Vulkan::MappedRanges& Ranges() {
    static const Vulkan::MappedRanges ranges = [] {
        Vulkan::MappedRanges r;
        for (uint64_t i = 0; i < kRanges; ++i) {
            r.Add(kBase + i * kStride, kStride / 2);
        }
        return r;
    }();
    return ranges;
}

uint64_t QueryAddress(uint64_t i) {
    return kBase + (i * 2654435761u % kRanges) * kStride + (i * 64) % (kStride / 4);
}

Vulkan::MappedRangesLock guard_lock;
std::shared_mutex peer_lock;

void BM_IsMappedReadGuard(benchmark::State& state) {
    const Vulkan::MappedRanges& ranges = Ranges();
    uint64_t i = static_cast<uint64_t>(state.thread_index()) * 7919;
    for (auto _ : state) {
        Vulkan::MappedRangesLock::ReadGuard guard{guard_lock};
        benchmark::DoNotOptimize(ranges.Contains(QueryAddress(i++), 8));
    }
}
BENCHMARK(BM_IsMappedReadGuard)->Threads(1)->Threads(4);

void BM_IsMappedSharedMutexPeer(benchmark::State& state) {
    const Vulkan::MappedRanges& ranges = Ranges();
    uint64_t i = static_cast<uint64_t>(state.thread_index()) * 7919;
    for (auto _ : state) {
        std::shared_lock lock{peer_lock};
        benchmark::DoNotOptimize(ranges.Contains(QueryAddress(i++), 8));
    }
}
BENCHMARK(BM_IsMappedSharedMutexPeer)->Threads(1)->Threads(4);

AmdGpu::Liverpool::Regs& DrawRegisters() {
    static AmdGpu::Liverpool::Regs regs = [] {
        AmdGpu::Liverpool::Regs r{};
        r[0xA010] = 1;          // DB_Z_INFO
        r[0xA012] = 0x1000;     // DB_Z_READ_BASE
        r[0xA011] = 1;          // DB_STENCIL_INFO
        r[0xA013] = 0x2000;     // DB_STENCIL_READ_BASE
        r[0xA200] = 0x00700717; // depth test and write, stencil with back faces
        r[0xA10C] = 0xFF0000;
        r[0xA10B] = 0x111;
        return r;
    }();
    return regs;
}

void BM_GetDepthStencilUsage(benchmark::State& state) {
    AmdGpu::Liverpool::Regs& regs = DrawRegisters();
    for (auto _ : state) {
        benchmark::DoNotOptimize(regs);
        benchmark::DoNotOptimize(Vulkan::GetDepthStencilUsage(regs));
    }
}
BENCHMARK(BM_GetDepthStencilUsage);

// Peer: the least the test must do, reading its ten registers.
void BM_ReadDepthRegistersPeer(benchmark::State& state) {
    AmdGpu::Liverpool::Regs& regs = DrawRegisters();
    for (auto _ : state) {
        benchmark::DoNotOptimize(regs);
        uint32_t sum = 0;
        for (const uint32_t reg : {0xA000u, 0xA003u, 0xA010u, 0xA011u, 0xA012u, 0xA013u, 0xA10Bu,
                                   0xA10Cu, 0xA10Du, 0xA200u}) {
            sum ^= regs[reg];
        }
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_ReadDepthRegistersPeer);

} // namespace
