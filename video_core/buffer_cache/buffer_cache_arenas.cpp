/*
 * Works out how guest addresses fall into arenas and blocks, and keeps a record of which device
 * memory backs which blocks. The geometry is chosen first, because the shifts that turn addresses
 * into blocks and blocks into arena pages come from it. ResidentRanges holds a sorted, disjoint
 * list in block units, memory offsets included; Gaps reads from it what still lacks memory, and
 * GapBinds turns those gaps into sparse binds. Byte values appear only when a VkSparseMemoryBind
 * is built, by shifting with the block bits.
 */
#include "video_core/buffer_cache/buffer_cache_arenas.h"

#include <algorithm>
#include <bit>

#include "common/assert.h"

namespace VideoCore {

ArenaGeometry ChooseArenaGeometry(uint64_t max_buffer_size, uint64_t sparse_alignment) {
    // A migrated buffer spans two arenas, so twice the arena size must fit the limit.
    uint32_t bits = 30;
    // An 8 GiB limit allows 4 GiB arenas and a 4 GiB limit allows 2 GiB ones; anything lower gets
    // 1 GiB.
    if ((1ull << 33) <= max_buffer_size) {
        bits = 32;
    } else if ((1ull << 32) <= max_buffer_size) {
        bits = 31;
    }
    ArenaGeometry g{};
    g.arena_bits = bits;
    g.arena_size = 1ull << bits;
    g.arena_count = static_cast<uint32_t>(kGuestAddressLimit >> bits);
    if (bits != 32) {
        LOG_INFO("Render.Vulkan", "Buffer arenas of {} MiB (driver buffer limit {} MiB)",
                 g.arena_size >> 20, max_buffer_size >> 20);
    }
    // An alignment of 0 becomes 1, so the rounding below never divides by zero.
    const uint64_t alignment = std::max<uint64_t>(sparse_alignment, 1);
    uint64_t block = std::max<uint64_t>(alignment, 16384);
    // Rounds up to a multiple of the alignment, which matters only when that is no power of two:
    // 0x3000 gives 0x6000, which the assertion then rejects, since block numbers are found by
    // shifting.
    block = (block + alignment - 1) / alignment * alignment;
    ASSERT_MSG(std::has_single_bit(block) && block <= g.arena_size,
               "Sparse block size {} is not a power of 2", block);
    g.block_size = static_cast<uint32_t>(block);
    g.block_bits = static_cast<uint32_t>(std::countr_zero(block));
    g.blocks_per_arena = static_cast<uint32_t>(g.arena_size >> g.block_bits);
    g.blocks_per_arena_bits = bits - g.block_bits;
    return g;
}

BlockSpan RequestBlocks(uint64_t addr, uint64_t size, uint32_t block_bits) {
    ASSERT_MSG(size != 0, "Empty request at {:#x} has no blocks", addr);
    // The last block is inclusive: with 14 block bits, 2 bytes at 0x3FFF give blocks 0 and 1. A
    // size of 0 would step back to the byte before the address.
    return {addr >> block_bits, (addr + size - 1) >> block_bits};
}

ArenaPages RequestArenaPages(const ArenaGeometry& geometry, uint64_t first_block,
                             uint64_t last_block) {
    const uint64_t a = first_block >> geometry.blocks_per_arena_bits;
    const uint64_t b = last_block >> geometry.blocks_per_arena_bits;
    ASSERT_MSG(b >= a && b - a <= 1 && b < geometry.arena_count,
               "Buffer request cannot span more than two VA arena pages");
    return {static_cast<uint32_t>(a), static_cast<uint32_t>(b)};
}

std::vector<ArenaPiece> SplitByArenaPage(const ArenaGeometry& geometry, uint64_t addr,
                                         uint64_t size) {
    std::vector<ArenaPiece> pieces;
    size = ClipToGuest(addr, size);
    const uint64_t end = addr + size;
    // With 30 arena bits, 0x2000 bytes at 0x3FFFF000 become one piece up to 0x40000000 on page 0
    // and one up to 0x40001000 on page 1. A size clipped to zero gives no pieces.
    for (uint64_t piece = addr; piece < end;) {
        const uint64_t page = piece >> geometry.arena_bits;
        const uint64_t page_end = std::min(end, (page + 1) << geometry.arena_bits);
        pieces.push_back({static_cast<uint32_t>(page), piece, page_end});
        piece = page_end;
    }
    return pieces;
}

GuestSpan ReadbackSpan(uint64_t arena_begin, uint64_t arena_end, uint64_t begin, uint64_t end,
                       uint64_t window) {
    // The mask rounds down only if the window is a power of two. With a window of 0x80000, a
    // request for 0x90000 to 0x91000 widens to 0x80000 to 0x100000, then is cut to the arena.
    const uint64_t start = std::max(arena_begin, begin & ~(window - 1));
    return {start, std::min(arena_end, std::max(end, start + window))};
}

// The new range wins over whatever it overlaps; the uncovered ends of older entries survive with
// their own memory.
void ResidentRanges::Insert(const ResidentRange& r) {
    if (r.first >= r.end) {
        return;
    }
    const auto p = std::partition_point(ranges.begin(), ranges.end(),
                                        [&](const ResidentRange& x) { return x.end <= r.first; });
    auto q = p;
    while (q != ranges.end() && q->first <= r.end) {
        ++q;
    }
    size_t at = static_cast<size_t>(p - ranges.begin());
    size_t inserted = 0;
    if (p == q) {
        ranges.insert(p, r);
        inserted = 1;
    } else {
        std::vector<ResidentRange> replacement;
        if (p->first < r.first) {
            replacement.push_back({p->first, r.first, p->memory, p->offset});
        }
        replacement.push_back(r);
        const ResidentRange last = *(q - 1);
        if (r.end < last.end) {
            // The tail's offset moves on by the blocks cut off before it: inserting [3, 6) into
            // [0, 10) at offset 100 leaves [0, 3) at 100 and [6, 10) at 106.
            replacement.push_back({r.end, last.end, last.memory, last.offset + (r.end - last.first)});
        }
        inserted = replacement.size();
        const auto pos = ranges.erase(p, q);
        ranges.insert(pos, replacement.begin(), replacement.end());
    }
    // Neighbours that continue one allocation become one entry.
    size_t i = at == 0 ? 0 : at - 1;
    // Reaches one entry past the inserted ones, so the right-hand neighbour can merge too.
    size_t stop = std::min(ranges.size(), at + inserted + 1);
    while (i + 1 < stop) {
        ResidentRange& x = ranges[i];
        const ResidentRange& y = ranges[i + 1];
        if (x.end == y.first && x.memory == y.memory && x.offset + (x.end - x.first) == y.offset) {
            x.end = y.end;
            ranges.erase(ranges.begin() + static_cast<ptrdiff_t>(i) + 1);
            // The index stays put after a merge, so the grown entry is compared with its next
            // neighbour.
            --stop;
        } else {
            ++i;
        }
    }
}

std::vector<BlockGap> ResidentRanges::Gaps(uint64_t first, uint64_t end) const {
    std::vector<BlockGap> gaps;
    uint64_t cursor = first;
    auto it = std::partition_point(ranges.begin(), ranges.end(),
                                   [&](const ResidentRange& x) { return x.end <= first; });
    for (; it != ranges.end() && it->first < end; ++it) {
        if (it->first > cursor) {
            gaps.push_back({cursor, it->first});
        }
        // For blocks 0 to 10 with [2, 4) and [6, 12) resident, the gaps are [0, 2) and [4, 6); the
        // cursor ends at 12, so no tail is added.
        cursor = std::max(cursor, it->end);
    }
    if (cursor < end) {
        gaps.push_back({cursor, end});
    }
    return gaps;
}

std::vector<VkSparseMemoryBind> ResidentRanges::BindsWithin(uint64_t first, uint64_t end,
                                                            uint32_t block_bits) const {
    std::vector<VkSparseMemoryBind> binds;
    auto it = std::partition_point(ranges.begin(), ranges.end(),
                                   [&](const ResidentRange& x) { return x.end <= first; });
    for (; it != ranges.end() && it->first < end; ++it) {
        const uint64_t s = std::max(it->first, first);
        const uint64_t e = std::min(it->end, end);
        // Resource offsets count from the first block asked for, so that block must sit at offset
        // 0 of the buffer being bound.
        binds.push_back({(s - first) << block_bits, (e - s) << block_bits, it->memory,
                         (it->offset + (s - it->first)) << block_bits, 0});
    }
    return binds;
}

std::vector<VkSparseMemoryBind> GapBinds(const std::vector<BlockGap>& gaps, VkDeviceMemory memory,
                                         uint64_t arena_cpu_addr, uint32_t block_bits) {
    std::vector<VkSparseMemoryBind> binds;
    uint64_t m = 0;
    for (const BlockGap& gap : gaps) {
        const uint64_t size = (gap.end - gap.first) << block_bits;
        binds.push_back({(gap.first << block_bits) - arena_cpu_addr, size, memory, m, 0});
        // Gaps are packed back to back from the start of the allocation, which must hold the sum
        // of their sizes.
        m += size;
    }
    return binds;
}

} // namespace VideoCore
