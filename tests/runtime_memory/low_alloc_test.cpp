// The low areas sit at fixed addresses below the PS4 range: no sanitizers here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <sys/mman.h>
#include <thread>
#include <vector>

#include "guest_memory_fixture.h"
#include "runtime/memory/low_alloc.h"

namespace {

using ::testing::ExitedWithCode;
using ::testing::HasSubstr;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

// The header lies directly in front of the address handed out, so stepping back kLowHeaderSize
// bytes reaches it. Valid only for pointers from runtime_low_alloc whose memory is still mapped.
// The tests also read it after freeing a small block.
const LowBlockHeader& header_of(const void* p) {
    return *reinterpret_cast<const LowBlockHeader*>(static_cast<const uint8_t*>(p) -
                                                    kLowHeaderSize);
}

uint64_t addr(const void* p) {
    return reinterpret_cast<uint64_t>(p);
}

bool all_zero(const void* p, size_t n) {
    const auto* bytes = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

// Restarts the allocator over the whole low-handles area before each test, so no test inherits
// free blocks or an exhausted area from the one before. A test that needs to run out of room calls
// reset() again with a small slice.
class LowAllocTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A value inherited from the shell could move every allocation to the host heap and break
        // the address checks.
        unsetenv("DUSKREND_LOW_HANDLES");
        reset(kLowHandlesStart, kLowHandlesEnd);
    }
    void TearDown() override {
        unsetenv("DUSKREND_LOW_HANDLES");
        if (slice_start_ != kLowHandlesStart) { // give a small slice back for the next run
            // munmap accepts ranges with nothing mapped in them, so gaps and untouched parts need
            // no tracking. The allocator still holds the old bounds afterwards, and the next reset
            // replaces them.
            munmap(reinterpret_cast<void*>(slice_start_), kLowHandlesEnd - slice_start_);
        }
    }
    // A slice at the top of the low-handles area, to run it out of room quickly.
    void reset(uint64_t handles_start, uint64_t handles_end) {
        // TearDown unmaps from here up to kLowHandlesEnd, so a slice has to end there.
        slice_start_ = handles_start;
        low_memory_reset_for_test(kLowMapStart, kLowMapEnd, handles_start, handles_end);
    }
    uint64_t slice_start_ = kLowHandlesStart;
};

// Blocks of class n up to 6 span 128 << n bytes including the 64-byte header: size 65 needs 129
// bytes, takes a 256-byte block of class 1 and leaves 192 usable. Above 8128 the class stays 7 and
// the total is rounded up to 16 KiB: 16321 + 64 becomes 32768, leaving 32704.
TEST_F(LowAllocTest, SizeClasses) {
    struct Case {
        uint64_t size;
        uint32_t block_class;
        uint64_t usable; // bytes from the returned address to the block's end
    };
    const Case cases[] = {
        {0, 0, 64},       {1, 0, 64},      {64, 0, 64},      {65, 1, 192},
        {100, 1, 192},    {448, 2, 448},   {449, 3, 960},    {8128, 6, 8128},
        {8129, 7, 16320}, {9000, 7, 16320}, {16320, 7, 16320}, {16321, 7, 32704},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        auto* p = static_cast<uint8_t*>(runtime_low_alloc(c.size));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(header_of(p).tag, kLowBlockTag);
        EXPECT_EQ(header_of(p).block_class, c.block_class);
        EXPECT_TRUE(all_zero(header_of(p).zero, sizeof(header_of(p).zero)));
        EXPECT_EQ(addr(p) % 64, 0u);
        EXPECT_GE(addr(p), kLowHandlesStart);
        EXPECT_LT(addr(p) + c.usable, kLowHandlesEnd);
        EXPECT_TRUE(all_zero(p, c.usable));
        // Nothing is freed in this loop, so a later block overlapping this byte would fail its own
        // zero check.
        p[c.usable - 1] = 0xFF; // the whole block is writable
    }
    // The tag reads as "HWOL" in memory.
    void* p = runtime_low_alloc(1);
    // Comparing bytes rather than the integer value pins down the order in memory.
    EXPECT_EQ(std::memcmp(&header_of(p).tag, "HWOL", 4), 0);
}

TEST_F(LowAllocTest, SmallBlocksAreReusedAndZeroedLargeOnesAreNot) {
    auto* small = static_cast<uint8_t*>(runtime_low_alloc(100));
    small[50] = 9;
    runtime_low_free(small);
    EXPECT_EQ(header_of(small).tag, 0u);
    // 100 and 150 both fall in class 1 (65 to 192 bytes), so the freed block fits the second
    // request. The 9 written at offset 50 must be gone.
    auto* again = static_cast<uint8_t*>(runtime_low_alloc(150)); // same class
    EXPECT_EQ(again, small);
    EXPECT_TRUE(all_zero(again, 192));

    void* big = runtime_low_alloc(9000);
    runtime_low_free(big);
    void* big2 = runtime_low_alloc(9000);
    EXPECT_NE(big2, big);
    // Placements keep a 64 KiB gap behind them.
    EXPECT_GE(addr(big2) - addr(big), 0x4000u + 0x10000u);
    runtime_low_free(nullptr);
}

// Nothing is freed, so any repeated address is an error. The sizes mix small classes with class 7
// placements (9000 and 40000).
TEST_F(LowAllocTest, EveryAddressIsBelowOneTiB) {
    std::set<uint64_t> seen;
    const uint64_t sizes[] = {1, 100, 500, 3000, 8000, 9000, 40000};
    for (int round = 0; round < 2000; ++round) {
        const uint64_t size = sizes[round % 7];
        void* p = runtime_low_alloc(size);
        ASSERT_NE(p, nullptr);
        ASSERT_LT(addr(p) + size, kOneTiB);
        ASSERT_LT(addr(p) + size, kGuestRangeBase);
        ASSERT_TRUE(seen.insert(addr(p)).second) << "handed out twice";
    }
}

TEST_F(LowAllocTest, DoubleFreeAndForeignPointersStop) {
    void* p = runtime_low_alloc(16);
    runtime_low_free(p);
    // EXPECT_EXIT runs the call in a child process, so the exit with code 21 leaves this test
    // running.
    EXPECT_EXIT(runtime_low_free(p), ExitedWithCode(21),
                "STOP: runtime_low_free\\(0x[0-9a-f]+\\): not a low block");
    void* big = runtime_low_alloc(9000);
    runtime_low_free(big);
    EXPECT_EXIT(runtime_low_free(big), ExitedWithCode(21), "not a low block");
    // Aligned like real blocks, so these pointers do not stand out by alignment. The header read
    // for foreign + 128 is all zero and carries no tag.
    alignas(64) static uint8_t foreign[256] = {};
    EXPECT_EXIT(runtime_low_free(foreign + 128), ExitedWithCode(21), "not a low block");
    // The tag with a class above 8.
    alignas(64) static uint8_t forged[256] = {};
    reinterpret_cast<LowBlockHeader*>(forged)->tag = kLowBlockTag;
    reinterpret_cast<LowBlockHeader*>(forged)->block_class = 9;
    EXPECT_EXIT(runtime_low_free(forged + 64), ExitedWithCode(21), "not a low block");
}

TEST_F(LowAllocTest, SwitchedOffEverythingComesFromTheHostHeap) {
    // Set after SetUp has already reset the allocator, so the switch must take effect at
    // allocation time. Two allocations must print the notice only once.
    setenv("DUSKREND_LOW_HANDLES", "0", 1);
    CaptureStdout();
    void* a = runtime_low_alloc(10);
    void* b = runtime_low_alloc(20000);
    EXPECT_EQ(GetCapturedStdout(),
              "Runtime: guest thread and lock handles from the host heap (DUSKREND_LOW_HANDLES=0)"
              "\n");
    for (void* p : {a, b}) {
        EXPECT_EQ(header_of(p).block_class, kLowClassHostHeap);
        EXPECT_EQ(addr(p) % 64, 0u);
        runtime_low_free(p); // back to the heap; a double free would show under valgrind
    }
}

TEST_F(LowAllocTest, ExhaustedAreaFallsBackToTheHostHeapForGood) {
    // Room for exactly one chunk (1 MiB, then the 64 KiB gap).
    const uint64_t start = kLowHandlesEnd - 0x100000 - 0x8000;
    reset(start, kLowHandlesEnd);
    void* first = runtime_low_alloc(8000);
    EXPECT_EQ(header_of(first).block_class, 6u);
    EXPECT_EQ(addr(first), start + kLowHeaderSize);
    for (int i = 1; i < 128; ++i) { // fill the chunk: 128 blocks of 8 KiB
        ASSERT_EQ(header_of(runtime_low_alloc(8000)).block_class, 6u);
    }
    CaptureStderr();
    void* spill = runtime_low_alloc(8000);
    const std::string err = GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("Runtime: no room left below 1 TiB for guest handles; using the "
                               "host heap\n"));
    EXPECT_EQ(header_of(spill).block_class, kLowClassHostHeap);
    // Freed low blocks are not handed out again once exhausted.
    runtime_low_free(first);
    // A class 6 block was just freed, yet this request of the same class must still go to the
    // heap.
    void* after = runtime_low_alloc(8000);
    EXPECT_EQ(header_of(after).block_class, kLowClassHostHeap);
    EXPECT_NE(addr(after), addr(first));
    runtime_low_free(spill);
    runtime_low_free(after);
}

// A 9000-byte request needs 16 KiB and the slice has 8 KiB. That failure alone marks the area
// exhausted, so the small request that follows goes straight to the heap, also without the
// message.
TEST_F(LowAllocTest, LargeBlockWithoutRoomExhaustsQuietly) {
    reset(kLowHandlesEnd - 0x2000, kLowHandlesEnd); // no room for 9000 + header
    CaptureStderr();
    void* p = runtime_low_alloc(9000);
    EXPECT_EQ(header_of(p).block_class, kLowClassHostHeap);
    void* small = runtime_low_alloc(1);
    EXPECT_EQ(header_of(small).block_class, kLowClassHostHeap);
    const std::string err = GetCapturedStderr();
    EXPECT_THAT(err, ::testing::Not(HasSubstr("no room left")));
    runtime_low_free(p);
    runtime_low_free(small);
}

TEST_F(LowAllocTest, ThreadsNeverShareALiveBlock) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 3000;
    // Sized before the threads start: each thread appends only to its own element, so no lock is
    // needed.
    std::vector<std::vector<uint64_t>> live(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &live] {
            std::vector<void*> mine;
            for (int i = 0; i < kRounds; ++i) {
                // Sizes 40, 240 and 440 use classes 0, 2 and 2, so threads compete for the same
                // free blocks.
                auto* p = static_cast<uint8_t*>(runtime_low_alloc(40 + (i % 3) * 200));
                p[0] = static_cast<uint8_t>(t);
                mine.push_back(p);
                if (i % 3 == 2) { // free one of the older blocks
                    void* old = mine[mine.size() / 2];
                    mine.erase(mine.begin() + static_cast<ptrdiff_t>(mine.size() / 2));
                    runtime_low_free(old);
                }
            }
            for (void* p : mine) {
                if (static_cast<uint8_t*>(p)[0] != t) {
                    ADD_FAILURE() << "block overwritten by another thread";
                }
                live[t].push_back(addr(p));
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Each thread ends with 2000 blocks it never freed, all live at once, so the 8000 addresses
    // must differ.
    std::set<uint64_t> all;
    for (const auto& list : live) {
        for (uint64_t a : list) {
            EXPECT_TRUE(all.insert(a).second) << "block live in two threads";
        }
    }
}

TEST_F(LowAllocTest, AbsurdSizesFail) {
    // Adding the 64-byte header wraps this size to 63, which would look like a tiny request.
    EXPECT_EQ(runtime_low_alloc(~0ull), nullptr);
    // This one survives the header (2^64 - 64) but wraps to 0 when rounded up to 16 KiB.
    EXPECT_EQ(runtime_low_alloc(~0ull - 127), nullptr);
}

TEST(LowMap, PlacesRoundedBlocksWithGapsAndSkipsTakenAddresses) {
    // A slice near the top of the low-map area, with its second slot taken by someone else.
    const uint64_t start = kLowMapEnd - 0x200000;
    low_memory_reset_for_test(start, kLowMapEnd, kLowHandlesStart, kLowHandlesEnd);
    // MAP_FIXED_NOREPLACE never replaces an existing mapping, but kernels that do not know the
    // flag treat the address as a hint, hence the address check below.
    void* taken = mmap(reinterpret_cast<void*>(start + 0x14000), 0x1000, PROT_READ,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    ASSERT_EQ(addr(taken), start + 0x14000);

    auto* a = static_cast<uint8_t*>(low_map(100, kAccessRead | kAccessWrite));
    ASSERT_EQ(addr(a), start);
    a[0x3FFF] = 1; // rounded up to 16 KiB
    EXPECT_EQ(host_perms_at(addr(a)), "rw-p");
    EXPECT_EQ(host_perms_at(addr(a) + 0x4000), "");

    // The next slot (start + 16 KiB + 64 KiB) is taken: skipped by the same step.
    void* b = low_map(0x4000, kAccessRead | kAccessExecute);
    EXPECT_EQ(addr(b), start + 2 * 0x14000);
    EXPECT_EQ(host_perms_at(addr(b)), "r-xp");

    CaptureStdout();
    // The request equals the whole 2 MiB slice, part of which is already used, so it cannot fit.
    EXPECT_EQ(low_map(0x200000, kAccessRead), nullptr);
    EXPECT_EQ(GetCapturedStdout(),
              "Runtime: low memory map (guest image or stack) of 2097152 bytes failed "
              "(0x8002000c), direct memory in use=0\n");
    // Removes a, b and the taken page in one call. This test has no fixture, so it restores the
    // default bounds itself.
    munmap(reinterpret_cast<void*>(start), kLowMapEnd - start);
    low_memory_reset_for_test(kLowMapStart, kLowMapEnd, kLowHandlesStart, kLowHandlesEnd);
}

} // namespace
