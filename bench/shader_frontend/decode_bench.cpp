// Decode throughput: the assembled corpus (one or more instructions of every opcode) decoded
// over and over until 10 million instructions have been decoded per iteration; by value, into
// one reused record, and beside the floor of handing out a fresh record per code word.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>
#include <benchmark/benchmark.h>
#include "shader_recompiler/frontend/decode.h"

namespace {

std::vector<uint32_t> LoadCorpus() {
    std::ifstream file(GCN_BENCH_CORPUS, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<uint32_t> words(bytes.size() / 4);
    for (size_t i = 0; i < words.size(); ++i) {
        const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + 4 * i);
        words[i] = b[0] | (b[1] << 8) | (b[2] << 16) | (uint32_t{b[3]} << 24);
    }
    return words;
}

// Runs `one` (which consumes one instruction of the slice) over the corpus until 10 million
// instructions have passed per iteration; false when the corpus is missing.
template <typename One>
bool OverCorpus(benchmark::State& state, const std::vector<uint32_t>& words, One one) {
    if (words.empty()) {
        state.SkipWithError("corpus " GCN_BENCH_CORPUS " is missing");
        return false;
    }
    constexpr int64_t kInstructions = 10'000'000;
    for (auto _ : state) {
        int64_t done = 0;
        while (done < kInstructions) {
            Shader::GcnCodeSlice code(words);
            while (!code.atEnd()) {
                one(code);
                ++done;
            }
        }
        state.SetItemsProcessed(state.items_processed() + done);
    }
    return true;
}

void BM_DecodeCorpusByValue(benchmark::State& state) {
    const std::vector<uint32_t> words = LoadCorpus();
    Shader::GcnDecoder decoder;
    int64_t corpus_instructions = 0;
    for (Shader::GcnCodeSlice code(words); !code.atEnd(); ++corpus_instructions) {
        decoder.decodeInstruction(code);
    }
    if (OverCorpus(state, words, [&](Shader::GcnCodeSlice& code) {
            const Shader::GcnInstruction inst = decoder.decodeInstruction(code);
            benchmark::DoNotOptimize(inst);
        })) {
        state.counters["corpus_instructions"] = static_cast<double>(corpus_instructions);
    }
}
BENCHMARK(BM_DecodeCorpusByValue)->Unit(benchmark::kMillisecond);

// The decode as the recompiler runs it: each instruction into the record the previous one used.
void BM_DecodeCorpus(benchmark::State& state) {
    Shader::GcnDecoder decoder;
    Shader::GcnInstruction inst;
    OverCorpus(state, LoadCorpus(), [&](Shader::GcnCodeSlice& code) {
        decoder.decodeInstruction(code, inst);
        benchmark::DoNotOptimize(inst);
    });
}
BENCHMARK(BM_DecodeCorpus)->Unit(benchmark::kMillisecond);

// Reference: no decoding at all, only a freshly initialised record returned per code word
// through a call, as the by-value decode returns one.
[[gnu::noinline]] Shader::GcnInstruction FreshRecord(Shader::GcnCodeSlice& code) {
    Shader::GcnInstruction inst;
    inst.control = *code.cursor++;
    return inst;
}

void BM_FreshRecordReference(benchmark::State& state) {
    OverCorpus(state, LoadCorpus(), [](Shader::GcnCodeSlice& code) {
        const Shader::GcnInstruction inst = FreshRecord(code);
        benchmark::DoNotOptimize(inst);
    });
}
BENCHMARK(BM_FreshRecordReference)->Unit(benchmark::kMillisecond);

// The recompiler's instruction list: records appended by value, beside records decoded in
// place in the list. The list keeps its capacity from one pass over the corpus to the next.
template <bool kInPlace>
void BM_DecodeCorpusToList(benchmark::State& state) {
    const std::vector<uint32_t> words = LoadCorpus();
    if (words.empty()) {
        state.SkipWithError("corpus " GCN_BENCH_CORPUS " is missing");
        return;
    }
    constexpr int64_t kInstructions = 10'000'000;
    Shader::GcnDecoder decoder;
    std::vector<Shader::GcnInstruction> list;
    list.reserve(words.size());
    for (auto _ : state) {
        int64_t decoded = 0;
        while (decoded < kInstructions) {
            list.clear();
            Shader::GcnCodeSlice code(words);
            while (!code.atEnd()) {
                if constexpr (kInPlace) {
                    decoder.decodeInstruction(code, list.emplace_back());
                } else {
                    list.push_back(decoder.decodeInstruction(code));
                }
            }
            benchmark::DoNotOptimize(list.data());
            benchmark::ClobberMemory();
            decoded += static_cast<int64_t>(list.size());
        }
        state.SetItemsProcessed(state.items_processed() + decoded);
    }
}
BENCHMARK(BM_DecodeCorpusToList<false>)->Name("BM_DecodeCorpusToListByValue")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeCorpusToList<true>)->Name("BM_DecodeCorpusToListInPlace")->Unit(benchmark::kMillisecond);

} // namespace
