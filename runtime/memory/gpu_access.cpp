#include "runtime/memory/gpu_access.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "runtime/kernel/process/process_clock.h"
#include "runtime/memory/guest_memory_lock.h"
#include "runtime/memory/guest_memory_state.h"

namespace {

constexpr uint64_t kSmallCopy = 64;
constexpr uint64_t kToggleIntervalNs = 250'000'000;

// Small copies land as naturally aligned stores, so an aligned label or fence value is
// written by one store.
void store_small(uint8_t* target, const uint8_t* source, uint64_t size) {
    while (size != 0) {
        const uint64_t at = reinterpret_cast<uint64_t>(target);
        uint64_t step = 1;
        if (size >= 8 && at % 8 == 0) {
            step = 8;
        } else if (size >= 4 && at % 4 == 0) {
            step = 4;
        } else if (size >= 2 && at % 2 == 0) {
            step = 2;
        }
        switch (step) {
        case 8: {
            uint64_t v;
            std::memcpy(&v, source, 8);
            __atomic_store_n(reinterpret_cast<uint64_t*>(target), v, __ATOMIC_RELAXED);
            break;
        }
        case 4: {
            uint32_t v;
            std::memcpy(&v, source, 4);
            __atomic_store_n(reinterpret_cast<uint32_t*>(target), v, __ATOMIC_RELAXED);
            break;
        }
        case 2: {
            uint16_t v;
            std::memcpy(&v, source, 2);
            __atomic_store_n(reinterpret_cast<uint16_t*>(target), v, __ATOMIC_RELAXED);
            break;
        }
        default:
            __atomic_store_n(target, *source, __ATOMIC_RELAXED);
        }
        target += step;
        source += step;
        size -= step;
    }
}

void toggle_file_loop(std::string path) {
    uint64_t last = ~0ull;
    for (;;) {
        const uint64_t value = read_toggle_file(path.c_str());
        if (value != last) {
            last = value;
            set_disabled_optimizations(value);
            std::printf("Runtime: disabled optimizations mask=%llu\n",
                        static_cast<unsigned long long>(value));
            std::fflush(stdout);
        }
        sleep_ns(kToggleIntervalNs);
    }
}

} // namespace

uint64_t read_toggle_file(const char* path) {
    FILE* file = std::fopen(path, "r");
    if (!file) {
        return 0;
    }
    unsigned long long value = 0;
    if (std::fscanf(file, "%llu", &value) != 1) {
        value = 0;
    }
    std::fclose(file);
    return value;
}

void register_gpu_memory_callbacks(GpuMemoryCallback mapped, GpuMemoryCallback unmapped,
                                   GpuMemoryCallback written) {
    static bool toggle_started = false;
    if (const char* path = std::getenv("DUSKREND_TOGGLE_FILE"); path && !toggle_started) {
        toggle_started = true;
        std::thread(toggle_file_loop, std::string(path)).detach();
    }
    {
        GuestMemoryExclusive lock;
        set_gpu_memory_callback(GpuNoticeKind::Mapped, mapped);
        set_gpu_memory_callback(GpuNoticeKind::Unmapped, unmapped);
        set_gpu_memory_callback(GpuNoticeKind::Written, written);
        for (const GuestRegion& region : guest_regions()) {
            queue_gpu_memory_notification(GpuNoticeKind::Mapped, region.start,
                                          region.end - region.start);
        }
    }
    deliver_gpu_memory_notifications();
}

namespace {

// Calls visit(region, position, piece) for each mapped piece of [address, address + size) in
// order, under the shared lock; false at the first byte that is not mapped. size is not 0 and
// the range does not wrap.
template <typename Visit>
bool for_each_mapped_piece(uint64_t address, uint64_t size, Visit&& visit) {
    GuestMemoryShared lock;
    const std::span<const GuestRegion> regions = guest_regions();
    const uint64_t end = address + size;
    uint64_t position = address;
    for (size_t i = find_guest_region(address); position < end; ++i) {
        if (i >= regions.size() || regions[i].start > position) {
            return false;
        }
        const uint64_t piece = std::min(regions[i].end, end) - position;
        visit(regions[i], position, piece);
        position += piece;
    }
    return true;
}

} // namespace

bool write_guest_memory(uint64_t address, const void* source, uint64_t size) {
    if (size == 0) {
        return true;
    }
    if (address + size < address) {
        return false;
    }
    const auto* from = static_cast<const uint8_t*>(source);
    return for_each_mapped_piece(
        address, size, [&](const GuestRegion& region, uint64_t position, uint64_t piece) {
            uint8_t* target =
                host_view_base() + region.section_offset + (position - region.start);
            if (piece > kSmallCopy) {
                std::memcpy(target, from + (position - address), piece);
            } else {
                store_small(target, from + (position - address), piece);
            }
        });
}

namespace {

// Walks [address, address + size), which must not wrap, under the shared lock: gap(offset,
// length) for unmapped bytes, piece(offset, host bytes, length) for mapped ones, offsets from
// address. Either returns false to stop the walk, which then returns false.
template <typename Gap, typename Piece>
bool walk_guest_range(uint64_t address, uint64_t size, Gap&& gap, Piece&& piece) {
    GuestMemoryShared lock;
    const std::span<const GuestRegion> regions = guest_regions();
    const uint64_t end = address + size;
    uint64_t position = address;
    for (size_t i = find_guest_region(address); position < end; ++i) {
        const uint64_t gap_end = i < regions.size() ? std::min(regions[i].start, end) : end;
        if (gap_end > position) {
            if (!gap(position - address, gap_end - position)) {
                return false;
            }
            position = gap_end;
        }
        if (i >= regions.size() || position >= end) {
            break;
        }
        const uint64_t length = std::min(regions[i].end, end) - position;
        if (!piece(position - address,
                   host_view_base() + regions[i].section_offset + (position - regions[i].start),
                   length)) {
            return false;
        }
        position += length;
    }
    return true;
}

// The region the calling thread's region cache holds over all of [address, address + size),
// else null. What is read through it counts only while its generation still holds afterwards
// (generation_holds): a small read then takes neither the lock nor the search.
const RegionCacheEntry* cached_region_over(uint64_t address, uint64_t size) {
    if (disabled_optimizations() & kDisableRegionCache) {
        return nullptr;
    }
    const RegionCacheEntry* entry = region_cache_lookup(address);
    return entry != nullptr && entry->end - address >= size ? entry : nullptr;
}

const uint8_t* host_bytes_of(const RegionCacheEntry& entry, uint64_t address) {
    return host_view_base() + entry.section_offset + (address - entry.start);
}

// No exclusive section began since the entry's generation was read: the bytes read in between
// are what a read under the shared lock would have given.
bool generation_holds(uint64_t generation) {
    std::atomic_thread_fence(std::memory_order_acquire);
    return memory_generation() == generation;
}

// Loads ahead the host lines of [from, from + bytes). Callers keep it within the region: the
// host view past it may belong to another mapping.
void prefetch_lines(const uint8_t* from, uint64_t bytes) {
    for (uint64_t line = 0; line < bytes; line += 64) {
        __builtin_prefetch(from + line);
    }
}

// The compare through the thread's region cache when it holds the whole range and no exclusive
// section began meanwhile; nothing otherwise.
std::optional<bool> cached_region_equals(uint64_t address, const void* bytes, uint64_t size) {
    const RegionCacheEntry* entry = cached_region_over(address, size);
    if (entry == nullptr) {
        return std::nullopt;
    }
    const uint64_t generation = entry->generation;
    const bool equal = std::memcmp(bytes, host_bytes_of(*entry, address), size) == 0;
    if (!generation_holds(generation)) {
        return std::nullopt;
    }
    return equal;
}

} // namespace

void read_guest_memory_sparse(uint64_t address, void* buffer, uint64_t size) {
    if (size == 0) {
        return;
    }
    auto* out = static_cast<uint8_t*>(buffer);
    if (address + size < address) {
        std::memset(out, 0, size);
        return;
    }
    walk_guest_range(
        address, size,
        [out](uint64_t offset, uint64_t length) {
            std::memset(out + offset, 0, length);
            return true;
        },
        [out](uint64_t offset, const uint8_t* host, uint64_t length) {
            std::memcpy(out + offset, host, length);
            return true;
        });
}

void read_guest_memory_sparse_ahead(uint64_t address, void* buffer, uint64_t size,
                                    uint64_t ahead) {
    if (size == 0 || address + size < address) {
        read_guest_memory_sparse(address, buffer, size);
        return;
    }
    if (const RegionCacheEntry* entry = cached_region_over(address, size)) {
        const uint64_t generation = entry->generation;
        const uint8_t* host = host_bytes_of(*entry, address);
        std::memcpy(buffer, host, size);
        if (generation_holds(generation)) {
            prefetch_lines(host + size, std::min(ahead, entry->end - address - size));
            return;
        }
    }
    GuestMemoryShared lock;
    const std::span<const GuestRegion> regions = guest_regions();
    const size_t i = find_guest_region(address);
    if (i == regions.size() || regions[i].start > address || regions[i].end - address < size) {
        // Gaps or several regions: the plain walk (its hold nests in this one).
        read_guest_memory_sparse(address, buffer, size);
        return;
    }
    const uint8_t* host =
        host_view_base() + regions[i].section_offset + (address - regions[i].start);
    std::memcpy(buffer, host, size);
    prefetch_lines(host + size, std::min(ahead, regions[i].end - address - size));
}

bool guest_memory_equals(uint64_t address, const void* bytes, uint64_t size) {
    if (size == 0) {
        return true;
    }
    const auto* in = static_cast<const uint8_t*>(bytes);
    const auto all_zero = [](const uint8_t* p, uint64_t n) {
        return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
    };
    if (address + size < address) {
        return all_zero(in, size);
    }
    if (const std::optional<bool> equal = cached_region_equals(address, in, size)) {
        return *equal;
    }
    return walk_guest_range(
        address, size,
        [&](uint64_t offset, uint64_t length) { return all_zero(in + offset, length); },
        [in](uint64_t offset, const uint8_t* host, uint64_t length) {
            return std::memcmp(in + offset, host, length) == 0;
        });
}

bool guest_memory_mapped_equals(uint64_t address, const void* bytes, uint64_t size) {
    if (size == 0) {
        return true;
    }
    if (address + size < address) {
        return false;
    }
    if (const std::optional<bool> equal = cached_region_equals(address, bytes, size)) {
        return *equal;
    }
    // The clamp also fills the thread's region cache: the next check is the one above.
    return clamp_to_mapped(address, size) == size && guest_memory_equals(address, bytes, size);
}

void read_guest_memory_sparse_all(const GuestSparseRead* reads, size_t count) {
    if (count == 0) {
        return;
    }
    // The reads' own holds nest inside this one and cost no lock.
    GuestMemoryShared lock;
    for (size_t i = 0; i < count; ++i) {
        read_guest_memory_sparse(reads[i].address, reads[i].buffer, reads[i].size);
    }
}

uint64_t clamp_to_mapped(uint64_t address, uint64_t size) {
    if (size == 0) {
        return 0;
    }
    if (!(disabled_optimizations() & kDisableRegionCache)) {
        if (const RegionCacheEntry* entry = region_cache_lookup(address);
            entry && entry->end - address >= size) {
            return size;
        }
    }
    GuestMemoryShared lock;
    const std::span<const GuestRegion> regions = guest_regions();
    size_t i = find_guest_region(address);
    if (i == regions.size() || regions[i].start > address) {
        return 0;
    }
    if (memory_generation() % 2 == 0) {
        region_cache_fill(regions[i]);
    }
    uint64_t covered = 0;
    for (; i < regions.size() && regions[i].start <= address + covered && covered < size; ++i) {
        covered = regions[i].end - address;
    }
    return std::min(covered, size);
}

bool guest_range_protection(uint64_t address, uint64_t size, uint32_t* protection) {
    if (size == 0) {
        *protection = kProtValidMask;
        return true;
    }
    if (address + size < address) {
        return false;
    }
    uint32_t common = kProtValidMask;
    if (!for_each_mapped_piece(address, size, [&](const GuestRegion& region, uint64_t, uint64_t) {
            common &= region.protection;
        })) {
        return false;
    }
    *protection = common;
    return true;
}

uint8_t* guest_host_view(uint64_t address) {
    GuestMemoryShared lock;
    const std::span<const GuestRegion> regions = guest_regions();
    const size_t i = find_guest_region(address);
    if (i >= regions.size() || regions[i].start > address) {
        return nullptr;
    }
    return host_view_base() + regions[i].section_offset + (address - regions[i].start);
}

void protect_guest_for_gpu(uint64_t address, uint64_t size, bool allow_read, bool allow_write) {
    uint32_t wanted = kAccessExecute;
    wanted |= allow_read ? kAccessRead : 0;
    wanted |= allow_write ? kAccessRead | kAccessWrite : 0;
    const uint64_t end = address + size < address ? ~0ull : address + size;
    GuestMemoryShared lock;
    const std::span<const GuestRegion> regions = guest_regions();
    for (size_t i = find_guest_region(address); i < regions.size() && regions[i].start < end;
         ++i) {
        const uint64_t from = std::max(regions[i].start, address);
        const uint64_t to = std::min(regions[i].end, end);
        // Host failures leave the protection as it was; tracking then only sees fewer faults.
        (void)protect_host_range(from, to - from,
                                 wanted & access_mask_of_protection(regions[i].protection));
    }
}
