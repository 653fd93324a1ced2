// Post order, immediate dominators and dominance frontiers of 10,000-block
// control-flow graphs, far larger than any real shader, to show how the
// analyses scale.
#include <random>
#include <benchmark/benchmark.h>
#include "shader_recompiler/ir/dominance.h"
#include "shader_recompiler/ir/post_order.h"

namespace {

using namespace Shader::IR;

constexpr size_t kBlocks = 10000;

struct Cfg {
    ObjectPool<Inst> inst_pool{64};
    ObjectPool<Block> block_pool{kBlocks};
    BlockList blocks;

    explicit Cfg(bool structured) {
        for (size_t index = 0; index < kBlocks; ++index) {
            blocks.push_back(block_pool.Create(inst_pool));
        }
        if (structured) {
            BuildStructured();
        } else {
            BuildRandom();
        }
    }

    void Edge(size_t from, size_t to) {
        const auto succ = blocks[from]->ImmSuccessors();
        if (std::find(succ.begin(), succ.end(), blocks[to]) == succ.end()) {
            blocks[from]->AddBranch(blocks[to]);
        }
    }

    // What a compiler emits: runs of if/else diamonds and loops with a back
    // edge, one after the other.
    void BuildStructured() {
        size_t b = 0;
        while (b + 4 < kBlocks) {
            if ((b / 4) % 3 == 2) {
                // header -> body -> latch -> header, latch -> exit
                Edge(b, b + 1);
                Edge(b + 1, b + 2);
                Edge(b + 2, b);
                Edge(b + 2, b + 3);
                Edge(b + 3, b + 4);
            } else {
                // head -> then/else -> join
                Edge(b, b + 1);
                Edge(b, b + 2);
                Edge(b + 1, b + 3);
                Edge(b + 2, b + 3);
                Edge(b + 3, b + 4);
            }
            b += 4;
        }
    }

    // Forward edges with random targets and a sprinkling of back edges.
    void BuildRandom() {
        std::mt19937 rng(1234);
        for (size_t b = 0; b + 1 < kBlocks; ++b) {
            Edge(b, b + 1);
            const size_t span = std::min<size_t>(64, kBlocks - b - 1);
            Edge(b, b + 1 + std::uniform_int_distribution<size_t>(0, span - 1)(rng));
            if (b > 0 && std::uniform_int_distribution<int>(0, 15)(rng) == 0) {
                Edge(b, std::uniform_int_distribution<size_t>(0, b - 1)(rng));
            }
        }
    }
};

void BM_PostOrder(benchmark::State& state) {
    Cfg cfg(state.range(0) != 0);
    for (auto _ : state) {
        BlockList order = PostOrder(cfg.blocks[0]);
        benchmark::DoNotOptimize(order.data());
    }
    state.SetItemsProcessed(state.iterations() * kBlocks);
}

void BM_PostOrderAndDominators(benchmark::State& state) {
    Cfg cfg(state.range(0) != 0);
    for (auto _ : state) {
        const BlockList order = PostOrder(cfg.blocks[0]);
        ComputeImmediateDominators(order);
        benchmark::DoNotOptimize(cfg.blocks.back()->ImmDominator());
    }
    state.SetItemsProcessed(state.iterations() * kBlocks);
}

void BM_DominanceFrontiers(benchmark::State& state) {
    Cfg cfg(state.range(0) != 0);
    const BlockList order = PostOrder(cfg.blocks[0]);
    ComputeImmediateDominators(order);
    for (auto _ : state) {
        ComputeDominanceFrontiers(order);
        benchmark::DoNotOptimize(cfg.blocks[1]->DomFrontier().data());
    }
    state.SetItemsProcessed(state.iterations() * kBlocks);
}

// Argument: 1 structured graph, 0 random graph.
BENCHMARK(BM_PostOrder)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PostOrderAndDominators)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DominanceFrontiers)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

} // namespace
