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

#include "bench/spirv_builder/arithmetic_module.h"
#include "spirv_builder/module.h"

namespace {

using namespace SpirvBuilder;

constexpr int ArithmeticCount = 100'000;

void BM_BuildAndAssemble(benchmark::State& state) {
    std::size_t words = 0;
    for (auto _ : state) {
        const std::vector<u32> module = SpirvBench::BuildArithmeticModule(ArithmeticCount);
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
            const std::vector<u32> module = SpirvBench::BuildArithmeticModule(ArithmeticCount);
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
        const std::vector<u32> module = SpirvBench::BuildArithmeticModule(ArithmeticCount);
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
