#pragma once
// The arena layout of the buffer cache: every guest address has a fixed place in one of a set of
// sparse arena buffers, cut into sparse blocks that are backed by memory on first use. Pure
// arithmetic and bookkeeping, so that it can be checked without a device.
#include <cstdint>
#include <vector>

#include <vulkan/vulkan_core.h>

namespace VideoCore {

// Guest memory ends below this; the arena table, the page table and the page trackers cover
// exactly [0, kGuestAddressLimit).
constexpr uint64_t kGuestAddressLimit = 1ull << 40;

// True when [addr, addr + size) lies inside the guest address space (overflow-safe).
constexpr bool IsGuestRange(uint64_t addr, uint64_t size) {
    return addr <= kGuestAddressLimit && size <= kGuestAddressLimit - addr;
}

// The part of [addr, addr + size) inside the guest address space (possibly empty): nothing past
// it is tracked or held.
constexpr uint64_t ClipToGuest(uint64_t addr, uint64_t size) {
    if (addr >= kGuestAddressLimit) {
        return 0;
    }
    return size < kGuestAddressLimit - addr ? size : kGuestAddressLimit - addr;
}

struct ArenaGeometry {
    uint32_t arena_bits;            // 32, 31 or 30
    uint64_t arena_size;
    uint32_t arena_count;           // 2^40 / arena_size
    uint32_t block_size;            // sparse block, a power of two of at least 16 KiB
    uint32_t block_bits;
    uint32_t blocks_per_arena;
    uint32_t blocks_per_arena_bits;

    // Blocks in the whole guest address space.
    uint64_t TotalBlocks() const { return kGuestAddressLimit >> block_bits; }
};

// Arenas of the largest size whose double fits the driver's buffer limit (4 GiB at most, 1 GiB
// at least; a size below 4 GiB is logged); blocks of the sparse alignment, at least 16 KiB.
// Stops when that block size is not a power of two.
ArenaGeometry ChooseArenaGeometry(uint64_t max_buffer_size, uint64_t sparse_alignment);

// Inclusive block span of a non-empty request.
struct BlockSpan {
    uint64_t first;
    uint64_t last;
};
// Stops on an empty request: its last block would wrap below its first.
BlockSpan RequestBlocks(uint64_t addr, uint64_t size, uint32_t block_bits);

// Blocks [first, end) of the guest address space backed by memory from block `offset` of the
// allocation on. The offset counts blocks, as first and end do, so that splits and merges stay in
// one unit.
struct ResidentRange {
    uint64_t first;
    uint64_t end;
    VkDeviceMemory memory;
    uint64_t offset;
    bool operator==(const ResidentRange&) const = default;
};

struct BlockGap {
    uint64_t first;
    uint64_t end;
    bool operator==(const BlockGap&) const = default;
};

// Resident ranges sorted by block, never overlapping; neighbours that continue one allocation
// are merged.
class ResidentRanges {
public:
    void Insert(const ResidentRange& range);
    // The parts of [first, end) that no range covers, ascending.
    std::vector<BlockGap> Gaps(uint64_t first, uint64_t end) const;
    // The ranges clipped to [first, end) as binds into a buffer whose block 0 is `first`.
    std::vector<VkSparseMemoryBind> BindsWithin(uint64_t first, uint64_t end,
                                                uint32_t block_bits) const;
    const std::vector<ResidentRange>& Ranges() const { return ranges; }

private:
    std::vector<ResidentRange> ranges;
};

// Binds of freshly allocated memory over the gaps, the memory filled in gap order.
std::vector<VkSparseMemoryBind> GapBinds(const std::vector<BlockGap>& gaps, VkDeviceMemory memory,
                                         uint64_t arena_cpu_addr, uint32_t block_bits);

// Which arena pages a request covers; stops when it spans more than two.
struct ArenaPages {
    uint32_t first;
    uint32_t last;
};
ArenaPages RequestArenaPages(const ArenaGeometry& geometry, uint64_t first_block,
                             uint64_t last_block);

// The pieces of a guest range that end at arena-page boundaries: [begin, end) and the page index.
struct ArenaPiece {
    uint32_t page;
    uint64_t begin;
    uint64_t end;
};
std::vector<ArenaPiece> SplitByArenaPage(const ArenaGeometry& geometry, uint64_t addr,
                                         uint64_t size);

// What a readback of the piece [begin, end) downloads from an arena buffer covering
// [arena_begin, arena_end): at least the readback window from the window boundary at or below
// begin, never outside the arena.
struct GuestSpan {
    uint64_t begin;
    uint64_t end;
    bool operator==(const GuestSpan&) const = default;
};
GuestSpan ReadbackSpan(uint64_t arena_begin, uint64_t arena_end, uint64_t begin, uint64_t end,
                       uint64_t window);

} // namespace VideoCore
