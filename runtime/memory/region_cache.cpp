/*
 * Answers whether guest addresses are mapped and which region holds them, first from a small
 * per-thread cache, then from the region table under the shared guest-memory lock. A cache entry
 * counts only while its stored generation equals the current one, so a new generation outdates
 * entries in every thread without touching them. While the generation is odd, the cache is neither
 * read nor filled. The mask of disabled optimizations can switch off the cached path.
 */
#include <atomic>
#include <mutex>

#include "runtime/memory/guest_memory_lock.h"
#include "runtime/memory/guest_memory_state.h"

namespace {

constexpr uint32_t kCacheEntries = 8;

std::atomic<uint64_t> g_disabled_optimizations{0};
std::mutex g_listener_mutex;
DisabledOptimizationsListener g_listener = nullptr;
thread_local RegionCacheEntry t_cache[kCacheEntries] = {};
thread_local uint32_t t_cache_next = 0;

} // namespace

void set_disabled_optimizations(uint64_t mask) {
    // Under the listener's lock: a listener being installed sees this value or the next.
    std::scoped_lock lock{g_listener_mutex};
    g_disabled_optimizations.store(mask, std::memory_order_relaxed);
    // Called with the mutex held, so a listener must not call either setter: std::mutex is not
    // recursive.
    if (g_listener) {
        g_listener(mask);
    }
}

void set_disabled_optimizations_listener(DisabledOptimizationsListener listener) {
    std::scoped_lock lock{g_listener_mutex};
    g_listener = listener;
    if (listener) {
        listener(g_disabled_optimizations.load(std::memory_order_relaxed));
    }
}

uint64_t disabled_optimizations() {
    return g_disabled_optimizations.load(std::memory_order_relaxed);
}

// The pointer leads into the calling thread's own cache, and a later fill may overwrite the slot.
// Slots not yet filled never match, as their end is 0.
const RegionCacheEntry* region_cache_lookup(uint64_t address) {
    const uint64_t generation = memory_generation();
    if (generation & 1) {
        return nullptr;
    }
    for (const RegionCacheEntry& entry : t_cache) {
        if (entry.generation == generation && entry.start <= address && address < entry.end) {
            return &entry;
        }
    }
    return nullptr;
}

void region_cache_fill(const GuestRegion& region) {
    // Entries filled inside an exclusive section would outlive the change it makes.
    const uint64_t generation = memory_generation();
    if (generation & 1) {
        return;
    }
    // Round robin: the ninth fill replaces the first.
    t_cache[t_cache_next++ % kCacheEntries] = {generation, region.start, region.end, region.kind,
                                               region.section_offset};
}

bool is_guest_range_mapped(uint64_t address, uint64_t size) {
    if (size == 0) {
        return true;
    }
    if (!(disabled_optimizations() & kDisableRegionCache)) {
        if (const RegionCacheEntry* entry = region_cache_lookup(address);
            entry && entry->end - address >= size) {
            return true;
        }
    }
    GuestMemoryShared lock;
    const std::vector<GuestRegion>& regions = guest_memory_state().regions;
    // A range that would wrap is cut off at the top of the address space.
    const uint64_t end = address + size < address ? ~0ull : address + size;
    uint64_t position = address;
    // Walks adjoining regions: with [0x4000, 0x8000) and [0x8000, 0xC000), address 0x6000 and size
    // 0x4000 move position to 0x8000, then to 0xC000, which passes the end 0xA000. Only the first
    // region is cached.
    for (size_t i = find_guest_region(address); i < regions.size(); ++i) {
        if (regions[i].start > position) {
            return false;
        }
        if (position == address) {
            region_cache_fill(regions[i]);
        }
        position = regions[i].end;
        if (position >= end) {
            return true;
        }
    }
    return false;
}

bool lookup_guest_region(uint64_t address, RegionCacheEntry* out) {
    if (!(disabled_optimizations() & kDisableRegionCache)) {
        if (const RegionCacheEntry* entry = region_cache_lookup(address)) {
            *out = *entry;
            return true;
        }
    }
    GuestMemoryShared lock;
    const std::vector<GuestRegion>& regions = guest_memory_state().regions;
    const size_t i = find_guest_region(address);
    // A start above address means address lies in a gap.
    if (i == regions.size() || regions[i].start > address) {
        return false;
    }
    region_cache_fill(regions[i]);
    *out = {memory_generation(), regions[i].start, regions[i].end, regions[i].kind,
            regions[i].section_offset};
    return true;
}
