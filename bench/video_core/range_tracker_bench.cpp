// Between two barriers: add N random buffer ranges over a few buffers, ask N overlap questions,
// then clear, as the runtime does at each flush. The range tracker beside an ordered map of the
// same ranges (the reference) on the same ranges.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "video_core/renderer_vulkan/transfer/vk_range_tracker.h"

namespace {

using Vulkan::RangeTracker;
using Kind = RangeTracker::Kind;

// Ranges of one kind keyed by (handle, first), merged where they overlap.
class MapTracker {
public:
    void Add(const RangeTracker::Range& range, Kind kind) {
        RangeMap& map = kind == Kind::Write ? writes : reads;
        uint64_t first = range.first;
        uint64_t last = range.last;
        auto it = map.lower_bound({range.handle, first});
        if (it != map.begin()) {
            const auto before = std::prev(it);
            if (before->first.first == range.handle && before->second >= first) {
                it = before;
            }
        }
        while (it != map.end() && it->first.first == range.handle && it->first.second <= last) {
            first = std::min(first, it->first.second);
            last = std::max(last, it->second);
            it = map.erase(it);
        }
        map.emplace(std::pair{range.handle, first}, last);
    }
    bool Overlaps(const RangeTracker::Range& range, Kind kind) const {
        const RangeMap& map = kind == Kind::Write ? writes : reads;
        auto it = map.upper_bound({range.handle, range.last});
        if (it == map.begin()) {
            return false;
        }
        --it;
        return it->first.first == range.handle && it->second >= range.first;
    }
    void Clear() {
        reads.clear();
        writes.clear();
    }

private:
    using RangeMap = std::map<std::pair<uint64_t, uint64_t>, uint64_t>;
    RangeMap reads;
    RangeMap writes;
};

struct Access {
    RangeTracker::Range range;
    Kind kind;
};

// Buffer objects as the runtime keys them: heap addresses a few hundred bytes apart.
std::vector<Access> MakeAccesses(size_t count, uint32_t seed) {
    constexpr int kBuffers = 8;
    constexpr uint64_t kBufferSize = 64ull << 20;
    std::mt19937_64 rng(seed);
    std::vector<Access> out(count);
    for (Access& a : out) {
        const uint64_t handle = 0x5610'2a00'0000ull + (rng() % kBuffers) * 0x1a0;
        const uint64_t first = (rng() % kBufferSize) & ~uint64_t{255};
        const uint64_t size = 256ull << (rng() % 9); // 256 B to 64 KiB
        a = {{handle, first, first + size - 1}, rng() % 4 == 0 ? Kind::Write : Kind::Read};
    }
    return out;
}

template <typename Tracker>
void AddThenAsk(benchmark::State& state) {
    const size_t count = static_cast<size_t>(state.range(0));
    const std::vector<Access> added = MakeAccesses(count, 1);
    const std::vector<Access> asked = MakeAccesses(count, 2);
    Tracker tracker;
    size_t hits = 0;
    for (auto _ : state) {
        for (const Access& a : added) {
            tracker.Add(a.range, a.kind);
        }
        for (const Access& a : asked) {
            hits += tracker.Overlaps(a.range, a.kind);
        }
        tracker.Clear();
    }
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count * 2));
}

// One buffer written front to back in small pieces, after an early merge that erased a black
// node: the tree takes no more insert rebalancing, so ascending inserts grow a right spine until
// one lands deep enough to have the spine (or the whole tree) rebuilt. With a bridge period
// (second argument), every that many writes one write spans the two before it, so merges keep
// unbalancing the tree.
template <typename Tracker>
void AscendingAfterMerge(benchmark::State& state) {
    const uint64_t count = static_cast<uint64_t>(state.range(0));
    const uint64_t bridge_every = static_cast<uint64_t>(state.range(1));
    constexpr uint64_t kHandle = 0x5610'2a00'0000ull;
    Tracker tracker;
    size_t hits = 0;
    for (auto _ : state) {
        for (uint64_t i = 0; i < 8; ++i) {
            tracker.Add({kHandle, i * 512, i * 512 + 255}, Kind::Write);
        }
        tracker.Add({kHandle, 0, 1023}, Kind::Write);
        for (uint64_t i = 8; i < count; ++i) {
            if (bridge_every != 0 && i % bridge_every == 0) {
                tracker.Add({kHandle, (i - 2) * 512, (i - 1) * 512 + 255}, Kind::Write);
            } else {
                tracker.Add({kHandle, i * 512, i * 512 + 255}, Kind::Write);
            }
            hits += tracker.Overlaps({kHandle, i * 512 + 256, i * 512 + 511}, Kind::Write);
        }
        tracker.Clear();
    }
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count * 2));
}

BENCHMARK_TEMPLATE(AddThenAsk, RangeTracker)->Name("RangeTracker")->RangeMultiplier(8)->Range(64, 32768);
BENCHMARK_TEMPLATE(AddThenAsk, MapTracker)->Name("MapReference")->RangeMultiplier(8)->Range(64, 32768);

BENCHMARK_TEMPLATE(AscendingAfterMerge, RangeTracker)
    ->Name("RangeTrackerAscending")
    ->ArgsProduct({{512, 4096, 32768}, {0, 16}});
BENCHMARK_TEMPLATE(AscendingAfterMerge, MapTracker)
    ->Name("MapReferenceAscending")
    ->ArgsProduct({{512, 4096, 32768}, {0, 16}});

} // namespace
