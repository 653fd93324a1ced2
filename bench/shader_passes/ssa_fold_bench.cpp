// The SSA rewrite and folding of a translated scalar program of about 5,000 IR instructions
// (a chain of counted loops), beside the translation alone of the same code as the reference.
#include <cstdint>
#include <vector>
#include <benchmark/benchmark.h>
#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/ir/passes/passes.h"
#include "shader_recompiler/recompiler.h"

namespace {

using namespace Shader;

uint32_t Sop2(uint32_t op, uint32_t sdst, uint32_t ssrc0, uint32_t ssrc1) {
    return 0x80000000u | (op << 23) | (sdst << 16) | (ssrc1 << 8) | ssrc0;
}
uint32_t Sopc(uint32_t op, uint32_t ssrc0, uint32_t ssrc1) {
    return (0x17Eu << 23) | (op << 16) | (ssrc1 << 8) | ssrc0;
}
uint32_t Sopp(uint32_t op, uint16_t simm) {
    return (0x17Fu << 23) | (op << 16) | simm;
}

constexpr uint32_t kAddU32 = 0;
constexpr uint32_t kCmpLtU32 = 10;
constexpr uint32_t kCbranchScc1 = 5;
constexpr uint32_t kEndpgm = 1;
constexpr uint32_t kInlineOne = 129;

// Loops of eight adds, a counter, a compare and a back branch, repeated.
std::vector<uint32_t> MakeCode(size_t loops) {
    std::vector<uint32_t> code{0xBEEB03FFu, 0x1234u};
    for (size_t loop = 0; loop < loops; ++loop) {
        const size_t head = code.size();
        for (uint32_t i = 0; i < 8; ++i) {
            code.push_back(Sop2(kAddU32, 5 + i, 5 + ((i + 1) % 8), 4));
        }
        code.push_back(Sop2(kAddU32, 4, 4, kInlineOne));
        code.push_back(Sopc(kCmpLtU32, 4, 2));
        const int32_t offset = static_cast<int32_t>(head) - static_cast<int32_t>(code.size() + 1);
        code.push_back(Sopp(kCbranchScc1, static_cast<uint16_t>(offset)));
    }
    code.push_back(Sopp(kEndpgm, 0));
    return code;
}

constexpr size_t kLoops = 90;

struct Translated {
    explicit Translated(const std::vector<uint32_t>& code) : program{info} {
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

void BM_TranslateOnly(benchmark::State& state) {
    const std::vector<uint32_t> code = MakeCode(kLoops);
    size_t insts = 0;
    for (auto _ : state) {
        Translated t{code};
        insts = t.NumInstructions();
        benchmark::DoNotOptimize(t.program.blocks.data());
    }
    state.counters["ir_insts"] = static_cast<double>(insts);
}

void BM_SsaRewriteAndFold(benchmark::State& state) {
    const std::vector<uint32_t> code = MakeCode(kLoops);
    size_t insts = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto t = std::make_unique<Translated>(code);
        insts = t->NumInstructions();
        state.ResumeTiming();
        Optimization::SsaRewritePass(t->program);
        Optimization::ConstantPropagationPass(t->program.post_order_blocks);
        state.PauseTiming();
        t.reset();
        state.ResumeTiming();
    }
    state.counters["ir_insts"] = static_cast<double>(insts);
}

void BM_TranslateSsaRewriteAndFold(benchmark::State& state) {
    const std::vector<uint32_t> code = MakeCode(kLoops);
    for (auto _ : state) {
        Translated t{code};
        Optimization::SsaRewritePass(t.program);
        Optimization::ConstantPropagationPass(t.program.post_order_blocks);
        benchmark::DoNotOptimize(t.program.blocks.data());
    }
}

BENCHMARK(BM_TranslateOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SsaRewriteAndFold)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TranslateSsaRewriteAndFold)->Unit(benchmark::kMicrosecond);

} // namespace
