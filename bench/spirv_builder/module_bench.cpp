// Building and assembling a module of 100,000 arithmetic instructions, beside the time the
// spirv-as tool needs to assemble the same module from its disassembled text.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>

#include "spirv_builder/module.h"

namespace {

using namespace SpirvBuilder;

constexpr int ArithmeticCount = 100'000;

// A compute shader whose body is one long chain of integer additions, subtractions and
// multiplications on a loaded value, the result stored back.
std::vector<u32> BuildArithmeticModule() {
    Module m{0x00010600};
    m.AddCapability(spv::CapabilityShader);
    const Id void_type = m.OpTypeVoid();
    const Id u32_type = m.TypeUInt(32);
    const Id block = m.OpTypeStruct({u32_type});
    m.OpDecorate(block, spv::DecorationBlock);
    m.OpMemberDecorate(block, 0u, spv::DecorationOffset, {0u});
    const Id buffer = m.AddGlobalVariable(m.OpTypePointer(spv::StorageClassStorageBuffer, block),
                                          spv::StorageClassStorageBuffer);
    m.OpDecorate(buffer, spv::DecorationDescriptorSet, {0u});
    m.OpDecorate(buffer, spv::DecorationBinding, {0u});
    const Id main = m.OpFunction(void_type, spv::FunctionControlMaskNone, m.OpTypeFunction(void_type));
    m.AddLabel(m.ReserveId());
    const Id zero = m.OpConstant(u32_type, 0u);
    const Id pointer =
        m.OpAccessChain(m.OpTypePointer(spv::StorageClassStorageBuffer, u32_type), buffer, {zero});
    Id value = m.OpLoad(u32_type, pointer);
    const Id constants[3] = {m.OpConstant(u32_type, 3u), m.OpConstant(u32_type, 5u),
                             m.OpConstant(u32_type, 7u)};
    for (int i = 0; i < ArithmeticCount; ++i) {
        const Id operand = constants[i % 3];
        switch (i % 3) {
        case 0:
            value = m.OpIAdd(u32_type, value, operand);
            break;
        case 1:
            value = m.OpIMul(u32_type, value, operand);
            break;
        default:
            value = m.OpISub(u32_type, value, operand);
            break;
        }
    }
    m.OpStore(pointer, value);
    m.OpReturn();
    m.OpFunctionEnd();
    m.AddEntryPoint(spv::ExecutionModelGLCompute, main, "main", {buffer});
    m.AddExecutionMode(main, spv::ExecutionModeLocalSize, {1u, 1u, 1u});
    return m.Assemble();
}

void BM_BuildAndAssemble(benchmark::State& state) {
    std::size_t words = 0;
    for (auto _ : state) {
        const std::vector<u32> module = BuildArithmeticModule();
        words = module.size();
        benchmark::DoNotOptimize(module.data());
    }
    state.counters["instructions/s"] =
        benchmark::Counter(static_cast<double>(ArithmeticCount) * state.iterations(),
                           benchmark::Counter::kIsRate);
    state.counters["words"] = static_cast<double>(words);
}
BENCHMARK(BM_BuildAndAssemble)->Unit(benchmark::kMillisecond);

// The same on a new thread each time: the first module of a thread has no word arrays of an
// earlier module to reuse, so every page of its streams is touched for the first time.
void BM_BuildAndAssembleFirstOnThread(benchmark::State& state) {
    for (auto _ : state) {
        std::thread([] {
            const std::vector<u32> module = BuildArithmeticModule();
            benchmark::DoNotOptimize(module.data());
        }).join();
    }
    state.counters["instructions/s"] =
        benchmark::Counter(static_cast<double>(ArithmeticCount) * state.iterations(),
                           benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BuildAndAssembleFirstOnThread)->Unit(benchmark::kMillisecond)->UseRealTime();

int Run(const std::string& command) {
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The same module disassembled once with spirv-dis, then assembled from text by spirv-as.
void BM_SpirvAsSameModule(benchmark::State& state) {
    const std::filesystem::path folder = std::filesystem::temp_directory_path();
    const std::string stem = "duskrend-spirv-bench-" + std::to_string(getpid());
    const std::filesystem::path binary = folder / (stem + ".spv");
    const std::filesystem::path text = folder / (stem + ".spvasm");
    const std::filesystem::path reassembled = folder / (stem + "-as.spv");
    {
        const std::vector<u32> module = BuildArithmeticModule();
        std::ofstream out(binary, std::ios::binary);
        out.write(reinterpret_cast<const char*>(module.data()),
                  static_cast<std::streamsize>(module.size() * sizeof(u32)));
    }
    if (Run("spirv-dis --raw-id " + binary.string() + " -o " + text.string()) != 0) {
        state.SkipWithError("spirv-dis failed or is not installed (package spirv-tools)");
        return;
    }
    const std::string assemble =
        "spirv-as --target-env spv1.6 " + text.string() + " -o " + reassembled.string();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const int code = Run(assemble);
        const auto end = std::chrono::steady_clock::now();
        if (code != 0) {
            state.SkipWithError("spirv-as failed");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    state.counters["instructions/s"] =
        benchmark::Counter(static_cast<double>(ArithmeticCount) * state.iterations(),
                           benchmark::Counter::kIsRate);
    std::error_code ignored;
    std::filesystem::remove(binary, ignored);
    std::filesystem::remove(text, ignored);
    std::filesystem::remove(reassembled, ignored);
}
BENCHMARK(BM_SpirvAsSameModule)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace
