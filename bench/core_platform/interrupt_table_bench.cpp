// One interrupt signal with a few persistent handlers, the end-of-pipe path of every submission,
// beside the same handlers called from an unordered map under a mutex (the table's former layout)
// and from a bare vector with no lock (the floor).
#include <benchmark/benchmark.h>

#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/platform/interrupt_table.h"

namespace {

using Platform::InterruptId;

void BM_TableSignal(benchmark::State& state) {
    Platform::InterruptTable table;
    const auto handlers = static_cast<int>(state.range(0));
    std::vector<int> owners(handlers);
    uint64_t runs = 0;
    for (int& owner : owners) {
        table.Register(InterruptId::GfxEop, [&runs](InterruptId) { ++runs; }, &owner);
    }
    for (auto _ : state) {
        table.Signal(InterruptId::GfxEop);
    }
    benchmark::DoNotOptimize(runs);
}
BENCHMARK(BM_TableSignal)->Arg(1)->Arg(4)->Arg(16);

void BM_PeerUnorderedMapUnderMutex(benchmark::State& state) {
    std::unordered_map<const void*, Platform::InterruptHandler> map;
    std::mutex lock;
    const auto handlers = static_cast<int>(state.range(0));
    std::vector<int> owners(handlers);
    uint64_t runs = 0;
    for (int& owner : owners) {
        map.emplace(&owner, [&runs](InterruptId) { ++runs; });
    }
    for (auto _ : state) {
        std::lock_guard guard{lock};
        for (const auto& [owner, handler] : map) {
            handler(InterruptId::GfxEop);
        }
    }
    benchmark::DoNotOptimize(runs);
}
BENCHMARK(BM_PeerUnorderedMapUnderMutex)->Arg(1)->Arg(4)->Arg(16);

void BM_PeerBareVector(benchmark::State& state) {
    std::vector<Platform::InterruptHandler> list;
    uint64_t runs = 0;
    for (int i = 0; i < state.range(0); ++i) {
        list.emplace_back([&runs](InterruptId) { ++runs; });
    }
    for (auto _ : state) {
        for (const auto& handler : list) {
            handler(InterruptId::GfxEop);
        }
    }
    benchmark::DoNotOptimize(runs);
}
BENCHMARK(BM_PeerBareVector)->Arg(1)->Arg(4)->Arg(16);

} // namespace
