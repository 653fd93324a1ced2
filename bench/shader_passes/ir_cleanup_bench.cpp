// The IR clean-up passes, each beside constant propagation over the same program as the peer
// (one whole-program walk), the lowering also beside the translation of its code: phi
// simplification over 100 translated loops whose headers carry 8 floats as register bits and 8
// copies of them (about 1,700 phis, every one hoisted and half of them merged); 64-bit float
// lowering over 5,000 translated double operations; read-lane elimination over 4,096 lane
// writes of 64 spilled scalars and a read of each lane after every 64 writes.
#include <cstdint>
#include <memory>
#include <vector>
#include <benchmark/benchmark.h>
#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_cleanup_passes.h"
#include "shader_recompiler/ir/passes/passes.h"
#include "shader_recompiler/recompiler.h"

namespace {

using namespace Shader;

// Instruction words for bonaire, as llvm-mc-14 assembles them.
uint32_t VMovB32(uint32_t dst, uint32_t src) {
    return 0x7E000200u | dst << 17 | (256 + src);
}
constexpr uint32_t kCleanupLoops = 100;
constexpr uint32_t kCarried = 8;

// Per loop: s8 = 0; then v[2+i] = v[2+i] * 0.5 + v1, v[40+i] = v[20+i], v[20+i] = v[2+i] for
// each carried register, and the counted back branch.
std::vector<uint32_t> MakeLoopCode() {
    std::vector<uint32_t> code{0xBEEB03FFu, 0x1234u, 0x7E020D00u}; // v_cvt_f32_u32 v1, v0
    for (uint32_t loop = 0; loop < kCleanupLoops; ++loop) {
        code.push_back(0xBE880380u); // s_mov_b32 s8, 0
        const size_t head = code.size();
        for (uint32_t i = 0; i < kCarried; ++i) {
            code.push_back(0xD2820000u | (2 + i)); // v_mad_f32 v[2+i], v[2+i], 0.5, v1
            code.push_back(257u << 18 | 240u << 9 | (256 + 2 + i));
            code.push_back(VMovB32(40 + i, 20 + i));
            code.push_back(VMovB32(20 + i, 2 + i));
        }
        code.push_back(0x80088108u); // s_add_u32 s8, s8, 1
        code.push_back(0xBF0A8508u); // s_cmp_lt_u32 s8, 5
        const int32_t offset = static_cast<int32_t>(head) - static_cast<int32_t>(code.size() + 1);
        code.push_back(0xBF850000u | static_cast<uint16_t>(offset)); // s_cbranch_scc1
    }
    code.push_back(0xBF810000u);
    return code;
}

// v_add_f64 v[4:5], v[2:3], v[4:5] and v_fma_f64 v[6:7], v[2:3], v[4:5], v[6:7], repeated.
std::vector<uint32_t> MakeDoubleCode() {
    std::vector<uint32_t> code{0xBEEB03FFu, 0x1234u};
    for (uint32_t i = 0; i < 2500; ++i) {
        code.insert(code.end(), {0xD2C80004u, 0x00020902u, 0xD2980006u, 0x041A0902u});
    }
    code.push_back(0xBF810000u);
    return code;
}

// Translated and brought to SSA form with constants folded, as the pass sequence has it when
// phi simplification runs; the double code is left as translated, as the lowering takes it.
struct CleanupProgram {
    CleanupProgram(const std::vector<uint32_t>& code, bool to_ssa) : program{info} {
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
        if (to_ssa) {
            Optimization::SsaRewritePass(program);
            Optimization::ConstantPropagationPass(program.post_order_blocks);
        }
    }
    // Lane writes of 64 scalars into one vector, lane by lane, 64 times over; after each round a
    // read of every lane. Straight code in one block.
    CleanupProgram() : program{info} {
        info.hw_stage = HwStage::Compute;
        info.sw_stage = SwStage::Compute;
        IR::Block* const block = pools.block_pool.Create(pools.inst_pool);
        program.blocks.push_back(block);
        IR::IREmitter ir{*block};
        IR::U32 vector{IR::Value{&*block->AppendNewInst(IR::Opcode::UndefU32)}};
        const IR::U32 base = ir.GetAttributeU32(IR::Attribute::WorkgroupId, 0);
        for (uint32_t round = 0; round < 64; ++round) {
            for (uint32_t lane = 0; lane < 64; ++lane) {
                vector = ir.WriteLane(vector, IR::U32{ir.IAdd(base, ir.Imm32(round * 64 + lane))},
                                      ir.Imm32(lane));
            }
            for (uint32_t lane = 0; lane < 64; ++lane) {
                ir.SetVectorReg(IR::VectorReg{lane}, ir.ReadLane(vector, ir.Imm32(lane)));
            }
        }
        program.post_order_blocks = program.blocks;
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
    FlowBlockPool flow_pool{512};
};

enum class CleanupInput { Loops, Doubles, Lanes };

template <typename Pass>
void TimeCleanupPass(benchmark::State& state, CleanupInput input, Pass pass) {
    const std::vector<uint32_t> code = input == CleanupInput::Loops     ? MakeLoopCode()
                                       : input == CleanupInput::Doubles ? MakeDoubleCode()
                                                                        : std::vector<uint32_t>{};
    size_t insts = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto p = input == CleanupInput::Lanes
                     ? std::make_unique<CleanupProgram>()
                     : std::make_unique<CleanupProgram>(code, input == CleanupInput::Loops);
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

void ConstantPropagationPeer(IR::Program& program) {
    Optimization::ConstantPropagationPass(program.post_order_blocks);
}

void BM_PhiSimplification(benchmark::State& state) {
    TimeCleanupPass(state, CleanupInput::Loops, Optimization::PhiSimplificationPass);
}
BENCHMARK(BM_PhiSimplification)->Unit(benchmark::kMicrosecond);

void BM_PhiSimplificationConstantPropagationPeer(benchmark::State& state) {
    TimeCleanupPass(state, CleanupInput::Loops, ConstantPropagationPeer);
}
BENCHMARK(BM_PhiSimplificationConstantPropagationPeer)->Unit(benchmark::kMicrosecond);

void BM_LowerFloat64(benchmark::State& state) {
    TimeCleanupPass(state, CleanupInput::Doubles, Optimization::LowerFloat64Pass);
}
BENCHMARK(BM_LowerFloat64)->Unit(benchmark::kMicrosecond);

void BM_LowerFloat64ConstantPropagationPeer(benchmark::State& state) {
    TimeCleanupPass(state, CleanupInput::Doubles, ConstantPropagationPeer);
}
BENCHMARK(BM_LowerFloat64ConstantPropagationPeer)->Unit(benchmark::kMicrosecond);

// The lowering creates about three instructions for each one it reads: the translation of the
// same code, which creates all of them, is its second peer.
void BM_LowerFloat64TranslationPeer(benchmark::State& state) {
    const std::vector<uint32_t> code = MakeDoubleCode();
    size_t insts = 0;
    for (auto _ : state) {
        auto p = std::make_unique<CleanupProgram>(code, false);
        state.PauseTiming();
        insts = p->NumInstructions();
        p.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * insts));
    state.counters["ir_insts"] = static_cast<double>(insts);
}
BENCHMARK(BM_LowerFloat64TranslationPeer)->Unit(benchmark::kMicrosecond);

void BM_ReadLaneElimination(benchmark::State& state) {
    TimeCleanupPass(state, CleanupInput::Lanes, Optimization::ReadLaneEliminationPass);
}
BENCHMARK(BM_ReadLaneElimination)->Unit(benchmark::kMicrosecond);

void BM_ReadLaneEliminationConstantPropagationPeer(benchmark::State& state) {
    TimeCleanupPass(state, CleanupInput::Lanes, ConstantPropagationPeer);
}
BENCHMARK(BM_ReadLaneEliminationConstantPropagationPeer)->Unit(benchmark::kMicrosecond);

} // namespace
