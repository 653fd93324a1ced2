// The whole recompile (decoding, graph, translation, every pass, SPIR-V emission) of a
// game-sized compute shader of about 5,000 instructions (vector ALU, buffers, an image, LDS,
// branches under EXEC and loops), beside decoding and translating the same code alone, in one
// run.
#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>
#include <benchmark/benchmark.h>
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/recompiler.h"

namespace {

using namespace Shader;

constexpr size_t kUnits = 116; // 43 instructions each
constexpr uint32_t kMarker[] = {0xBEEB03FFu, 0x1234u};
constexpr uint32_t kEndProgram = 0xBF810000u;

std::vector<uint32_t> GameSizedShader() {
    std::ifstream file(RECOMPILE_BENCH_UNIT, std::ios::binary);
    if (!file) {
        throw std::runtime_error("missing " + std::string(RECOMPILE_BENCH_UNIT));
    }
    const std::string bytes{std::istreambuf_iterator<char>(file), {}};
    std::vector<uint32_t> unit(bytes.size() / 4);
    std::memcpy(unit.data(), bytes.data(), unit.size() * 4);
    std::vector<uint32_t> code(std::begin(kMarker), std::end(kMarker));
    for (size_t i = 0; i < kUnits; ++i) {
        code.insert(code.end(), unit.begin(), unit.end());
    }
    code.push_back(kEndProgram);
    return code;
}

// The records of one compilation: a V# in s[0:3], an R32 T# in s[4:11] and an S# in s[12:15],
// a 64-invocation workgroup with 4 KiB of LDS, a device of 32-lane subgroups.
struct Records {
    Records() : runtime_info{SwStage::Compute, HwStage::Compute} {
        info.hw_stage = HwStage::Compute;
        info.sw_stage = SwStage::Compute;
        info.user_data = user_data;
        runtime_info.program_resources.raw = 16u << 16;
        runtime_info.cs_info.workgroup_size = {64, 1, 1};
        runtime_info.cs_info.shared_memory_size = 4096;
        profile.supports_float64 = true;
        profile.supports_int64 = true;
        profile.subgroup_size = 32;
        profile.max_shared_memory_size = 65536;
    }
    void Reset() {
        Info fresh;
        fresh.hw_stage = info.hw_stage;
        fresh.sw_stage = info.sw_stage;
        fresh.user_data = user_data;
        info = fresh;
        RefreshFlatBuf(info);
    }

    std::array<uint32_t, 16> user_data{0, 0, 4096, 0x27FAC, 0, 0x10400000, 0xC003, 0x90000FAC};
    Info info;
    RuntimeInfo runtime_info;
    Profile profile;
};

// Decoding and translation alone, as the SSA benchmark's translate-only run: pools and the
// flow-block pool reused from one compilation to the next.
void BM_GameShaderTranslateOnly(benchmark::State& state) {
    const std::vector<uint32_t> code = GameSizedShader();
    Records r;
    IR::Pools pools;
    FlowBlockPool flow_pool{64};
    size_t insts = 0;
    for (auto _ : state) {
        r.Reset();
        IR::Program program{r.info};
        program.ins_list.reserve(code.size());
        GcnCodeSlice slice(code);
        GcnDecoder decoder;
        while (!slice.atEnd()) {
            decoder.decodeInstruction(slice, program.ins_list.emplace_back());
        }
        pools.ReleaseContents();
        flow_pool.ReleaseContents();
        ControlFlowGraph cfg{flow_pool, program.ins_list};
        EmitControlFlowGraph(program, pools, cfg, r.runtime_info, r.profile);
        insts = program.ins_list.size();
        benchmark::DoNotOptimize(program.blocks.data());
    }
    state.counters["gcn_insts"] = static_cast<double>(insts);
}

// TranslateProgram (decoding, graph, translation, the whole pass sequence) and EmitSPIRV.
void BM_GameShaderWholeRecompile(benchmark::State& state) {
    const std::vector<uint32_t> code = GameSizedShader();
    Records r;
    IR::Pools pools;
    size_t words = 0;
    for (auto _ : state) {
        r.Reset();
        const IR::Program program =
            TranslateProgram(code, pools, r.info, r.runtime_info, r.profile);
        Backend::Bindings binding;
        const std::vector<uint32_t> module =
            Backend::SPIRV::EmitSPIRV(r.profile, r.runtime_info, program, binding);
        words = module.size();
        benchmark::DoNotOptimize(module.data());
    }
    state.counters["spirv_words"] = static_cast<double>(words);
}

BENCHMARK(BM_GameShaderTranslateOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GameShaderWholeRecompile)->Unit(benchmark::kMillisecond);

} // namespace
