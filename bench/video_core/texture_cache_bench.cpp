// The texture cache's per-bind paths beside their peers in the same run: a use-list promotion
// (every touch of an image) beside std::list's splice, and a page-table lookup (every range
// walk) beside a hash map of the same pages.
#include <cstdint>
#include <list>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/lru_cache.h"
#include "video_core/texture_cache/image_page_table.h"

namespace {

constexpr uint32_t kNodes = 4096;

void BM_LruPromote(benchmark::State& state) {
    Common::LruCache<uint32_t> lru;
    std::vector<uint64_t> nodes;
    for (uint32_t i = 0; i < kNodes; ++i) {
        nodes.push_back(lru.Add(i, 0));
    }
    uint64_t tick = 1;
    uint32_t at = 0;
    for (auto _ : state) {
        lru.Promote(nodes[at], tick++);
        at = (at + 1237) % kNodes;
    }
    benchmark::DoNotOptimize(lru.Last());
}
BENCHMARK(BM_LruPromote);

void BM_PeerListSplice(benchmark::State& state) {
    std::list<uint32_t> list;
    std::vector<std::list<uint32_t>::iterator> nodes;
    for (uint32_t i = 0; i < kNodes; ++i) {
        nodes.push_back(list.insert(list.end(), i));
    }
    uint32_t at = 0;
    for (auto _ : state) {
        list.splice(list.end(), list, nodes[at]);
        at = (at + 1237) % kNodes;
    }
    benchmark::DoNotOptimize(list.back());
}
BENCHMARK(BM_PeerListSplice);

// 2048 pages spread over 64 GiB of guest addresses, each holding one id.
std::vector<uint64_t> Pages() {
    std::vector<uint64_t> pages;
    for (uint64_t i = 0; i < 2048; ++i) {
        pages.push_back((i * 32 + 5) & 0xFFFFF);
    }
    return pages;
}

void BM_PageTableFind(benchmark::State& state) {
    VideoCore::ImagePageTable table;
    const std::vector<uint64_t> pages = Pages();
    for (const uint64_t page : pages) {
        table.GetOrCreate(page).push_back(VideoCore::ImageId{static_cast<uint32_t>(page)});
    }
    size_t at = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(table.Find(pages[at]));
        at = (at + 97) % pages.size();
    }
}
BENCHMARK(BM_PageTableFind);

void BM_PeerHashMapFind(benchmark::State& state) {
    std::unordered_map<uint64_t, VideoCore::ImageIds> map;
    const std::vector<uint64_t> pages = Pages();
    for (const uint64_t page : pages) {
        map[page].push_back(VideoCore::ImageId{static_cast<uint32_t>(page)});
    }
    size_t at = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(map.find(pages[at]));
        at = (at + 97) % pages.size();
    }
}
BENCHMARK(BM_PeerHashMapFind);

} // namespace
