// Emitting 100,000 arithmetic instructions into one block through the
// emitter, beside the same instructions created directly through the block
// (no type dispatch, no typed results) as the reference.
#include <benchmark/benchmark.h>
#include "shader_recompiler/ir/ir_emitter.h"

namespace {

using namespace Shader::IR;

constexpr size_t kInstructions = 100000;
// Each round is five instructions: a dependent chain over U32 and F32.
constexpr size_t kRounds = kInstructions / 5;

void BM_EmitterArithmetic(benchmark::State& state) {
    // One set of pools for the whole run, released after each block like a
    // compiler's pools between compilations: after the first pass the
    // instruction memory is reused.
    Pools pools;
    for (auto _ : state) {
        Block* block = pools.block_pool.Create(pools.inst_pool);
        IREmitter ir{*block};
        U32 x = ir.Imm32(1u);
        F32 f = ir.Imm32(1.0f);
        const U32 k = ir.Imm32(3u);
        for (size_t round = 0; round < kRounds; ++round) {
            const U32 sum = ir.IAdd(x, k);
            const U32 product = ir.IMul(sum, x);
            x = ir.BitwiseXor(product, sum);
            const F32 scaled = ir.FPMul(f, ir.Imm32(0.5f));
            f = ir.FPAdd(scaled, f);
        }
        benchmark::DoNotOptimize(block->NumInstructions());
        pools.ReleaseContents();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRounds * 5));
}
BENCHMARK(BM_EmitterArithmetic)->Unit(benchmark::kMillisecond);

void BM_RawBlockArithmetic(benchmark::State& state) {
    // One set of pools for the whole run, released after each block like a
    // compiler's pools between compilations: after the first pass the
    // instruction memory is reused.
    Pools pools;
    for (auto _ : state) {
        Block* block = pools.block_pool.Create(pools.inst_pool);
        Value x{1u};
        Value f{1.0f};
        const Value k{3u};
        for (size_t round = 0; round < kRounds; ++round) {
            const Value sum{&*block->AppendNewInst(Opcode::IAdd32, {x, k})};
            const Value product{&*block->AppendNewInst(Opcode::IMul32, {sum, x})};
            x = Value{&*block->AppendNewInst(Opcode::BitwiseXor32, {product, sum})};
            const Value scaled{&*block->AppendNewInst(Opcode::FPMul32, {f, Value{0.5f}})};
            f = Value{&*block->AppendNewInst(Opcode::FPAdd32, {scaled, f})};
        }
        benchmark::DoNotOptimize(block->NumInstructions());
        pools.ReleaseContents();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRounds * 5));
}
BENCHMARK(BM_RawBlockArithmetic)->Unit(benchmark::kMillisecond);

} // namespace
