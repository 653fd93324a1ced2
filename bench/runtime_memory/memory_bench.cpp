// Map/unmap of guest ranges and address-to-region lookups over the real PS4 range.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "runtime/memory/guest_address_space.h"
#include "runtime/memory/guest_memory_lock.h"
#include "runtime/memory/memory_testing.h"

namespace {

constexpr uint64_t kRegionCount = 10000;
// Regions every other page, so none merges with its neighbour in a lookup walk.
constexpr uint64_t kRegionStride = 2 * kGuestPage;

void fresh_range() {
    guest_memory_reset_for_test(kGuestRangeBase, kGuestRangeEnd);
    ensure_direct_memory_pool();
}

void map_many_regions(uint64_t count) {
    GuestMemoryExclusive lock;
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t address = kGuestRangeBase + i * kRegionStride;
        map_guest_range(&address, kGuestPage, kProtCpuRead | kProtCpuWrite, kMapFixed, 0,
                        RegionKind::Direct, 0, (i % 1024) * kGuestPage);
    }
}

// Callers round sizes to whole guest pages, so 4 KiB maps 16 KiB.
uint64_t guest_size(int64_t bytes) {
    return (static_cast<uint64_t>(bytes) + kGuestPage - 1) / kGuestPage * kGuestPage;
}

void BM_MapUnmapFixed(benchmark::State& state) {
    fresh_range();
    const uint64_t size = guest_size(state.range(0));
    const uint64_t address = kGuestRangeBase + 0x100000000ull;
    for (auto _ : state) {
        GuestMemoryExclusive lock;
        uint64_t placed = address;
        map_guest_range(&placed, size, kProtCpuRead | kProtCpuWrite, kMapFixed, 0,
                        RegionKind::Direct, 0, 0);
        unmap_guest_range(placed, size);
    }
    state.SetLabel(std::to_string(size / 1024) + " KiB");
}
BENCHMARK(BM_MapUnmapFixed)->Arg(4 << 10)->Arg(64 << 10)->Arg(256 << 10)->Arg(2 << 20);

// A search for free space above 10k existing regions, starting from a hint.
void BM_MapUnmapSearchAmong10k(benchmark::State& state) {
    fresh_range();
    map_many_regions(kRegionCount);
    const uint64_t size = guest_size(state.range(0));
    const uint64_t hint = kGuestRangeBase + kRegionCount * kRegionStride;
    for (auto _ : state) {
        GuestMemoryExclusive lock;
        uint64_t placed = hint;
        map_guest_range(&placed, size, kProtCpuRead | kProtCpuWrite, 0, 0, RegionKind::Direct, 0,
                        0);
        unmap_guest_range(placed, size);
    }
    state.SetLabel(std::to_string(size / 1024) + " KiB");
}
BENCHMARK(BM_MapUnmapSearchAmong10k)->Arg(4 << 10)->Arg(64 << 10)->Arg(256 << 10)->Arg(2 << 20);

std::vector<uint64_t> random_addresses() {
    std::mt19937_64 random(42);
    std::vector<uint64_t> addresses(4096);
    for (uint64_t& a : addresses) {
        a = kGuestRangeBase + (random() % kRegionCount) * kRegionStride + (random() % kGuestPage);
    }
    return addresses;
}

// Random addresses over 10k regions: the binary search under the shared lock.
void BM_LookupRandom10k(benchmark::State& state) {
    fresh_range();
    map_many_regions(kRegionCount);
    set_disabled_optimizations(state.range(0) ? 0 : kDisableRegionCache);
    const std::vector<uint64_t> addresses = random_addresses();
    size_t i = 0;
    RegionCacheEntry found{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(lookup_guest_region(addresses[i++ & 4095], &found));
    }
    state.SetLabel(state.range(0) ? "cache on" : "cache off");
    set_disabled_optimizations(0);
}
BENCHMARK(BM_LookupRandom10k)->Arg(0)->Arg(1);

// The same few regions again and again, as a copy loop does: the per-thread cache.
void BM_LookupHot10k(benchmark::State& state) {
    fresh_range();
    map_many_regions(kRegionCount);
    set_disabled_optimizations(state.range(0) ? 0 : kDisableRegionCache);
    uint64_t i = 0;
    for (auto _ : state) {
        const uint64_t address = kGuestRangeBase + (5000 + (i++ & 3)) * kRegionStride + 64;
        benchmark::DoNotOptimize(is_guest_range_mapped(address, 256));
    }
    state.SetLabel(state.range(0) ? "cache on" : "cache off");
    set_disabled_optimizations(0);
}
BENCHMARK(BM_LookupHot10k)->Arg(0)->Arg(1);

} // namespace
