#pragma once
// The PS4 address range of the host process, the backing section every guest
// mapping is a view of, and the tables describing both. Every guest address is a
// host address: the game's code runs natively.
#include <cstdint>
#include <span>

#include "platform/virtual_memory.h"

constexpr uint64_t kGuestRangeBase = 0x1000000000ull; // 64 GiB
constexpr uint64_t kGuestRangeEnd = 0xFC00000000ull;  // 1008 GiB, exclusive
constexpr uint64_t kGuestPage = 0x4000;               // guest addresses, sizes, offsets
constexpr uint64_t kHostGranule = 0x10000;            // placeholders and in-use parts
constexpr uint64_t kFlexibleAreaSize = 0x40000000;    // 1 GiB
constexpr uint64_t kFlexiblePageCount = kFlexibleAreaSize / kGuestPage;
constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kDefaultDirectBudget = 5056 * kMiB;
constexpr uint64_t kNeoDirectBudget = 5568 * kMiB;

constexpr uint32_t kErrorInvalid = 0x80020016;   // EINVAL
constexpr uint32_t kErrorNoMemory = 0x8002000C;  // ENOMEM

// Map flags; other bits are ignored.
constexpr uint32_t kMapFixed = 0x10;
constexpr uint32_t kMapNoOverwrite = 0x80;

// PS4 protection bits.
constexpr uint32_t kProtCpuRead = 0x01;
constexpr uint32_t kProtCpuWrite = 0x02;
constexpr uint32_t kProtCpuExec = 0x04;
constexpr uint32_t kProtGpuRead = 0x10;
constexpr uint32_t kProtGpuWrite = 0x20;
constexpr uint32_t kProtValidMask = 0x37;

// Host access masks (also the flags of low_map).
constexpr uint32_t kAccessRead = 1;
constexpr uint32_t kAccessWrite = 2;
constexpr uint32_t kAccessExecute = 4;

enum class RegionKind : uint32_t { Direct = 2, Flexible = 3 };

struct HostRegion {
    uint64_t start;
    uint64_t end; // exclusive
    uint64_t section_offset; // meaningful when mapped
    uint32_t mapped; // 0 placeholder, 1 a view of the section
};

struct InUsePart {
    uint64_t start;
    uint64_t end;
};

struct GuestRegion {
    uint64_t start;
    uint64_t end; // exclusive
    RegionKind kind;
    uint32_t protection; // PS4 bits as the game passed them
    uint32_t memory_type; // the direct block's; 0 for Flexible
    uint32_t reserved;
    uint64_t section_offset;
};

uint32_t access_mask_of_protection(uint32_t ps4_protection);
Platform::HostProtection host_protection_of_mask(uint32_t access_mask);

// Reserves the range; does nothing once the host-region table has entries.
void reserve_guest_range();
// Creates the backing section and its host view once.
void ensure_direct_memory_pool();

void set_neo_mode(bool on);
bool is_neo_mode();
// Bytes of the direct-memory pool; DUSKREND_DMEM_MB is read on the first call.
uint64_t direct_memory_budget();

// The host's own read-write view of the whole backing section (null before it exists).
uint8_t* host_view_base();
uint64_t backing_section_size();
bool commit_on_map();

// The caller holds guest_memory_lock exclusively for all of these.
uint32_t map_guest_range(uint64_t* address, uint64_t size, uint32_t protection, uint32_t flags,
                         uint64_t alignment, RegionKind kind, uint32_t memory_type,
                         uint64_t section_offset);
// 0, 0x80020016, or 0x8002000C with nothing changed when the region table cannot grow.
uint32_t unmap_guest_range(uint64_t address, uint64_t size);
// -1 when a split could not be made: that region stays whole, the rest still goes.
int remove_guest_regions(uint64_t start, uint64_t end);
int split_guest_region(uint64_t address);
size_t carve_placeholder(uint64_t start, uint64_t end);
void map_host_view(size_t entry, Platform::HostProtection protection);
int protect_host_range(uint64_t start, uint64_t size, uint32_t access_mask);

// First page index of a run of count free flexible pages (lowest start), or -1.
int64_t take_flexible_pages(uint64_t count);
// Frees the pages of [section_offset, +size) and zeroes their bytes.
void release_flexible_pages(uint64_t section_offset, uint64_t size);

// Index of the first region whose end is above address (the table size when none).
size_t find_guest_region(uint64_t address);

// The tables; read them under the lock (shared or exclusive).
std::span<const GuestRegion> guest_regions();
std::span<const HostRegion> host_regions();
std::span<const InUsePart> in_use_parts();
uint64_t guest_range_base();
uint64_t guest_range_end();

uint64_t flexible_bytes_in_use();
uint64_t fixed_maps_over_mapped();

// Region cache of the calling thread.
struct RegionCacheEntry {
    uint64_t generation;
    uint64_t start;
    uint64_t end;
    RegionKind kind;
    // Where start lies in the backing section.
    uint64_t section_offset;
};
const RegionCacheEntry* region_cache_lookup(uint64_t address);
void region_cache_fill(const GuestRegion& region);

// Bit 0 turns the region cache off.
constexpr uint64_t kDisableRegionCache = 1;
void set_disabled_optimizations(uint64_t mask);
uint64_t disabled_optimizations();
// Told the mask at once and after every change (the GPU side keeps its own copy); null stops.
using DisabledOptimizationsListener = void (*)(uint64_t mask);
void set_disabled_optimizations_listener(DisabledOptimizationsListener listener);

// True when [address, address + size) lies wholly in mapped guest memory; size 0 is true.
bool is_guest_range_mapped(uint64_t address, uint64_t size);
// Fills start, end and kind of the region containing address; false when none does.
bool lookup_guest_region(uint64_t address, RegionCacheEntry* out);

// "STOP: <what> failed at <address> (+<size>), error <error>" and exit code 21.
[[noreturn]] void stop_host_failure(const char* what, uint64_t address, uint64_t size,
                                    uint64_t error);
