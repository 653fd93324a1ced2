// Arena sizing, block arithmetic and resident-range bookkeeping of the buffer cache.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/gpu_log_capture.h"
#include "video_core/buffer_cache/buffer_cache_arenas.h"

namespace VideoCore {
namespace {

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kGiB = 1ull << 30;

// One driver limit and sparse alignment with the geometry expected from them; arena_size times
// arena_count is 1 TiB in each row.
struct GeometryCase {
    uint64_t limit;
    uint64_t alignment;
    uint64_t arena_size;
    uint32_t arena_count;
    uint32_t block_size;
    const char* log_line; // null: nothing logged
};

TEST(BufferCacheArenas, GeometryFollowsDriverLimitAndAlignment) {
    const TestSupport::ScopedGpuLogFilter log_filter{"Render.Vulkan:info"};
    // The expected arena is the largest power of two within half the driver limit, held between 1
    // and 4 GiB: 6 GiB halves to 3 and gives 2, while 4 GiB - 1 halves to just under 2 and gives
    // 1. Blocks take the alignment but are at least 16 KiB, so 4096 becomes 16384. The rows with
    // full 4 GiB arenas expect no log line.
    const GeometryCase cases[] = {
        {6 * kGiB, 65536, 2 * kGiB, 512, 65536, "Buffer arenas of 2048 MiB (driver buffer limit 6144 MiB)"},
        {8 * kGiB, 65536, 4 * kGiB, 256, 65536, nullptr},
        {1 * kGiB, 65536, 1 * kGiB, 1024, 65536, "Buffer arenas of 1024 MiB (driver buffer limit 1024 MiB)"},
        // lavapipe: 4 GiB - 1 and 4 KiB sparse alignment.
        {4 * kGiB - 1, 4096, 1 * kGiB, 1024, 16384, "Buffer arenas of 1024 MiB (driver buffer limit 4095 MiB)"},
        {4 * kGiB, 4096, 2 * kGiB, 512, 16384, "(driver buffer limit 4096 MiB)"},
        {~0ull, 1, 4 * kGiB, 256, 16384, nullptr},
    };
    for (const GeometryCase& c : cases) {
        SCOPED_TRACE(c.limit);
        // Capture surrounds the single call, so the text found belongs to this row alone.
        testing::internal::CaptureStderr();
        const ArenaGeometry g = ChooseArenaGeometry(c.limit, c.alignment);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(g.arena_size, c.arena_size);
        // The arenas must tile the 40-bit guest address space exactly, for example 512 arenas of 2
        // GiB.
        EXPECT_EQ(uint64_t{g.arena_count} * g.arena_size, 1ull << 40);
        EXPECT_EQ(g.arena_count, c.arena_count);
        EXPECT_EQ(g.block_size, c.block_size);
        // The shift counts must match the sizes exactly, because addresses and block numbers are
        // converted with shifts.
        EXPECT_EQ(1u << g.block_bits, g.block_size);
        EXPECT_EQ(uint64_t{g.blocks_per_arena} * g.block_size, g.arena_size);
        EXPECT_EQ(1u << g.blocks_per_arena_bits, g.blocks_per_arena);
        if (c.log_line) {
            EXPECT_NE(log.find(c.log_line), std::string::npos) << log;
        } else {
            EXPECT_EQ(log, "");
        }
    }
}

TEST(BufferCacheArenasDeathTest, BlockSizeMustBeAPowerOfTwo) {
    // 48 KiB is above the 16 KiB minimum, so raising small alignments cannot hide that it has two
    // bits set. EXPECT_EXIT runs the call in a child process, which must end with code 23.
    EXPECT_EXIT(ChooseArenaGeometry(8 * kGiB, 48 * 1024), testing::ExitedWithCode(23),
                "Sparse block size 49152 is not a power of 2");
}

TEST(BufferCacheArenas, RequestBlocksAndArenaPages) {
    const ArenaGeometry g = ChooseArenaGeometry(8 * kGiB, 65536); // 4 GiB arenas, 64 KiB blocks
    // Block numbers run on across arenas instead of restarting in each one. With 65536 blocks per
    // arena, the byte at 4 GiB is in block 65536, which is arena page 1.
    struct Case {
        uint64_t addr, size, first, last;
        uint32_t page_a, page_b;
    } cases[] = {
        {0, 1, 0, 0, 0, 0},
        {0x10000 - 1, 2, 0, 1, 0, 0},
        {4 * kGiB - 1, 2, 65535, 65536, 0, 1},             // straddles two arena pages
        {(1ull << 40) - 4096, 4096, (1ull << 24) - 1, (1ull << 24) - 1, 255, 255}, // last page
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.addr);
        const BlockSpan span = RequestBlocks(c.addr, c.size, g.block_bits);
        EXPECT_EQ(span.first, c.first);
        // The last block is inclusive: two bytes from 0xFFFF touch blocks 0 and 1.
        EXPECT_EQ(span.last, c.last);
        const ArenaPages pages = RequestArenaPages(g, span.first, span.last);
        EXPECT_EQ(pages.first, c.page_a);
        EXPECT_EQ(pages.last, c.page_b);
    }
}

TEST(BufferCacheArenas, GuestRangeEndsAtTheAddressLimit) {
    // A range is inside when its end does not pass 2^40, so an empty range exactly at the limit
    // still counts. For ~0 with size 2 the sum wraps to 1, so comparing the plain sum with the
    // limit would wrongly accept it.
    const struct {
        uint64_t addr, size;
        bool inside;
    } cases[] = {
        {0, 0, true},
        {(1ull << 40) - 1, 1, true},
        {(1ull << 40) - 4096, 4096, true},
        {(1ull << 40), 0, true},
        {(1ull << 40) - 4096, 4097, false},
        {(1ull << 40), 1, false},
        {0xFFFFFFFFFFull, 0xFFFFFFFFull, false}, // 40-bit base plus a large size
        {~0ull, 2, false},                       // would wrap around zero
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsGuestRange(c.addr, c.size), c.inside) << std::hex << c.addr << " " << c.size;
    }
}

TEST(BufferCacheArenasDeathTest, EmptyAndWideRequestsStop) {
    const ArenaGeometry g = ChooseArenaGeometry(8 * kGiB, 65536);
    // An empty request at an arena-page start would wrap its last block below its first.
    EXPECT_EXIT(RequestBlocks(0, 0, g.block_bits), testing::ExitedWithCode(23), "Empty request");
    // The last block is inclusive, so blocks 0 to 131072 reach from arena page 0 into page 2, one
    // page more than a request may touch.
    EXPECT_EXIT(RequestArenaPages(g, 0, 2 * g.blocks_per_arena), testing::ExitedWithCode(23),
                "Buffer request cannot span more than two VA arena pages");
}

// Turns a small number into a distinct handle. The tests only store and compare these handles, so
// no device is needed.
VkDeviceMemory Memory(uintptr_t n) {
    return reinterpret_cast<VkDeviceMemory>(n);
}

TEST(BufferCacheArenas, GapsAndBindsAroundAResidentRange) {
    ResidentRanges ranges;
    // Ranges are half-open: this one covers blocks 12, 13 and 14, backed from block 0 of its
    // allocation.
    ranges.Insert({12, 15, Memory(1), 0});
    const std::vector<BlockGap> gaps = ranges.Gaps(10, 21); // blocks [10, 20]
    ASSERT_EQ(gaps, (std::vector<BlockGap>{{10, 12}, {15, 21}}));
    const uint32_t bits = 16;
    const uint64_t arena = 0;
    // The gaps are packed without holes into one new allocation. The first takes 2 blocks at
    // memory offset 0 and the second 6 blocks at offset 2, so 8 new blocks serve a request of 11.
    const std::vector<VkSparseMemoryBind> binds = GapBinds(gaps, Memory(2), arena, bits);
    ASSERT_EQ(binds.size(), 2u);
    EXPECT_EQ(binds[0].resourceOffset, 10ull << bits);
    EXPECT_EQ(binds[0].size, 2ull << bits);
    EXPECT_EQ(binds[0].memoryOffset, 0u);
    EXPECT_EQ(binds[1].resourceOffset, 15ull << bits);
    EXPECT_EQ(binds[1].size, 6ull << bits);
    EXPECT_EQ(binds[1].memoryOffset, 2ull << bits);
    EXPECT_TRUE(ranges.Gaps(12, 15).empty());
    EXPECT_TRUE(ranges.Gaps(13, 14).empty());
}

TEST(BufferCacheArenas, InsertSplitsReplacesAndMerges) {
    const VkDeviceMemory a = Memory(1), b = Memory(2);
    // Neighbours merge only if they share the memory and their offsets continue: [2, 5) at offset
    // 0 is followed by offset 3, not 7. A new range replaces what it overlaps, and an entry that
    // loses its front has its offset moved along, so [6, 10) at 0 cut at block 8 becomes [8, 10)
    // at 2.
    struct Case {
        const char* name;
        std::vector<ResidentRange> before;
        ResidentRange insert;
        std::vector<ResidentRange> after;
    } cases[] = {
        {"continues the allocation", {{2, 5, a, 0}}, {5, 8, a, 3}, {{2, 8, a, 0}}},
        {"fills the hole between", {{2, 5, a, 0}, {8, 10, a, 6}}, {5, 8, a, 3}, {{2, 10, a, 0}}},
        {"other memory stays apart", {{2, 5, a, 0}}, {5, 8, b, 0}, {{2, 5, a, 0}, {5, 8, b, 0}}},
        {"not the following offset", {{2, 5, a, 0}}, {5, 8, a, 7}, {{2, 5, a, 0}, {5, 8, a, 7}}},
        {"inside an entry splits it", {{0, 10, a, 0}}, {4, 6, b, 0},
         {{0, 4, a, 0}, {4, 6, b, 0}, {6, 10, a, 6}}},
        {"over two entries", {{0, 4, a, 0}, {6, 10, b, 0}}, {2, 8, a, 20},
         {{0, 2, a, 0}, {2, 8, a, 20}, {8, 10, b, 2}}},
        {"before everything", {{10, 12, a, 0}}, {0, 2, b, 0}, {{0, 2, b, 0}, {10, 12, a, 0}}},
        {"empty range ignored", {{10, 12, a, 0}}, {5, 5, b, 0}, {{10, 12, a, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResidentRanges ranges;
        // The starting state also goes through Insert, so the ranges of a before list must neither
        // overlap nor be mergeable, or the state would differ from the one listed.
        for (const ResidentRange& r : c.before) {
            ranges.Insert(r);
        }
        ranges.Insert(c.insert);
        EXPECT_EQ(ranges.Ranges(), c.after);
    }
}

TEST(BufferCacheArenas, MigrationBindsClipToTheNewBuffer) {
    ResidentRanges ranges;
    const uint32_t bits = 14;
    ranges.Insert({100, 110, Memory(1), 4});
    ranges.Insert({200, 210, Memory(2), 0});
    ranges.Insert({300, 310, Memory(3), 0});
    // Resource offsets count from the new buffer's first block, 105. Blocks 200 to 204 therefore
    // land at 95, the part from 205 on is clipped, and the range at 300 yields no bind.
    const std::vector<VkSparseMemoryBind> binds = ranges.BindsWithin(105, 205, bits);
    ASSERT_EQ(binds.size(), 2u);
    EXPECT_EQ(binds[0].resourceOffset, 0u);
    EXPECT_EQ(binds[0].size, 5ull << bits);
    EXPECT_EQ(binds[0].memory, Memory(1));
    EXPECT_EQ(binds[0].memoryOffset, 9ull << bits); // block 4 of the allocation plus 5 clipped
    EXPECT_EQ(binds[1].resourceOffset, 95ull << bits);
    EXPECT_EQ(binds[1].size, 5ull << bits);
    EXPECT_EQ(binds[1].memoryOffset, 0u);
}

TEST(BufferArenas, ReadbackPiecesPerArenaPage) {
    const ArenaGeometry g = ChooseArenaGeometry(4 * kGiB - 1, 4096); // 1 GiB arenas
    // 3 GiB from 16 MiB below the first boundary: four pieces, each inside one arena page.
    const std::vector<ArenaPiece> pieces = SplitByArenaPage(g, kGiB - (16 << 20), 3 * kGiB);
    ASSERT_EQ(pieces.size(), 4u);
    EXPECT_EQ(pieces[0].page, 0u);
    EXPECT_EQ(pieces[0].end, kGiB);
    EXPECT_EQ(pieces[3].page, 3u);
    EXPECT_EQ(pieces[3].end, 4 * kGiB - (16 << 20));
    // Past the guest address space nothing is split.
    EXPECT_TRUE(SplitByArenaPage(g, (1ull << 40) + 5, 100).empty());
    // The oversized length is cut at the end of the address space instead of wrapping, which
    // leaves one piece for the final 4096 bytes.
    EXPECT_EQ(SplitByArenaPage(g, (1ull << 40) - 4096, ~0ull).size(), 1u);

    // Readback spans grow outward to multiples of this 512 KiB window. Bytes 0x90008 to 0x90010 of
    // the arena widen to 0x80000 to 0x100000, while an end already on a multiple, such as 3 * W,
    // stays put.
    constexpr uint64_t W = 0x80000;
    struct Case {
        uint64_t begin, end;
        GuestSpan span;
    } cases[] = {
        {kGiB + 0x90008, kGiB + 0x90010, {kGiB + 0x80000, kGiB + 0x100000}},
        {kGiB + 8, kGiB + 3 * W, {kGiB, kGiB + 3 * W}},
        {2 * kGiB - 8, 2 * kGiB, {2 * kGiB - W, 2 * kGiB}}, // never past the arena
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ReadbackSpan(kGiB, 2 * kGiB, c.begin, c.end, W), c.span);
    }
}

} // namespace
} // namespace VideoCore
