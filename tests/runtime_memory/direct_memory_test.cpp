// The direct-memory block table, flexible memory and mmap through the natives, over a range
// the host picked.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <vector>

#include "runtime/kernel/files/guest_files.h"
#include "runtime/kernel/files/guest_paths.h"
#include "runtime/kernel/memory/memory_natives.h"
#include "runtime/kernel/threads/guest_thread.h"
#include "runtime/memory/direct_memory_counters.h"
#include "tests/common/temp_folder.h"
#include "tests/runtime_memory/guest_memory_fixture.h"

namespace {

using namespace libkernel;

constexpr uint64_t k16K = 0x4000;
constexpr uint64_t k64K = 0x10000;
constexpr int32_t kRw = kProtCpuRead | kProtCpuWrite;
// The low byte is the errno number that the POSIX-style calls report for the same refusal: 0x16 is
// 22 and 0x0C is 12, as the guest_munmap and guest_mmap tests check.
constexpr int32_t kInvalid = static_cast<int32_t>(0x80020016);
constexpr int32_t kNoMemory = static_cast<int32_t>(0x8002000C);
constexpr int32_t kAgain = static_cast<int32_t>(0x80020023);

struct Notice {
    GpuNoticeKind kind;
    uint64_t start;
    uint64_t size;
};
// The callback is a plain function with no context argument, so its notices go to a global that
// SetUp clears for each test.
std::vector<Notice> heard;
void heard_unmapped(uint64_t s, uint64_t n) { heard.push_back({GpuNoticeKind::Unmapped, s, n}); }

class DirectMemoryTest : public GuestRangeTest {
protected:
    // The flexible test holds 448 MiB at once and asks for 64 MiB more. The range has to be larger
    // than that, or the refusal could come from a lack of addresses instead of the budget.
    uint64_t range_size() const override { return 1024 * kMiB; }

    void SetUp() override {
        GuestRangeTest::SetUp();
        reset_direct_memory_for_test();
        heard.clear();
    }
    void TearDown() override {
        reset_direct_memory_for_test();
        GuestRangeTest::TearDown();
    }

    // The search end of 1 TiB lies past the budget and is clipped to it, so the whole pool is
    // searched from the given start. A failed call is reported but does not stop the test, since
    // ASSERT cannot be used in a function that returns a value; the caller then gets -1.
    int64_t allocate(uint64_t length, uint64_t alignment = 0, int64_t from = 0) {
        int64_t offset = -1;
        EXPECT_EQ(sceKernelAllocateDirectMemory(from, 1ll << 40, length, alignment, 0, &offset), 0);
        return offset;
    }
    // The address cell works both ways: the hint goes in through it and the chosen address comes
    // out. With kMapFixed the hint is the exact address wanted.
    uint64_t map_direct(int64_t offset, uint64_t length, uint64_t hint = 0, int32_t flags = 0) {
        void* address = reinterpret_cast<void*>(hint);
        EXPECT_EQ(sceKernelMapDirectMemory(&address, length, kRw, flags, offset, 0), 0);
        return reinterpret_cast<uint64_t>(address);
    }
    // Returns a copy taken under the shared lock. The span points into the live table, so it must
    // not be used once the lock is gone and other calls change the regions.
    static std::vector<GuestRegion> regions() {
        GuestMemoryShared lock;
        const std::span<const GuestRegion> r = guest_regions();
        return {r.begin(), r.end()};
    }
};

TEST_F(DirectMemoryTest, SizeIsTheBudget) {
    EXPECT_EQ(sceKernelGetDirectMemorySize(), 5056 * kMiB);
    EXPECT_NE(host_view_base(), nullptr); // the pool exists from the first native on
}

// Each row runs after the previous ones; a refused row must leave blocks and regions as
// they were.
enum class Op { Allocate, Release, Map };
struct Step {
    const char* what;
    Op op;
    int64_t start;     // search start, release start or direct offset
    int64_t end;       // search end
    uint64_t length;
    // Used by allocations and maps; a release ignores it.
    uint64_t alignment;
    // The memory type for an allocation, the protection for a map, unused for a release.
    int32_t type_or_protection;
    int32_t expected;
    int64_t expected_offset; // allocations only
};

TEST_F(DirectMemoryTest, BlockTableRulesAndHostileArguments) {
    const int64_t budget = static_cast<int64_t>(5056 * kMiB);
    // The first six rows build the state that the others probe: 0-0x4000, 0x4000-0x8000,
    // 0x10000-0x20000 and 16K at budget - 0x8000. Malformed arguments give kInvalid, while
    // well-formed ones that find no room give kAgain; that includes the length near 2^64, which is
    // a proper page multiple. The wrapping releases start at 0x10000, and their ends come out as 0
    // and 0xC000, so a check of the end alone would let them through. Inserting or moving a row
    // changes the offsets expected by later ones.
    const Step steps[] = {
        {"first 64K", Op::Allocate, 0, budget, k64K, 0, 0, 0, 0},
        {"second 64K follows", Op::Allocate, 0, budget, k64K, 0, 3, 0, 0x10000},
        {"release the first", Op::Release, 0, 0, k64K, 0, 0, 0, 0},
        {"16K at 64K alignment reuses 0", Op::Allocate, 0, budget, k16K, k64K, 10, 0, 0},
        {"aligned start above a block", Op::Allocate, 1, budget, k16K, 0, 0, 0, 0x4000},
        {"search end past the budget is clipped", Op::Allocate, budget - 0x8000,
         budget + 0x100000, k16K, 0, 0, 0, budget - 0x8000},
        {"length 0", Op::Allocate, 0, budget, 0, 0, 0, kInvalid, 0},
        {"length not a page multiple", Op::Allocate, 0, budget, 0x2000, 0, 0, kInvalid, 0},
        {"alignment below 16K", Op::Allocate, 0, budget, k16K, 0x1000, 0, kInvalid, 0},
        {"alignment not a power of two", Op::Allocate, 0, budget, k16K, 0xC000, 0, kInvalid, 0},
        {"alignment above the budget", Op::Allocate, 0, budget, k16K, 1ull << 40, 0, kInvalid, 0},
        {"memory type 11", Op::Allocate, 0, budget, k16K, 0, 11, kInvalid, 0},
        {"negative search start", Op::Allocate, -1, budget, k16K, 0, 0, kInvalid, 0},
        {"negative search end", Op::Allocate, 0, -1, k16K, 0, 0, kInvalid, 0},
        {"length near 2^64", Op::Allocate, 0, budget, 0xFFFFFFFFFFFFC000ull, 0, 0, kAgain, 0},
        {"empty search window", Op::Allocate, 0x10000, 0x10000, k16K, 0, 0, kAgain, 0},
        {"window smaller than the length", Op::Allocate, 0x100000, 0x104000, k64K, 0, 0, kAgain,
         0},
        {"window already full", Op::Allocate, 0x10000, 0x20000, k16K, 0, 0, kAgain, 0},
        {"release never allocated", Op::Release, 0x100000, 0, k16K, 0, 0, kInvalid, 0},
        {"release partly allocated", Op::Release, 0x10000, 0, 0x20000, 0, 0, kInvalid, 0},
        {"release unaligned start", Op::Release, 0x2000, 0, k16K, 0, 0, kInvalid, 0},
        {"release unaligned length", Op::Release, 0x10000, 0, 0x2000, 0, 0, kInvalid, 0},
        {"release wrapping to 0", Op::Release, 0x10000, 0, 0xFFFFFFFFFFFF0000ull, 0, 0, kInvalid,
         0},
        {"release wrapping past 0", Op::Release, 0x10000, 0, 0xFFFFFFFFFFFFC000ull, 0, 0,
         kInvalid, 0},
        {"release of length 0", Op::Release, 0x100000, 0, 0, 0, 0, 0, 0},
        {"map never allocated", Op::Map, 0x100000, 0, k16K, 0, kRw, kInvalid, 0},
        {"map wrapping to 0", Op::Map, 0x10000, 0, 0xFFFFFFFFFFFF0000ull, 0, kRw, kInvalid, 0},
        {"map unaligned offset", Op::Map, 0x12000, 0, k16K, 0, kRw, kInvalid, 0},
        {"map unaligned length", Op::Map, 0x10000, 0, 0x1000, 0, kRw, kInvalid, 0},
        {"map negative offset", Op::Map, -0x4000, 0, k16K, 0, kRw, kInvalid, 0},
        {"map protection outside 0x37", Op::Map, 0x10000, 0, k16K, 0, 0x40, kInvalid, 0},
        {"map alignment not a power of two", Op::Map, 0x10000, 0, k16K, 0xC000, kRw, kInvalid, 0},
        {"map past the block", Op::Map, 0x10000, 0, 0x20000, 0, kRw, kInvalid, 0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const std::vector<DirectBlock> blocks_before = direct_blocks_in_use();
        const size_t regions_before = regions().size();
        const uint64_t live_before = memory_live_direct_bytes();
        int32_t result = 0;
        // No allocation can return -7, as offsets are page multiples, so any write to the cell
        // shows.
        int64_t offset = -7;
        void* address = nullptr;
        switch (step.op) {
        case Op::Allocate:
            result = sceKernelAllocateDirectMemory(step.start, step.end, step.length,
                                                   step.alignment, step.type_or_protection,
                                                   &offset);
            break;
        case Op::Release:
            result = sceKernelReleaseDirectMemory(step.start, step.length);
            break;
        case Op::Map:
            result = sceKernelMapDirectMemory(&address, step.length, step.type_or_protection, 0,
                                              step.start, step.alignment);
            break;
        }
        EXPECT_EQ(result, step.expected);
        if (step.op == Op::Allocate && step.expected == 0) {
            EXPECT_EQ(offset, step.expected_offset);
        }
        // Three kinds of row must change nothing: refusals, maps (each map row here is a refusal)
        // and the release of length 0, which succeeds without doing anything.
        if (step.expected != 0 || step.op == Op::Map || step.length == 0) {
            EXPECT_EQ(direct_blocks_in_use(), blocks_before);
            EXPECT_EQ(regions().size(), regions_before);
            EXPECT_EQ(memory_live_direct_bytes(), live_before);
            EXPECT_EQ(offset, -7); // a refused or empty call leaves the out cell alone
        }
    }
    // The second 64K block and the three 16K blocks from the successful rows, 0x1C000 in all.
    EXPECT_EQ(memory_live_direct_bytes(), 0x10000 + 0x4000 + 0x4000 + 0x4000);
}

TEST_F(DirectMemoryTest, NullOutCellIsRefused) {
    EXPECT_EQ(sceKernelAllocateDirectMemory(0, 1 << 30, k16K, 0, 0, nullptr), kInvalid);
    EXPECT_EQ(sceKernelMapDirectMemory(nullptr, k16K, kRw, 0, 0, 0), kInvalid);
    // The refusal has to come before a block is entered in the table: without the out cell the
    // caller would never learn the offset and could not release it.
    EXPECT_TRUE(direct_blocks_in_use().empty());
}

// Both addresses are views of the same pool bytes, so a store through one is read through the
// other. Releasing the block has to find each mapping over it, remove it and report it, or a stale
// address would keep reaching memory that a later allocation may own.
TEST_F(DirectMemoryTest, TwoMappingsShareBytesAndReleaseRemovesBoth) {
    set_gpu_memory_callback(GpuNoticeKind::Unmapped, heard_unmapped);
    const int64_t offset = allocate(k64K);
    const uint64_t a = map_direct(offset, k64K);
    const uint64_t b = map_direct(offset, k64K);
    ASSERT_NE(a, b);
    // Ten bytes are the nine characters and the terminator, which the string compare through b
    // needs.
    std::memcpy(guest(a + 100), "through a", 10);
    EXPECT_STREQ(reinterpret_cast<const char*>(b + 100), "through a");
    EXPECT_EQ(regions().size(), 2u);

    EXPECT_EQ(sceKernelReleaseDirectMemory(offset, k64K), 0);
    EXPECT_TRUE(regions().empty());
    EXPECT_TRUE(direct_blocks_in_use().empty());
    // The test never calls munmap, so both notices come from the release.
    ASSERT_EQ(heard.size(), 2u);
    // Sorted on both sides, because the order in which the release reports the two mappings does
    // not matter.
    std::vector<uint64_t> starts = {heard[0].start, heard[1].start};
    std::sort(starts.begin(), starts.end());
    EXPECT_EQ(starts, (std::vector<uint64_t>{std::min(a, b), std::max(a, b)}));
    // Read through the host view, since no guest address leads to these bytes any more.
    EXPECT_EQ(host(static_cast<uint64_t>(offset))[100], 0); // released bytes are zero
}

TEST_F(DirectMemoryTest, ReleasingTheMiddleSplitsTheBlockAndZeroesIt) {
    int64_t offset = -1;
    // Called directly instead of through allocate(), which always passes type 0. Type 7 shows that
    // both remaining parts inherit the type of the block they were cut from.
    ASSERT_EQ(sceKernelAllocateDirectMemory(0, 1 << 30, k64K, 0, 7, &offset), 0);
    // The table is empty, so the block starts at offset 0 and can be filled through the host view
    // without any mapping.
    std::memset(host(0), 0xAB, k64K);
    ASSERT_EQ(sceKernelReleaseDirectMemory(0x4000, k16K), 0);
    const std::vector<DirectBlock> expected = {{0, 0x4000, 7, 1}, {0x8000, 0x8000, 7, 1}};
    EXPECT_EQ(direct_blocks_in_use(), expected);
    EXPECT_EQ(memory_live_direct_bytes(), 0xC000u);
    // The four reads sit on both sides of each cut: 0x3FFF and 0x8000 are the nearest bytes kept,
    // 0x4000 and 0x7FFF the first and last ones released. Zeroing one byte too many or too few
    // fails here.
    EXPECT_EQ(host(0x3FFF)[0], 0xAB);
    EXPECT_EQ(host(0x4000)[0], 0);
    EXPECT_EQ(host(0x7FFF)[0], 0);
    EXPECT_EQ(host(0x8000)[0], 0xAB);
}

// With every slot in use only a release that splits a block in two needs a new slot: it
// fails and changes nothing, while the rest keep what remains in the block's own slot.
TEST_F(DirectMemoryTest, ReleaseWithTheBlockTableFull) {
    struct Row {
        const char* what;
        uint64_t from; // within the 64K block
        uint64_t length;
        int32_t expected;
        // Empty when the release frees the whole block.
        std::vector<std::pair<uint64_t, uint64_t>> kept; // {start, size} within the block
    };
    const Row rows[] = {
        {"head", 0, k16K, 0, {{k16K, 3 * k16K}}},
        {"middle", k16K, k16K, kAgain, {{0, k64K}}},
        {"tail", 3 * k16K, k16K, 0, {{0, 3 * k16K}}},
        {"whole block", 0, k64K, 0, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The fixture resets only once per test, and each row needs an empty table so that its
        // block lands at offset 0.
        reset_direct_memory_for_test();
        const int64_t block = allocate(k64K);
        // Fills the other slots with 16K blocks laid end to end behind the first: i = 1 goes to
        // 0x10000, i = 2 to 0x14000. This works only because touching blocks are not merged, which
        // the assertion on the slot count confirms.
        for (uint64_t i = 1; i < kDirectBlockSlots; ++i) {
            allocate(k16K, 0, static_cast<int64_t>(k64K + (i - 1) * k16K));
        }
        ASSERT_EQ(direct_blocks_in_use().size(), kDirectBlockSlots);
        // The whole block is mapped so that the release also has to cut the region, and for the
        // middle row has to leave it whole.
        const uint64_t address = map_direct(block, k64K);
        std::memset(host(static_cast<uint64_t>(block)), 0xCD, k64K);

        EXPECT_EQ(sceKernelReleaseDirectMemory(block + static_cast<int64_t>(row.from), row.length),
                  row.expected);
        std::vector<std::pair<uint64_t, uint64_t>> kept;
        for (const DirectBlock& b : direct_blocks_in_use()) {
            // Only the block under test lies below 64K; the fillers start there.
            if (b.start < k64K) {
                kept.emplace_back(b.start, b.size);
            }
        }
        EXPECT_EQ(kept, row.kept);
        uint64_t kept_bytes = 0;
        for (const auto& [start, size] : row.kept) {
            // For the middle row the kept range is all 64K, so the bytes that were asked to be
            // released must also still be 0xCD and mapped.
            kept_bytes += size;
            // What the game still holds stays mapped with its bytes and cannot be allocated.
            EXPECT_EQ(guest(address + start)[0], 0xCD);
            EXPECT_EQ(guest(address + start + size - 1)[0], 0xCD);
            int64_t again = -1;
            EXPECT_EQ(sceKernelAllocateDirectMemory(static_cast<int64_t>(start),
                                                    static_cast<int64_t>(start + size), k16K, 0,
                                                    0, &again),
                      kAgain);
        }
        // The fillers count too, so a refused release that had already lowered the counter would
        // be caught.
        EXPECT_EQ(memory_live_direct_bytes(), kept_bytes + (kDirectBlockSlots - 1) * k16K);
        uint64_t mapped = 0;
        for (const GuestRegion& region : regions()) {
            // Nothing but the tested block is mapped, so the regions must add up to exactly what
            // was kept.
            mapped += region.end - region.start;
        }
        EXPECT_EQ(mapped, kept_bytes);
        // Part or all of this range may be unmapped already, so the result is not checked. It
        // clears the addresses so that the next row counts only its own mapping.
        sceKernelMunmap(reinterpret_cast<void*>(address), k64K);
    }
}

TEST_F(DirectMemoryTest, FixedMapNoOverwriteRefusesAndPlainFixedReplaces) {
    const int64_t first = allocate(k64K);
    const int64_t second = allocate(k64K);
    // The fill values tell which block lies behind an address: 1 for the first, 2 for the second.
    std::memset(host(static_cast<uint64_t>(first)), 1, k64K);
    std::memset(host(static_cast<uint64_t>(second)), 2, k64K);
    const uint64_t at = base_ + 16 * kMiB;
    ASSERT_EQ(map_direct(first, k64K, at, kMapFixed), at);
    const std::vector<GuestRegion> before = regions();

    // The second page of the existing mapping, so a replacement has to cut the old region on both
    // sides.
    void* address = reinterpret_cast<void*>(at + k16K);
    EXPECT_EQ(sceKernelMapDirectMemory(&address, k16K, kRw, kMapFixed | kMapNoOverwrite, second, 0),
              kNoMemory);
    ASSERT_EQ(regions().size(), before.size());
    EXPECT_EQ(regions()[0].section_offset, before[0].section_offset);
    EXPECT_EQ(guest(at + k16K)[0], 1);

    // Set again so that the second call does not depend on what the refused one did to the cell.
    address = reinterpret_cast<void*>(at + k16K);
    EXPECT_EQ(sceKernelMapDirectMemory(&address, k16K, kRw, kMapFixed, second, 0), 0);
    EXPECT_EQ(guest(at)[0], 1);
    EXPECT_EQ(guest(at + k16K)[0], 2);
    EXPECT_EQ(guest(at + 2 * k16K)[0], 1);
    // The old region was split around the new page: 16K of the first block, 16K of the second,
    // then the remaining 32K of the first.
    EXPECT_EQ(regions().size(), 3u);
}

TEST_F(DirectMemoryTest, FlexibleMapsUnmapsAndBudget) {
    void* address = nullptr;
    ASSERT_EQ(sceKernelMapFlexibleMemory(&address, 400 * kMiB, kRw, 0), 0);
    EXPECT_EQ(flexible_bytes_in_use(), 400 * kMiB);
    EXPECT_EQ(regions()[0].kind, RegionKind::Flexible);
    guest(reinterpret_cast<uint64_t>(address))[0] = 5;

    void* more = nullptr;
    // The flexible budget is 448 MiB. With 400 in use, 64 more would make 464 and is refused,
    // while the 48 of the next call fills it exactly.
    EXPECT_EQ(sceKernelMapFlexibleMemory(&more, 64 * kMiB, kRw, 0), kNoMemory);
    EXPECT_EQ(more, nullptr);
    EXPECT_EQ(sceKernelMapNamedFlexibleMemory(&more, 48 * kMiB, kRw, 0, "named"), 0);
    EXPECT_EQ(flexible_bytes_in_use(), 448 * kMiB);

    void* bad = nullptr;
    // In turn: a length that is not a page multiple, protection bits outside the valid set, and no
    // cell for the address.
    EXPECT_EQ(sceKernelMapFlexibleMemory(&bad, 0x2000, kRw, 0), kInvalid);
    EXPECT_EQ(sceKernelMapFlexibleMemory(&bad, k16K, 0x80, 0), kInvalid);
    EXPECT_EQ(sceKernelMapFlexibleMemory(nullptr, k16K, kRw, 0), kInvalid);

    // One mapping is removed through the native and the other through the POSIX-style call; both
    // have to give their bytes back to the budget.
    EXPECT_EQ(sceKernelMunmap(more, 48 * kMiB), 0);
    EXPECT_EQ(guest_munmap(address, 400 * kMiB), 0);
    EXPECT_EQ(flexible_bytes_in_use(), 0u);
    EXPECT_TRUE(regions().empty());

    // An unaligned address. This call reports failure as -1 with the number in errno, where the
    // native returns the whole code.
    EXPECT_EQ(guest_munmap(reinterpret_cast<void*>(base_ + 0x1000), k16K), -1);
    EXPECT_EQ(*errno_location(), 22);
}

TEST_F(DirectMemoryTest, AnonymousMmap) {
    void* address = guest_mmap(nullptr, 10000, kRw, kPosixMapAnonymous, -1, 0);
    ASSERT_NE(address, reinterpret_cast<void*>(-1));
    ASSERT_EQ(regions().size(), 1u);
    // The 10000 bytes asked for are rounded up to one 16K page.
    EXPECT_EQ(regions()[0].end - regions()[0].start, k16K);
    EXPECT_EQ(guest(reinterpret_cast<uint64_t>(address))[9999], 0);

    // An anonymous map takes descriptor -1 and offset 0 only. Descriptor 3 is refused here and a
    // nonzero offset in the next call.
    EXPECT_EQ(guest_mmap(nullptr, k16K, kRw, kPosixMapAnonymous, 3, 0), reinterpret_cast<void*>(-1));
    EXPECT_EQ(*errno_location(), 22);
    EXPECT_EQ(guest_mmap(nullptr, k16K, kRw, kPosixMapAnonymous, -1, k16K),
              reinterpret_cast<void*>(-1));
    // Rounding this length up to 16K wraps to 0. It has to fail as too large, with errno 12, and
    // not pass as a tiny or empty map.
    EXPECT_EQ(guest_mmap(nullptr, 0xFFFFFFFFFFFFF000ull, kRw, kPosixMapAnonymous, -1, 0),
              reinterpret_cast<void*>(-1));
    EXPECT_EQ(*errno_location(), 12);
    // Still only the first map: none of the refused calls left a region behind.
    EXPECT_EQ(regions().size(), 1u);
    EXPECT_EQ(guest_msync(address, k16K, 0), 0);
}

// Adds a temporary folder that the guest sees as /app0, with one file of known bytes in it. Mounts
// and open files are global state, so both are reset on either side of a test; on the way out the
// files go before the mounts. The folder is a member and is deleted only after TearDown has
// finished.
class FileMmapTest : public DirectMemoryTest {
protected:
    void SetUp() override {
        DirectMemoryTest::SetUp();
        reset_guest_mounts_for_test();
        reset_guest_files_for_test();
        set_game_and_user_folders(folder_.path().c_str(), (folder_.path() / "user").c_str());
        bytes_.resize(10000);
        for (size_t i = 0; i < bytes_.size(); ++i) {
            // Neighbouring bytes differ and the pattern repeats only every 256 bytes, so a copy
            // from a slightly wrong offset is noticed.
            bytes_[i] = static_cast<char>(i * 13 + 1);
        }
        folder_.Write("data.bin", bytes_);
    }
    void TearDown() override {
        reset_guest_files_for_test();
        reset_guest_mounts_for_test();
        DirectMemoryTest::TearDown();
    }
    TempFolder folder_;
    std::string bytes_;
};

TEST_F(FileMmapTest, MapsACopyOfTheFile) {
    const int32_t fd = guest_file_open("/app0/data.bin", 0);
    // Descriptors 0 to 2 belong to the standard streams, so a file gets 3 or higher.
    ASSERT_GE(fd, 3);
    testing::internal::CaptureStdout();
    void* address = guest_mmap(nullptr, 10000, kProtCpuRead, 0, fd, 0);
    // Collected before the first ASSERT, which would leave the function on failure with the
    // capture still running.
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_NE(address, reinterpret_cast<void*>(-1));
    const auto* mapped = static_cast<const char*>(address);
    EXPECT_EQ(std::string(mapped, 10000), bytes_);
    // The file fills 10000 bytes of the 16K page; the 6384 after it must read as zeros.
    EXPECT_EQ(std::string(mapped + 10000, k16K - 10000), std::string(k16K - 10000, '\0'));
    EXPECT_NE(out.find("Runtime: mapped fd " + std::to_string(fd) +
                       " (offset 0, 10000 bytes) as a copy at "),
              std::string::npos);
    // The copy was filled although the game asked for read-only memory. Both the region table and
    // the host's own page permissions must end up without write access.
    EXPECT_EQ(regions()[0].protection, static_cast<uint32_t>(kProtCpuRead));
    EXPECT_EQ(host_perms_at(reinterpret_cast<uint64_t>(address)).substr(0, 2), "r-");

    // A copy: the host file does not change when the copy does, and the other way round.
    void* writable = guest_mmap(nullptr, 10000, kRw, 0, fd, 0);
    ASSERT_NE(writable, reinterpret_cast<void*>(-1));
    static_cast<char*>(writable)[0] = 'X';
    std::ifstream file(folder_.path() / "data.bin", std::ios::binary);
    // get() returns the byte as a non-negative int, so the expected char is made unsigned before
    // the comparison.
    EXPECT_EQ(file.get(), static_cast<unsigned char>(bytes_[0]));
    guest_file_close(fd);
}

TEST_F(FileMmapTest, RefusesBadArgumentsAndLeavesNothingMapped) {
    const int32_t fd = guest_file_open("/app0/data.bin", 0);
    ASSERT_GE(fd, 3);
    // The value mmap returns on failure, as in POSIX.
    const void* failed = reinterpret_cast<void*>(-1);
    EXPECT_EQ(guest_mmap(nullptr, 0, kRw, 0, fd, 0), failed);
    EXPECT_EQ(*errno_location(), 22);
    // An offset that is not a multiple of 16K; the next line tries one that is aligned but
    // negative.
    EXPECT_EQ(guest_mmap(nullptr, 100, kRw, 0, fd, 0x1000), failed);
    EXPECT_EQ(guest_mmap(nullptr, 100, kRw, 0, fd, -k16K), failed);
    // The arguments are well formed, so the descriptor itself is at fault and errno is 9 instead
    // of 22.
    EXPECT_EQ(guest_mmap(nullptr, 100, kRw, 0, 999, 0), failed); // bad descriptor
    EXPECT_EQ(*errno_location(), 9);
    EXPECT_EQ(guest_mmap(nullptr, 100, 0x40, 0, fd, 0), failed); // protection outside 0x37
    EXPECT_EQ(*errno_location(), 22);
    EXPECT_TRUE(regions().empty());
    // A refused map must not keep budget either, even if it fails late.
    EXPECT_EQ(flexible_bytes_in_use(), 0u);
    guest_file_close(fd);
}

} // namespace
