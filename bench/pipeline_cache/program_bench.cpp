// Per-draw work of the program lookup, each beside a peer in the same run: finding a program's
// binary information behind its code (peer: the C library's memmem over the same bytes), and
// matching a specialisation among a program's permutations (peer: comparing 64-bit keys).
#include <string.h>

#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_program.h"

namespace {

// Code of `words` words with the record right behind it.
std::vector<uint32_t> ProgramWithRecord(size_t words) {
    std::vector<uint32_t> code(words + 6, 0xBF810000);
    std::memcpy(code.data() + words, "OrbShdr", 7);
    return code;
}

void BM_LocateBinaryInfo(benchmark::State& state) {
    const std::vector<uint32_t> code = ProgramWithRecord(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(Vulkan::LocateBinaryInfo(code));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * state.range(0) * 4));
}
BENCHMARK(BM_LocateBinaryInfo)->Arg(256)->Arg(4096)->Arg(16000);

void BM_MemmemPeer(benchmark::State& state) {
    const std::vector<uint32_t> code = ProgramWithRecord(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(memmem(code.data(), code.size() * 4, "OrbShdr", 7));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * state.range(0) * 4));
}
BENCHMARK(BM_MemmemPeer)->Arg(256)->Arg(4096)->Arg(16000);

// A program with `count` permutations differing in one buffer's stride; the lookup asks for the
// last one while the previous lookup matched the first, so every permutation is compared.
struct Permutations {
    Shader::Info info;
    Vulkan::Program program{Shader::HwStage::Compute, Shader::SwStage::Compute, {}};
    Shader::StageSpecialization wanted;

    static Shader::StageSpecialization Spec(const Shader::Info& info, uint32_t stride) {
        Shader::StageSpecialization spec;
        spec.info = &info;
        spec.runtime_info = Shader::RuntimeInfo(Shader::SwStage::Compute, Shader::HwStage::Compute);
        spec.bitset.set(0);
        spec.buffers.push_back({stride, 0, 0});
        return spec;
    }
    explicit Permutations(uint32_t count) {
        for (uint32_t i = 0; i < count; ++i) {
            program.InsertModule(vk::ShaderModule{reinterpret_cast<VkShaderModule>(0x1000 + i)},
                                 Spec(info, 4 * (i + 1)), i);
        }
        wanted = Spec(info, 4 * count);
    }
};

void BM_FindPermutation(benchmark::State& state) {
    Permutations p(static_cast<uint32_t>(state.range(0)));
    for (auto _ : state) {
        p.program.last_match = 0;
        benchmark::DoNotOptimize(p.program.FindPermutation(p.wanted));
    }
}
BENCHMARK(BM_FindPermutation)->Arg(1)->Arg(8);

void BM_U64KeyScanPeer(benchmark::State& state) {
    std::vector<uint64_t> keys(static_cast<size_t>(state.range(0)));
    for (size_t i = 0; i < keys.size(); ++i) {
        keys[i] = 0x9E3779B97F4A7C15ull * (i + 1);
    }
    const uint64_t wanted = keys.back();
    for (auto _ : state) {
        benchmark::DoNotOptimize(keys.data());
        size_t found = keys.size();
        for (size_t i = 0; i < keys.size(); ++i) {
            if (keys[i] == wanted) {
                found = i;
                break;
            }
        }
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_U64KeyScanPeer)->Arg(1)->Arg(8);

} // namespace
