// The graphics key on the draw path: its refresh from the register file and its hash, each
// beside a peer in the same run (copying the key's bytes, and std::hash over the same bytes).
#include <cstring>
#include <string_view>

#include <benchmark/benchmark.h>

#include "tests/pipeline_cache/key_fixture.h"

namespace {

using namespace Vulkan::PipelineRegs;

struct DrawState : PipelineCacheTest::RegsFixture {
    DrawState() {
        for (uint32_t n = 0; n < 4; ++n) {
            ColorTarget(n);
        }
        Depth(0);
        (*regs)[CB_BLEND0_CONTROL] = 1u << 30;
    }
};

constexpr Vulkan::PipelineDeviceFacts kDevice{.tessellation_shaders = true,
                                              .geometry_shaders = true};

void BM_RefreshGraphicsKey(benchmark::State& state) {
    PipelineCacheTest::StageDouble stages;
    stages.fragment_targets = 0xF;
    DrawState draw;
    draw.context.programs = &stages;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Vulkan::RefreshGraphicsKey(kDevice, draw.context));
        stages.calls.clear();
    }
}
BENCHMARK(BM_RefreshGraphicsKey);

// Peer: the least a key build does, filling and copying its 344 bytes.
void BM_CopyKeyBytes(benchmark::State& state) {
    Vulkan::GraphicsPipelineKey source{}, target{};
    for (auto _ : state) {
        std::memset(static_cast<void*>(&target), 0, sizeof(target));
        benchmark::DoNotOptimize(&target);
        std::memcpy(static_cast<void*>(&target), &source, sizeof(target));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_CopyKeyBytes);

void BM_KeyHashXxh3(benchmark::State& state) {
    Vulkan::GraphicsPipelineKey key{};
    key.stage_hashes[0] = 0x1234;
    for (auto _ : state) {
        benchmark::DoNotOptimize(&key);
        benchmark::DoNotOptimize(key.Hash());
    }
}
BENCHMARK(BM_KeyHashXxh3);

void BM_KeyHashStdHash(benchmark::State& state) {
    Vulkan::GraphicsPipelineKey key{};
    key.stage_hashes[0] = 0x1234;
    for (auto _ : state) {
        benchmark::DoNotOptimize(&key);
        benchmark::DoNotOptimize(std::hash<std::string_view>{}(
            std::string_view(reinterpret_cast<const char*>(&key), sizeof(key))));
    }
}
BENCHMARK(BM_KeyHashStdHash);

} // namespace
