// Marking and unmarking guest ranges through the memory tracker with real host protection over
// an anonymous mapping, beside the plain way: one protection call per 4 KiB page over the same
// ranges. Counters: time and protection calls per operation (one mark or one unmark).
#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/video_core/page_manager_doubles.h"
#include "platform/virtual_memory.h"
#include "video_core/buffer_cache/memory_tracker.h"
#include "video_core/page_manager.h"

namespace {

using Platform::HostProtection;

constexpr uint64_t kPage = 4096;
constexpr uint64_t kGuestBase = 0x40000000; // 4 MiB aligned
constexpr uint64_t kSpan = 1ull << 30;
constexpr int kScattered = 10'000;
constexpr int kContiguous = 100;
constexpr uint64_t kContiguousSize = 2ull << 20;

// The guest range [kGuestBase, kGuestBase + kSpan) lives in one anonymous mapping.
struct HostSpan {
    uint8_t* host = static_cast<uint8_t*>(
        Platform::AllocateAnywhere(kSpan, HostProtection::ReadWrite, false));
    // Guest memory in use has been written: one written page gives the mapping the kernel's
    // anonymous-memory bookkeeping, which every later split and merge of it pays for.
    HostSpan() { host[0] = 1; }
    ~HostSpan() { Platform::ReleaseAddressRange(reinterpret_cast<uint64_t>(host), kSpan); }
    uint64_t Host(uint64_t guest) const {
        return reinterpret_cast<uint64_t>(host) + guest - kGuestBase;
    }
};

class HostProtectImpl : public VideoCore::PageManager::Impl {
public:
    explicit HostProtectImpl(const HostSpan& s) : span(s) {}
    void Protect(uint64_t address, uint64_t size, int permission) override {
        Platform::ProtectRange(span.Host(address), size, BenchDoubles::HostProtectionOf(permission));
        ++calls;
    }
    const HostSpan& span;
    uint64_t calls = 0;
};

struct Range {
    uint64_t addr, size;
};

std::vector<Range> ScatteredRanges() {
    // Distinct pages spread over the whole span, in random order.
    std::vector<uint64_t> pages(kSpan / kPage);
    for (uint64_t i = 0; i < pages.size(); ++i) {
        pages[i] = i;
    }
    std::mt19937_64 rng(40);
    std::shuffle(pages.begin(), pages.end(), rng);
    std::vector<Range> ranges;
    for (int i = 0; i < kScattered; ++i) {
        ranges.push_back({kGuestBase + pages[i] * kPage, kPage});
    }
    return ranges;
}

std::vector<Range> ContiguousRanges() {
    std::vector<Range> ranges;
    for (int i = 0; i < kContiguous; ++i) {
        ranges.push_back({kGuestBase + i * kContiguousSize, kContiguousSize});
    }
    return ranges;
}

void Report(benchmark::State& state, uint64_t ops, uint64_t calls) {
    // Shown as seconds per operation with an SI prefix (u: microseconds).
    state.counters["time_per_op"] = benchmark::Counter(
        static_cast<double>(ops), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["mprotect_per_op"] = static_cast<double>(calls) / static_cast<double>(ops);
}

// A CPU write marks each range (its write watch goes), an upload walk unmarks it (the watch
// comes back).
void TrackerMarkUnmark(benchmark::State& state, const std::vector<Range>& ranges) {
    HostSpan span;
    BenchDoubles::AllMapped rasterizer;
    auto owned = std::make_unique<HostProtectImpl>(span);
    HostProtectImpl& impl = *owned;
    VideoCore::PageManager manager(&rasterizer, std::move(owned));
    VideoCore::MemoryTracker tracker(&manager, {false, 1});
    auto ignore = [](uint64_t, uint64_t) {};
    tracker.ForEachUploadRange(kGuestBase, kSpan, false, ignore);
    impl.calls = 0;
    uint64_t ops = 0;
    for (auto _ : state) {
        for (const Range& r : ranges) {
            tracker.MarkCpuModified(r.addr, r.size);
        }
        for (const Range& r : ranges) {
            tracker.ForEachUploadRange(r.addr, r.size, false, ignore);
        }
        ops += 2 * ranges.size();
    }
    Report(state, ops, impl.calls);
}

void PerPageProtect(benchmark::State& state, const std::vector<Range>& ranges) {
    HostSpan span;
    Platform::ProtectRange(span.Host(kGuestBase), kSpan, HostProtection::ReadOnly);
    uint64_t ops = 0, calls = 0;
    for (auto _ : state) {
        for (HostProtection protection : {HostProtection::ReadWrite, HostProtection::ReadOnly}) {
            for (const Range& r : ranges) {
                for (uint64_t p = r.addr; p < r.addr + r.size; p += kPage) {
                    Platform::ProtectRange(span.Host(p), kPage, protection);
                    ++calls;
                }
            }
        }
        ops += 2 * ranges.size();
    }
    Report(state, ops, calls);
}

void BM_TrackerScattered4K(benchmark::State& state) {
    TrackerMarkUnmark(state, ScatteredRanges());
}
void BM_PerPageScattered4K(benchmark::State& state) {
    PerPageProtect(state, ScatteredRanges());
}
void BM_TrackerContiguous2M(benchmark::State& state) {
    TrackerMarkUnmark(state, ContiguousRanges());
}
void BM_PerPageContiguous2M(benchmark::State& state) {
    PerPageProtect(state, ContiguousRanges());
}

BENCHMARK(BM_TrackerScattered4K)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PerPageScattered4K)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrackerContiguous2M)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PerPageContiguous2M)->Unit(benchmark::kMillisecond);

} // namespace
