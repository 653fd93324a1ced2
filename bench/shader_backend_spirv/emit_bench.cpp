// Module emission of a structured IR program of 5,000 integer instructions (a chain of if
// blocks), beside the builder benchmark's direct module of the same instruction count built
// with the builder alone. Emission's own cost is the gap between the two.
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/spirv_builder/arithmetic_module.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "tests/shader_backend_spirv/program_builder.h"

namespace {

namespace IR = Shader::IR;

// One benchmark times EmitSPIRV on a StructuredProgram built once before the loop; the other
// builds a module of kInstructions directly on every iteration. Both report instructions per
// second from the same count, along with the size of the last module in words, so speed and output
// size can be compared. The instruction count covers only the arithmetic in the if bodies, not the
// control flow around it.
constexpr int kInstructions = 5'000;
constexpr int kBlocks = 10; // if bodies, each a chain of kInstructions / kBlocks operations

// The entry block computes a single condition, and ten if constructs follow one another, each
// testing that same condition.
struct StructuredProgram {
    StructuredProgram() : builder{info} {
        info.hw_stage = Shader::HwStage::Compute;
        info.sw_stage = Shader::SwStage::Compute;
        info.ud_mask = 1;
        runtime_info.cs_info.workgroup_size = {64, 1, 1};
        IR::Block* const entry = builder.Block();
        IR::IREmitter ir{*entry};
        ir.Prologue();
        const IR::U32 seed = ir.GetUserData(IR::ScalarReg{0});
        const IR::U1 cond = ir.INotEqual(seed, ir.Imm32(0u));
        for (int b = 0; b < kBlocks; ++b) {
            // Both blocks are created ahead of their position because If needs them as targets.
            // The order below matters: body is placed after If, and merge after EndIf, where the
            // next round's If continues from it.
            IR::Block* const body = builder.Later();
            IR::Block* const merge = builder.Later();
            builder.If(cond, body, merge);
            builder.Place(body);
            IR::IREmitter body_ir{*body};
            // Each body starts again from seed and its result is not used after the merge, so no
            // value has to be joined across the branches.
            IR::U32 value = seed;
            for (int i = 0; i < kInstructions / kBlocks; ++i) {
                // This parses as 3 + ((i % 3) * 2), so the operands cycle through 3, 5 and 7: adds
                // use 3, multiplies 5 and subtracts 7.
                const IR::U32 operand = body_ir.Imm32(static_cast<uint32_t>(3 + i % 3 * 2));
                switch (i % 3) {
                case 0:
                    value = IR::U32{body_ir.IAdd(value, operand)};
                    break;
                case 1:
                    value = IR::U32{body_ir.IMul(value, operand)};
                    break;
                default:
                    value = IR::U32{body_ir.ISub(value, operand)};
                    break;
                }
            }
            builder.EndIf(merge);
            builder.Place(merge);
        }
        builder.Return();
    }

    // info is declared before builder so that it is already constructed when the builder receives
    // it.
    Shader::Info info;
    Shader::RuntimeInfo runtime_info{Shader::SwStage::Compute, Shader::HwStage::Compute};
    Shader::Profile profile;
    EmitContextTest::ProgramBuilder builder;
};

void BM_EmitStructuredProgram(benchmark::State& state) {
    StructuredProgram program;
    size_t words = 0;
    for (auto _ : state) {
        // Each emission starts from new bindings, so iterations do the same work.
        Shader::Backend::Bindings binding;
        const std::vector<uint32_t> module = Shader::Backend::SPIRV::EmitSPIRV(
            program.profile, program.runtime_info, program.builder.program, binding);
        words = module.size();
        benchmark::DoNotOptimize(module.data());
    }
    state.counters["instructions/s"] = benchmark::Counter(
        static_cast<double>(kInstructions) * state.iterations(), benchmark::Counter::kIsRate);
    state.counters["words"] = static_cast<double>(words);
}
BENCHMARK(BM_EmitStructuredProgram)->Unit(benchmark::kMicrosecond);

void BM_DirectModuleOfTheSameSize(benchmark::State& state) {
    size_t words = 0;
    for (auto _ : state) {
        // The module is built from nothing inside the timed loop, whereas the structured benchmark
        // has its IR ready beforehand.
        const std::vector<uint32_t> module = SpirvBench::BuildArithmeticModule(kInstructions);
        words = module.size();
        benchmark::DoNotOptimize(module.data());
    }
    state.counters["instructions/s"] = benchmark::Counter(
        static_cast<double>(kInstructions) * state.iterations(), benchmark::Counter::kIsRate);
    state.counters["words"] = static_cast<double>(words);
}
BENCHMARK(BM_DirectModuleOfTheSameSize)->Unit(benchmark::kMicrosecond);

} // namespace
