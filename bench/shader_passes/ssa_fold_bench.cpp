// The SSA rewrite and folding of a translated scalar program of about 5,000 IR instructions
// (a chain of counted loops), beside the translation alone of the same code as the reference;
// and the pass sequence over a branchy shader of about 5,000 instructions in 464 blocks, beside
// its translation.
#include <cstdint>
#include <memory>
#include <vector>
#include <benchmark/benchmark.h>
#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/ir/passes/passes.h"
#include "shader_recompiler/pass_sequence.h"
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

constexpr uint32_t kBranch = 2;

// The branchy shape: units of an if/else diamond and a self-loop at the join, four blocks each,
// writing a spread of 24 scalar registers. 116 units make 464 blocks of about 5,000
// instructions; the last unit ends the program instead of looping.
std::vector<uint32_t> MakeBranchyCode(size_t units) {
    std::vector<uint32_t> code{0xBEEB03FFu, 0x1234u};
    uint32_t k = 0;
    const auto adds = [&](uint32_t count) {
        for (uint32_t i = 0; i < count; ++i, ++k) {
            code.push_back(Sop2(kAddU32, 4 + (k * 7) % 24, 4 + (k * 5 + 3) % 24, 4 + (k * 11 + 1) % 24));
        }
    };
    const auto patch = [&](size_t branch_at, size_t target) {
        const auto offset = static_cast<int32_t>(target) - static_cast<int32_t>(branch_at + 1);
        code[branch_at] |= static_cast<uint16_t>(offset);
    };
    for (size_t unit = 0; unit < units; ++unit) {
        adds(9);
        code.push_back(Sopc(kCmpLtU32, 4 + (k % 24), 2));
        const size_t to_else = code.size();
        code.push_back(Sopp(kCbranchScc1, 0));
        adds(10);
        const size_t to_join = code.size();
        code.push_back(Sopp(kBranch, 0));
        patch(to_else, code.size());
        adds(10);
        patch(to_join, code.size());
        const size_t join = code.size();
        if (unit + 1 == units) {
            adds(10);
            code.push_back(Sopp(kEndpgm, 0));
            break;
        }
        adds(8);
        code.push_back(Sop2(kAddU32, 3, 3, kInlineOne));
        code.push_back(Sopc(kCmpLtU32, 3, 2));
        code.push_back(Sopp(kCbranchScc1, 0));
        patch(code.size() - 1, join);
    }
    return code;
}

constexpr size_t kBranchyUnits = 116;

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

// One compiling thread's state: pools reused from one compilation to the next, as the
// pipeline cache keeps them, and the front half of TranslateProgram (decode into a reserved
// list, graph, translation) without the pass sequence.
struct Compiler {
    void Translate(const std::vector<uint32_t>& code) {
        program = IR::Program{info};
        program.ins_list.reserve(code.size());
        GcnCodeSlice slice(code);
        GcnDecoder decoder;
        while (!slice.atEnd()) {
            decoder.decodeInstruction(slice, program.ins_list.emplace_back());
        }
        pools.ReleaseContents();
        cfg.reset();
        flow_pool.ReleaseContents();
        cfg = std::make_unique<ControlFlowGraph>(flow_pool, program.ins_list);
        EmitControlFlowGraph(program, pools, *cfg, runtime_info, Profile{});
    }

    Info info;
    IR::Pools pools;
    // Kept until the next translation: the structuring step takes its placeholders from it.
    FlowBlockPool flow_pool{64};
    std::unique_ptr<ControlFlowGraph> cfg;
    IR::Program program;
    RuntimeInfo runtime_info{SwStage::Compute, HwStage::Compute};
};

// The branchy shape: translation alone, then the pass sequence and its two costliest passes
// timed without the translation, in the same run.
void BM_BranchyTranslateOnly(benchmark::State& state) {
    const std::vector<uint32_t> code = MakeBranchyCode(kBranchyUnits);
    Compiler c;
    for (auto _ : state) {
        c.Translate(code);
        benchmark::DoNotOptimize(c.program.blocks.data());
    }
    state.counters["gcn_insts"] = static_cast<double>(c.program.ins_list.size());
    state.counters["blocks"] = static_cast<double>(c.program.blocks.size());
}

template <typename Passes>
void TimePasses(benchmark::State& state, Passes&& passes,
                const std::vector<uint32_t>& code = MakeBranchyCode(kBranchyUnits)) {
    Compiler c;
    for (auto _ : state) {
        state.PauseTiming();
        c.Translate(code);
        state.ResumeTiming();
        passes(c);
    }
}

void BM_BranchyPassSequence(benchmark::State& state) {
    TimePasses(state, [](Compiler& c) {
        RunPassSequence(c.program, c.pools, *c.cfg, c.runtime_info, Profile{});
    });
}

void BM_BranchySsaRewrite(benchmark::State& state) {
    TimePasses(state, [](Compiler& c) { Optimization::SsaRewritePass(c.program); });
}

void BM_BranchyRemoveUnusedCode(benchmark::State& state) {
    TimePasses(state, [&state](Compiler& c) {
        state.PauseTiming();
        Optimization::SsaRewritePass(c.program);
        Optimization::ConstantPropagationPass(c.program.post_order_blocks);
        state.ResumeTiming();
        Optimization::RemoveUnusedCodePass(c.program);
    });
}

// Edge reset, phi lowering, the structured list and dominance repair, over the SSA program
// they meet in the sequence; the SSA rewrite of the same translated program is the peer.
void TimeStructuring(benchmark::State& state, const std::vector<uint32_t>& code) {
    TimePasses(
        state,
        [&state](Compiler& c) {
            state.PauseTiming();
            Optimization::SsaRewritePass(c.program);
            Optimization::ConstantPropagationPass(c.program.post_order_blocks);
            state.ResumeTiming();
            StructureControlFlow(c.program, c.pools, *c.cfg);
        },
        code);
}

void BM_LoopsStructure(benchmark::State& state) {
    TimeStructuring(state, MakeCode(kLoops));
}

void BM_LoopsSsaRewrite(benchmark::State& state) {
    TimePasses(state, [](Compiler& c) { Optimization::SsaRewritePass(c.program); },
               MakeCode(kLoops));
}

void BM_BranchyStructure(benchmark::State& state) {
    TimeStructuring(state, MakeBranchyCode(kBranchyUnits));
}

BENCHMARK(BM_TranslateOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SsaRewriteAndFold)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TranslateSsaRewriteAndFold)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BranchyTranslateOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BranchyPassSequence)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BranchySsaRewrite)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BranchyRemoveUnusedCode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoopsStructure)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoopsSsaRewrite)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BranchyStructure)->Unit(benchmark::kMicrosecond);

} // namespace
