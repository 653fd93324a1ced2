// Binding a vertex and a pixel shader for each of 4096 draws into one command buffer, as an
// engine's draw loop does: the export pair sceGnmSetVsShader + sceGnmSetPsShader (and the update
// forms), beside the peer that copies the same 69 dwords from a ready-made run, which is what the
// write itself costs.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "core/libraries/gnmdriver/gnmdriver_shader_stages.h"

namespace {

namespace G = Libraries::GnmDriver;

constexpr size_t kDraws = 4096;
constexpr uint32_t kPair = G::kVsShaderRun + G::kPsShaderRun;

struct Blocks {
    std::vector<G::VsRegisterBlock> vs;
    std::vector<G::PsRegisterBlock> ps;
};

// A few distinct programs, as a frame binds a few hundred.
Blocks MakeBlocks() {
    Blocks blocks;
    for (uint32_t i = 0; i < 256; ++i) {
        blocks.vs.push_back({0x100000 + i, 0, 0x002C0000 | i, 0x14, 0x2, 0x4, 0x0});
        blocks.ps.push_back({0x200000 + i, 0, 0x000C0000 | i, 0x4, 0, 0x4, 0x2, 0x2, 0, 0, 0x10,
                             0xF});
    }
    return blocks;
}

template <bool Update>
void BM_ShaderPairExports(benchmark::State& state) {
    const Blocks blocks = MakeBlocks();
    std::vector<uint32_t> buffer(kDraws * kPair);
    for (auto _ : state) {
        uint32_t* cmd = buffer.data();
        for (size_t draw = 0; draw < kDraws; ++draw) {
            const size_t pick = draw % blocks.vs.size();
            if constexpr (Update) {
                G::sceGnmUpdateVsShader(cmd, G::kVsShaderRun, &blocks.vs[pick], 0);
                G::sceGnmUpdatePsShader(cmd + G::kVsShaderRun, G::kPsShaderRun, &blocks.ps[pick]);
            } else {
                G::sceGnmSetVsShader(cmd, G::kVsShaderRun, &blocks.vs[pick], 0);
                G::sceGnmSetPsShader(cmd + G::kVsShaderRun, G::kPsShaderRun, &blocks.ps[pick]);
            }
            cmd += kPair;
        }
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kDraws));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDraws * kPair * 4));
}
BENCHMARK(BM_ShaderPairExports<false>)->Name("ShaderPair/SetExports");
BENCHMARK(BM_ShaderPairExports<true>)->Name("ShaderPair/UpdateExports");

// The peer: the same runs, made once, copied for every draw.
void BM_ShaderPairCopy(benchmark::State& state) {
    const Blocks blocks = MakeBlocks();
    std::vector<uint32_t> runs(blocks.vs.size() * kPair);
    for (size_t i = 0; i < blocks.vs.size(); ++i) {
        uint32_t* run = runs.data() + i * kPair;
        G::sceGnmSetVsShader(run, G::kVsShaderRun, &blocks.vs[i], 0);
        G::sceGnmSetPsShader(run + G::kVsShaderRun, G::kPsShaderRun, &blocks.ps[i]);
    }
    std::vector<uint32_t> buffer(kDraws * kPair);
    for (auto _ : state) {
        uint32_t* cmd = buffer.data();
        for (size_t draw = 0; draw < kDraws; ++draw) {
            const size_t pick = draw % blocks.vs.size();
            std::memcpy(cmd, runs.data() + pick * kPair, kPair * 4);
            cmd += kPair;
        }
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kDraws));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDraws * kPair * 4));
}
BENCHMARK(BM_ShaderPairCopy)->Name("ShaderPair/CopyPeer");

} // namespace
