// Control-flow graph construction for a 5,000-instruction shader (2,000 blocks after the
// divergence splits), beside decoding the same code alone as the reference.
#include <fstream>
#include <iterator>
#include <vector>
#include <benchmark/benchmark.h>
#include "shader_recompiler/frontend/control_flow_graph.h"
#include "shader_recompiler/frontend/decode.h"

namespace {

// The shader's code words are loaded from a file, decoded into a list of instructions, and turned
// into a control-flow graph. The first benchmark times the decoding alone; the second decodes once
// before its loop and times only the graph. Both skip with an error when loading yields no words,
// which is also what a file that cannot be opened gives.
std::vector<uint32_t> LoadCode() {
    std::ifstream file(GCN_CFG_BENCH_CODE, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The division drops up to three trailing bytes that do not fill a word.
    std::vector<uint32_t> words(bytes.size() / 4);
    for (size_t i = 0; i < words.size(); ++i) {
        const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + 4 * i);
        // Bytes are joined lowest first, whatever the host's byte order: 00 00 81 BF becomes
        // 0xBF810000. The top byte is widened to uint32_t because shifting it as an int could
        // reach the sign bit.
        words[i] = b[0] | (b[1] << 8) | (b[2] << 16) | (uint32_t{b[3]} << 24);
    }
    return words;
}

std::vector<Shader::GcnInstruction> Decode(const std::vector<uint32_t>& words) {
    std::vector<Shader::GcnInstruction> insts;
    // An instruction takes at least one word, so the word count is an upper bound and the list
    // does not reallocate while decoding.
    insts.reserve(words.size());
    Shader::GcnDecoder decoder;
    // The loop has no step of its own; decodeInstruction moves the slice forward.
    for (Shader::GcnCodeSlice code(words); !code.atEnd();) {
        insts.push_back(decoder.decodeInstruction(code));
    }
    return insts;
}

void BM_DecodeShader(benchmark::State& state) {
    const std::vector<uint32_t> words = LoadCode();
    if (words.empty()) {
        state.SkipWithError("code " GCN_CFG_BENCH_CODE " is missing");
        return;
    }
    for (auto _ : state) {
        auto insts = Decode(words);
        benchmark::DoNotOptimize(insts.data());
    }
    state.counters["instructions"] = static_cast<double>(Decode(words).size());
}
BENCHMARK(BM_DecodeShader)->Unit(benchmark::kMicrosecond);

// The recompiler driver builds each graph with a fresh pool of 64-block chunks.
void BM_BuildControlFlowGraph(benchmark::State& state) {
    const std::vector<uint32_t> words = LoadCode();
    if (words.empty()) {
        state.SkipWithError("code " GCN_CFG_BENCH_CODE " is missing");
        return;
    }
    const auto insts = Decode(words);
    size_t blocks = 0;
    for (auto _ : state) {
        // The pool is declared before the graph, so it outlives the graph built from it. Creating
        // and destroying both is part of the measured time.
        Shader::FlowBlockPool pool{64};
        const Shader::ControlFlowGraph cfg(pool, insts);
        blocks = cfg.blocks.size();
        benchmark::DoNotOptimize(blocks);
    }
    state.counters["instructions"] = static_cast<double>(insts.size());
    state.counters["blocks"] = static_cast<double>(blocks);
}
BENCHMARK(BM_BuildControlFlowGraph)->Unit(benchmark::kMicrosecond);

} // namespace
