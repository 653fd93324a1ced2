// Page-manager marking and unmarking with real host protection, beside the protection calls
// alone for the same pages (the host's limit): 10,000 scattered 4 KiB pages and 100 contiguous
// 2 MiB ranges, and the 2 MiB ranges protected page by page (what batching saves).
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/video_core/page_manager_doubles.h"
#include "platform/virtual_memory.h"
#include "video_core/page_manager.h"

namespace {

using Platform::HostProtection;

// Compares the cost of watching and unwatching guest pages through the page manager with that of
// the bare host protection calls. One Area holds the memory, the scattered page list and a manager
// whose protection backend counts its calls. Each benchmark makes its ranges read-only and then
// writable again in every iteration, through the manager or directly. Report turns the totals into
// calls and seconds per range.
constexpr uint64_t kPage = 4096;
constexpr uint64_t kRegion = 4ull << 20;
constexpr uint64_t kArea = 256ull << 20;
constexpr int kScattered = 10000;
constexpr int kContiguous = 100;
// 100 such ranges take 200 MiB, which fits in the 256 MiB area.
constexpr uint64_t kContiguousSize = 2ull << 20;

class HostProtect : public VideoCore::PageManager::Impl {
public:
    using Impl::Impl;
    void Protect(uint64_t address, uint64_t size, int permission) override {
        // Relaxed order is enough for a bare count that guards no other memory.
        calls.fetch_add(1, std::memory_order_relaxed);
        Platform::ProtectRange(address, size, BenchDoubles::HostProtectionOf(permission));
    }
    std::atomic<uint64_t> calls{0};
};

// Populated memory, as watched guest pages are: protection changes then cost what they cost
// on pages with entries.
struct Area {
    Area() {
        auto* raw = static_cast<uint8_t*>(
            Platform::AllocateAnywhere(kArea + kRegion, HostProtection::ReadWrite, true));
        // Rounds up to a 4 MiB boundary. The extra region in the allocation covers the shift,
        // which is always under 4 MiB: 0x10100000 becomes 0x10400000 and uses up 3 MiB.
        base = (reinterpret_cast<uint64_t>(raw) + kRegion - 1) & ~(kRegion - 1);
        std::mt19937_64 random(40);
        std::vector<uint64_t> pages(kArea / kPage);
        for (uint64_t i = 0; i < pages.size(); ++i) {
            pages[i] = base + i * kPage;
        }
        // Shuffling all 65,536 page addresses and keeping the first 10,000 gives distinct pages.
        // The fixed seed repeats the choice, and the sort makes the loops visit them in ascending
        // order.
        std::shuffle(pages.begin(), pages.end(), random);
        scattered.assign(pages.begin(), pages.begin() + kScattered);
        std::sort(scattered.begin(), scattered.end());
        // Ownership passes to the manager; the raw pointer is kept to read the call count and is
        // valid only as long as the manager lives.
        impl = new HostProtect(VideoCore::TrackedRange{base, kArea});
        manager = std::make_unique<VideoCore::PageManager>(
            &rasterizer, std::unique_ptr<VideoCore::PageManager::Impl>(impl));
    }
    uint64_t base = 0;
    std::vector<uint64_t> scattered;
    BenchDoubles::AllMapped rasterizer{false};
    HostProtect* impl;
    std::unique_ptr<VideoCore::PageManager> manager;
};

// Built on first use, shared by the benchmarks here and never freed. Each must leave the pages
// unwatched and writable, because the next one starts from that state.
Area& TheArea() {
    static Area* area = new Area;
    return *area;
}

// Per range, marked and unmarked once: protection calls and seconds (shown with an SI prefix).
void Report(benchmark::State& state, uint64_t ranges, uint64_t calls) {
    // Each iteration takes a range in both directions, so 2 calls per range means one to mark and
    // one to unmark. Inverting the rate gives seconds per range: 100,000 ranges in one second show
    // as 10u.
    const double count = static_cast<double>(state.iterations() * ranges);
    state.SetItemsProcessed(static_cast<int64_t>(count));
    state.counters["protect_calls_per_range"] = static_cast<double>(calls) / count;
    state.counters["seconds_per_range"] =
        benchmark::Counter(count, benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
                           benchmark::Counter::OneK::kIs1000);
}

void BM_PageManagerScattered4K(benchmark::State& state) {
    Area& area = TheArea();
    // The counter keeps running across benchmarks and repeated runs of this function, so only the
    // difference belongs to this run.
    const uint64_t calls_before = area.impl->calls;
    for (auto _ : state) {
        for (uint64_t page : area.scattered) {
            area.manager->UpdatePageWatchers<true, true>(page, kPage);
        }
        for (uint64_t page : area.scattered) {
            area.manager->UpdatePageWatchers<false, true>(page, kPage);
        }
    }
    Report(state, kScattered, area.impl->calls - calls_before);
}

void BM_ProtectOnlyScattered4K(benchmark::State& state) {
    Area& area = TheArea();
    for (auto _ : state) {
        for (uint64_t page : area.scattered) {
            Platform::ProtectRange(page, kPage, HostProtection::ReadOnly);
        }
        // These calls bypass the manager, which learns nothing of them, so the pages must be
        // writable again before it next uses them.
        for (uint64_t page : area.scattered) {
            Platform::ProtectRange(page, kPage, HostProtection::ReadWrite);
        }
    }
    Report(state, kScattered, 2 * state.iterations() * kScattered);
}

void BM_PageManagerContiguous2M(benchmark::State& state) {
    Area& area = TheArea();
    const uint64_t calls_before = area.impl->calls;
    for (auto _ : state) {
        for (int i = 0; i < kContiguous; ++i) {
            area.manager->UpdatePageWatchers<true, true>(area.base + i * kContiguousSize,
                                                         kContiguousSize);
        }
        for (int i = 0; i < kContiguous; ++i) {
            area.manager->UpdatePageWatchers<false, true>(area.base + i * kContiguousSize,
                                                          kContiguousSize);
        }
    }
    Report(state, kContiguous, area.impl->calls - calls_before);
}

void BM_ProtectOnlyContiguous2M(benchmark::State& state) {
    Area& area = TheArea();
    for (auto _ : state) {
        for (int i = 0; i < kContiguous; ++i) {
            Platform::ProtectRange(area.base + i * kContiguousSize, kContiguousSize,
                                   HostProtection::ReadOnly);
        }
        for (int i = 0; i < kContiguous; ++i) {
            Platform::ProtectRange(area.base + i * kContiguousSize, kContiguousSize,
                                   HostProtection::ReadWrite);
        }
    }
    Report(state, kContiguous, 2 * state.iterations() * kContiguous);
}

// The 2 MiB ranges with one protection call per page, as an unbatched page manager would.
void BM_ProtectPerPageContiguous2M(benchmark::State& state) {
    Area& area = TheArea();
    // 2 MiB / 4 KiB is 512 pages, so one iteration makes 2 * 100 * 512 = 102,400 calls, or 1,024
    // per range against 2 for whole-range calls.
    constexpr uint64_t kPagesPerRange = kContiguousSize / kPage;
    for (auto _ : state) {
        for (HostProtection protection : {HostProtection::ReadOnly, HostProtection::ReadWrite}) {
            for (int i = 0; i < kContiguous; ++i) {
                for (uint64_t p = 0; p < kPagesPerRange; ++p) {
                    Platform::ProtectRange(area.base + i * kContiguousSize + p * kPage, kPage,
                                           protection);
                }
            }
        }
    }
    Report(state, kContiguous, 2 * state.iterations() * kContiguous * kPagesPerRange);
}

BENCHMARK(BM_PageManagerScattered4K)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProtectOnlyScattered4K)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageManagerContiguous2M)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProtectOnlyContiguous2M)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProtectPerPageContiguous2M)->Unit(benchmark::kMillisecond);

} // namespace
