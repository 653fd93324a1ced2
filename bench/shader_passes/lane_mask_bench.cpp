// The lane-mask passes (inverse ballot elimination, then the intrinsic lowering) over a
// translated straight program of about 5,000 vector instructions whose compares and carries
// feed selects and carry-ins through VCC and SGPR pairs, beside constant propagation over the
// same program as the peer: one whole-program walk each.
#include <cstdint>
#include <memory>
#include <vector>
#include <benchmark/benchmark.h>
#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/ir/passes/passes.h"
#include "shader_recompiler/recompiler.h"

namespace {

using namespace Shader;

// Instruction words by llvm-mc-14 (bonaire).
const std::vector<std::vector<uint32_t>> kLaneMaskMix = {
    {0x7D840501},             // v_cmp_eq_u32 vcc, v1, v2
    {0x00000501},             // v_cndmask_b32 v0, v1, v2, vcc
    {0xD1840004, 0x00020501}, // v_cmp_eq_u32_e64 s[4:5], v1, v2
    {0xD2000000, 0x00120501}, // v_cndmask_b32_e64 v0, v1, v2, s[4:5]
    {0x4A000501},             // v_add_i32 v0, vcc, v1, v2
    {0x50000501},             // v_addc_u32 v0, vcc, v1, v2, vcc
    {0x46000501},             // v_mbcnt_lo_u32_b32 v0, v1, v2
    {0x7D100501},             // v_cmp_class_f32 vcc, v1, v2
};

constexpr size_t kLaneMaskInstructions = 5000;

std::vector<uint32_t> MakeLaneMaskCode() {
    std::vector<uint32_t> code{0xBEEB03FFu, 0x1234u};
    for (size_t i = 0; i < kLaneMaskInstructions; ++i) {
        const std::vector<uint32_t>& words = kLaneMaskMix[i % kLaneMaskMix.size()];
        code.insert(code.end(), words.begin(), words.end());
    }
    code.push_back(0xBF810000u); // s_endpgm
    return code;
}

// Translated and brought to SSA form with constants folded: the input of both passes.
struct LaneMaskProgram {
    explicit LaneMaskProgram(const std::vector<uint32_t>& code) : program{info} {
        info.hw_stage = HwStage::Compute;
        info.sw_stage = SwStage::Compute;
        GcnCodeSlice slice(code);
        GcnDecoder decoder;
        while (!slice.atEnd()) {
            program.ins_list.push_back(decoder.decodeInstruction(slice));
        }
        ControlFlowGraph cfg{flow_pool, program.ins_list};
        EmitControlFlowGraph(program, pools, cfg, RuntimeInfo{SwStage::Compute, HwStage::Compute},
                             Profile{});
        Optimization::SsaRewritePass(program);
        Optimization::ConstantPropagationPass(program.post_order_blocks);
    }
    size_t NumInstructions() const {
        size_t count = 0;
        for (const IR::Block* block : program.blocks) {
            count += block->Instructions().size();
        }
        return count;
    }

    Info info;
    IR::Pools pools;
    IR::Program program;
    FlowBlockPool flow_pool{64};
};

template <typename Pass>
void TimeOnFreshPrograms(benchmark::State& state, Pass pass) {
    const std::vector<uint32_t> code = MakeLaneMaskCode();
    size_t insts = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto p = std::make_unique<LaneMaskProgram>(code);
        insts = p->NumInstructions();
        state.ResumeTiming();
        pass(p->program);
        state.PauseTiming();
        p.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * insts));
    state.counters["ir_insts"] = static_cast<double>(insts);
}

void BM_LaneMaskPasses(benchmark::State& state) {
    TimeOnFreshPrograms(state, [](IR::Program& program) {
        Optimization::InverseBallotEliminationPass(program);
        Optimization::LowerHardwareIntrinsics(program);
    });
}
BENCHMARK(BM_LaneMaskPasses)->Unit(benchmark::kMicrosecond);

void BM_LaneMaskConstantPropagationPeer(benchmark::State& state) {
    TimeOnFreshPrograms(state, [](IR::Program& program) {
        Optimization::ConstantPropagationPass(program.post_order_blocks);
    });
}
BENCHMARK(BM_LaneMaskConstantPropagationPeer)->Unit(benchmark::kMicrosecond);

} // namespace
