// Seeded random calls of the direct-memory natives with hostile and ordinary arguments: after
// every call the block table stays consistent with itself and with the region table.
#include <algorithm>
#include <random>
#include <vector>

#include "runtime/kernel/memory/memory_natives.h"
#include "runtime/memory/direct_memory_counters.h"
#include "tests/runtime_memory/guest_memory_fixture.h"

namespace {

using namespace libkernel;

// The block table lives outside the fixture, so it is reset both before and after the test; blocks
// left by another test would otherwise break the byte counts. The reset in TearDown runs while the
// guest range still exists.
class DirectMemoryFuzz : public GuestRangeTest {
protected:
    void SetUp() override {
        GuestRangeTest::SetUp();
        reset_direct_memory_for_test();
    }
    void TearDown() override {
        reset_direct_memory_for_test();
        GuestRangeTest::TearDown();
    }
};

// A third of the values are edges, a third are page multiples from 0 to 0xFC000 that can succeed,
// and a third are raw 64-bit numbers.
uint64_t pick(std::mt19937_64& random) {
    // Zero, an unaligned half page, the 5056 MiB budget itself, the largest page multiple that is
    // positive as int64_t, and values that turn negative or wrap once a length is added:
    // 0xFFFFFFFFFFFFC000 is -0x4000 when signed.
    static const uint64_t edges[] = {0,
                                     0x2000,
                                     0x4000,
                                     0xC000,
                                     0x10000,
                                     0x200000,
                                     5056ull << 20,
                                     0x7FFFFFFFFFFFC000ull,
                                     0xFFFFFFFFFFFFC000ull,
                                     0xFFFFFFFFFFFF0000ull,
                                     ~0ull};
    switch (random() % 3) {
    case 0:
        return edges[random() % std::size(edges)];
    case 1:
        return (random() % 64) * 0x4000;
    default:
        return random();
    }
}

TEST_F(DirectMemoryFuzz, RandomCallsKeepTheTablesConsistent) {
    // The fixed seed repeats the same run, and the step number in each assertion tells how far it
    // got. The order in which call arguments draw from the generator is up to the compiler, so
    // another one may see a different run.
    std::mt19937_64 random(19);
    std::vector<uint64_t> mapped;
    uint64_t successes = 0;
    for (int i = 0; i < 3000; ++i) {
        switch (random() % 4) {
        case 0: {
            int64_t offset = 0;
            // The result is ignored here and below, because a refusal is as good as a success
            // while the tables agree. The start stays under 4 MiB and the length under 256 KiB so
            // that many calls succeed; the end keeps its full range and may be negative.
            sceKernelAllocateDirectMemory(static_cast<int64_t>(pick(random) % (1 << 22)),
                                          static_cast<int64_t>(pick(random)), pick(random) % 0x40000,
                                          pick(random) % 0x20000, static_cast<int32_t>(random() % 12),
                                          &offset);
            break;
        }
        case 1:
            sceKernelReleaseDirectMemory(static_cast<int64_t>(pick(random)), pick(random));
            break;
        case 2: {
            void* address = nullptr;
            if (sceKernelMapDirectMemory(&address, pick(random), 3, 0,
                                         static_cast<int64_t>(pick(random)), 0) == 0) {
                mapped.push_back(reinterpret_cast<uint64_t>(address));
            }
            break;
        }
        default:
            if (!mapped.empty()) {
                // The length is random and the mapping may already be gone through a release, so
                // this can remove all, part or none of it. The address is dropped either way.
                sceKernelMunmap(reinterpret_cast<void*>(mapped.back()), pick(random) % 0x40000);
                mapped.pop_back();
            }
        }
        std::vector<DirectBlock> blocks = direct_blocks_in_use();
        // Both the overlap check and the walk over the regions below need ascending starts.
        std::sort(blocks.begin(), blocks.end(),
                  [](const DirectBlock& a, const DirectBlock& b) { return a.start < b.start; });
        uint64_t live = 0;
        for (size_t b = 0; b < blocks.size(); ++b) {
            ASSERT_NE(blocks[b].size, 0u) << i;
            ASSERT_LE(blocks[b].start + blocks[b].size, 5056ull << 20) << i;
            if (b + 1 < blocks.size()) {
                // Equality is allowed: two blocks may touch without being one entry.
                ASSERT_LE(blocks[b].start + blocks[b].size, blocks[b + 1].start) << i;
            }
            live += blocks[b].size;
        }
        ASSERT_EQ(memory_live_direct_bytes(), live) << i;
        // Every direct mapping lies in memory still allocated (possibly over adjacent blocks).
        GuestMemoryShared lock;
        for (const GuestRegion& region : guest_regions()) {
            // The walk jumps to the end of each block that contains the position, and one pass is
            // enough because the blocks are sorted. A region of 0x8000 bytes at offset 0x4000 over
            // blocks 0x4000-0x8000 and 0x8000-0xC000 goes 0x4000, 0x8000, 0xC000 and reaches its
            // end; a hole would stop it short.
            uint64_t position = region.section_offset;
            const uint64_t end = position + (region.end - region.start);
            for (const DirectBlock& block : blocks) {
                if (block.start <= position && position < block.start + block.size) {
                    position = block.start + block.size;
                }
            }
            ASSERT_GE(position, end) << i;
        }
        // This adds up the blocks and regions alive after each step, not the calls that succeeded.
        successes += blocks.size() + guest_regions().size();
    }
    EXPECT_GT(successes, 1000u); // the run reached more than the refusals
}

} // namespace
