// Emission of shared-memory atomics: 2,000 clamped 32-bit atomic adds, and 2,000 wrapping
// increments whose operand is not the all-ones immediate (a compare-exchange loop each),
// beside the peer of 2,000 plain integer adds in the same one-block program. The gap is the
// cost of the clamp and of the loop.
#include <vector>

#include <benchmark/benchmark.h>

#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/passes.h"
#include "tests/shader_backend_spirv/program_builder.h"

namespace {

namespace IR = Shader::IR;

// Each benchmark builds one AtomicProgram for its Shape, then times only EmitSPIRV on that
// finished IR. The constructor fills the shader records, emits a chain of kAtomicOperations
// operations into a single block, and runs the info pass that must come before emission.
// Everything around the chain is the same for the three shapes, so differences in time and word
// count come from the operation itself.
constexpr int kAtomicOperations = 2'000;

enum class Shape { PlainAdd, SharedAdd, WrappingIncrement };

struct AtomicProgram {
    explicit AtomicProgram(Shape shape) : builder{info} {
        info.hw_stage = Shader::HwStage::Compute;
        info.sw_stage = Shader::SwStage::Compute;
        info.ud_mask = 1;
        runtime_info.cs_info.workgroup_size = {64, 1, 1};
        runtime_info.cs_info.shared_memory_size = 4096;
        IR::Block* const entry = builder.Block();
        IR::IREmitter ir{*entry};
        ir.Prologue();
        const IR::U32 seed = ir.GetUserData(IR::ScalarReg{0});
        IR::U32 value = seed;
        for (int i = 0; i < kAtomicOperations; ++i) {
            // Addresses step by 4 bytes and wrap after 1024 slots: i = 1023 gives 4092 and i =
            // 1024 gives 0, so each 32-bit access stays inside the 4096 bytes of shared memory set
            // above.
            const IR::U32 address = ir.Imm32(static_cast<uint32_t>(4 * (i % 1024)));
            switch (shape) {
            case Shape::PlainAdd:
                // Each result is the operand of the next operation, so the whole program is one
                // dependent chain.
                value = IR::U32{ir.IAdd(value, seed)};
                break;
            case Shape::SharedAdd:
                value = IR::U32{ir.SharedAtomicIAdd(address, value, false)};
                break;
            case Shape::WrappingIncrement:
                value = ir.SharedAtomicInc32(address, value, false);
                break;
            }
        }
        // Storing the last value gives the chain a consumer in all three shapes, including the
        // plain adds, which touch no memory themselves.
        ir.WriteShared(32, value, ir.Imm32(0u));
        ir.Epilogue();
        builder.Return();
        // With one block, any order is the post order, so the block list is copied as it is before
        // the pass runs.
        builder.program.post_order_blocks = builder.program.blocks;
        Shader::Optimization::CollectShaderInfoPass(builder.program);
    }

    // Members are constructed in declaration order, so info has to stay above builder, which
    // receives it in the constructor.
    Shader::Info info;
    Shader::RuntimeInfo runtime_info{Shader::SwStage::Compute, Shader::HwStage::Compute};
    Shader::Profile profile;
    EmitContextTest::ProgramBuilder builder;
};

void BM_EmitShape(benchmark::State& state, Shape shape) {
    AtomicProgram program{shape};
    size_t words = 0;
    for (auto _ : state) {
        // A fresh Bindings for each emission keeps one iteration's binding state from reaching the
        // next.
        Shader::Backend::Bindings binding;
        const std::vector<uint32_t> module = Shader::Backend::SPIRV::EmitSPIRV(
            program.profile, program.runtime_info, program.builder.program, binding);
        words = module.size();
        benchmark::DoNotOptimize(module.data());
    }
    // kIsRate divides the total by the elapsed time, giving operations per second.
    state.counters["operations/s"] = benchmark::Counter(
        static_cast<double>(kAtomicOperations) * state.iterations(), benchmark::Counter::kIsRate);
    state.counters["words"] = static_cast<double>(words);
}
BENCHMARK_CAPTURE(BM_EmitShape, PlainIntegerAdds, Shape::PlainAdd)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_EmitShape, ClampedSharedAtomicAdds, Shape::SharedAdd)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_EmitShape, WrappingSharedIncrements, Shape::WrappingIncrement)
    ->Unit(benchmark::kMicrosecond);

} // namespace
