/*
 * Exercises the PS4 address range: reserving it as placeholders, carving views of direct memory
 * out of them, and giving the pieces back. Calls such as map_fixed, map and unmap change two
 * tables, guest_regions() for what the game mapped and host_regions() for how the host range is
 * cut up, and the tests compare both with the page permissions the host reports. Bytes are checked
 * through the guest view and through the host view of the same section. Pages that simulate
 * foreign memory must be placed before reserve_guest_range() runs, because the reservation is what
 * finds them and records them in in_use_parts(). Fatal paths end the process, so they run as death
 * tests.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "guest_memory_fixture.h"

namespace {

using ::testing::HasSubstr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

constexpr uint64_t kPage = kGuestPage;

TEST_F(GuestRangeTest, FreeRangeIsOnePlaceholderAndPrintsNothing) {
    CaptureStdout();
    reserve_guest_range();
    reserve_guest_range(); // again, harmlessly
    EXPECT_EQ(GetCapturedStdout(), "");
    ASSERT_EQ(host_regions().size(), 1u);
    EXPECT_EQ(host_regions()[0].start, base_);
    EXPECT_EQ(host_regions()[0].end, end_);
    EXPECT_EQ(host_regions()[0].mapped, 0u);
    EXPECT_TRUE(in_use_parts().empty());
    // A placeholder shows as private with no access; a mapped view shows as shared, ending in "s",
    // even when its access is none.
    EXPECT_EQ(host_perms_at(base_ + 5 * kMiB), "---p");
}

TEST_F(GuestRangeTest, GuestAndHostViewsAlias) {
    // Guest page 16 shows section page 8, so byte 100 of the view is byte 8 * kPage + 100 of the
    // host view. Further in, guest page 19 pairs with section page 11.
    const uint64_t address = map_fixed(base_ + 16 * kPage, 4 * kPage, 8 * kPage);
    guest(address)[100] = 0x5A;
    EXPECT_EQ(host(8 * kPage)[100], 0x5A);
    host(8 * kPage + 3 * kPage)[7] = 0xC3;
    EXPECT_EQ(guest(address + 3 * kPage)[7], 0xC3);

    // A second view of the same offsets sees the same bytes.
    const uint64_t second = map_fixed(base_ + 64 * kPage, kPage, 8 * kPage);
    EXPECT_EQ(guest(second)[100], 0x5A);
}

// Pages 32 to 37 start as one region at section offset 0, and a second fixed map then replaces
// pages 34 and 35. The left part keeps offset 0, while the right part has to advance by the four
// pages before it, or it would show the wrong bytes.
TEST_F(GuestRangeTest, FixedMapInTheMiddleSplitsIntoThree) {
    const uint64_t start = map_fixed(base_ + 32 * kPage, 6 * kPage, 0);
    std::memset(guest(start), 0x11, 6 * kPage);
    // Outer parts get their own protection to show it survives the carve.
    {
        // The exclusive lock covers the protection change and is released at the closing brace,
        // before map_fixed runs again.
        GuestMemoryExclusive lock;
        ASSERT_EQ(protect_host_range(start, 2 * kPage, kAccessRead), 0);
    }
    const uint64_t middle = map_fixed(start + 2 * kPage, 2 * kPage, 100 * kPage);
    EXPECT_EQ(guest(middle)[0], 0); // the new view, not the old bytes

    ASSERT_EQ(guest_regions().size(), 3u);
    const GuestRegion& left = guest_regions()[0];
    const GuestRegion& mid = guest_regions()[1];
    const GuestRegion& right = guest_regions()[2];
    EXPECT_EQ(left.start, start);
    EXPECT_EQ(left.end, start + 2 * kPage);
    EXPECT_EQ(left.section_offset, 0u);
    EXPECT_EQ(mid.section_offset, 100 * kPage);
    EXPECT_EQ(right.start, start + 4 * kPage);
    EXPECT_EQ(right.section_offset, 4 * kPage);

    // Placeholders add 0 to this sum, so it counts the mapped entries: left, middle and right.
    size_t mapped_entries = 0;
    for (const HostRegion& h : host_regions()) {
        mapped_entries += h.mapped;
        // The host entry for the right part must carry the same shifted offset as its guest
        // region, since the two tables describe one view.
        if (h.start == right.start) {
            EXPECT_EQ(h.section_offset, 4 * kPage);
        }
    }
    EXPECT_EQ(mapped_entries, 3u);
    EXPECT_EQ(guest(start)[5], 0x11);
    EXPECT_EQ(guest(right.start)[5], 0x11);
    // Read-only was set on the first two pages, which are exactly the left part. The right part
    // still has the read and write access it was mapped with.
    EXPECT_EQ(host_perms_at(start), "r--s");
    EXPECT_EQ(host_perms_at(right.start), "rw-s");
    // The first fixed map landed on free space and is not counted; the second replaced mapped
    // pages and is.
    EXPECT_EQ(fixed_maps_over_mapped(), 1u);
}

// Three pages show section pages 40 to 42. Removing the middle one leaves the last region at
// offset 42, and byte 9 written there stays readable through the host view even after the guest
// view is gone.
TEST_F(GuestRangeTest, UnmapMiddleKeepsOffsetsThenWholeUnmapReleases) {
    const uint64_t start = map_fixed(base_ + 8 * kPage, 3 * kPage, 40 * kPage);
    guest(start + 2 * kPage)[9] = 0x77;
    ASSERT_EQ(unmap(start + kPage, kPage), 0u);
    ASSERT_EQ(guest_regions().size(), 2u);
    EXPECT_EQ(guest_regions()[1].start, start + 2 * kPage);
    EXPECT_EQ(guest_regions()[1].section_offset, 42 * kPage);
    EXPECT_EQ(guest(start + 2 * kPage)[9], 0x77);
    EXPECT_EQ(host_perms_at(start + kPage), "---p");

    // Two regions and the hole between them go back to one placeholder.
    ASSERT_EQ(unmap(start, 3 * kPage), 0u);
    EXPECT_TRUE(guest_regions().empty());
    for (const HostRegion& h : host_regions()) {
        EXPECT_EQ(h.mapped, 0u);
    }
    EXPECT_EQ(host_perms_at(start + 2 * kPage), "---p");
    EXPECT_EQ(host(42 * kPage)[9], 0x77); // direct memory keeps its bytes
    {
        // The mapped query runs under the shared lock, whereas the tests take the exclusive one to
        // carve or protect.
        GuestMemoryShared lock;
        EXPECT_FALSE(is_guest_range_mapped(start, kPage));
    }
}

// The three views touch in the guest range, but their section offsets (pages 0, 16 and 32) do not
// follow on, so they cannot be one view. Carving pages 2 to 10 cuts the first and third and
// swallows the second, and must still yield a single placeholder.
TEST_F(GuestRangeTest, HostEntriesOfARunCoalesce) {
    map_fixed(base_ + 0 * kPage, 4 * kPage, 0);
    map_fixed(base_ + 4 * kPage, 4 * kPage, 16 * kPage);
    map_fixed(base_ + 8 * kPage, 4 * kPage, 32 * kPage);
    GuestMemoryExclusive lock;
    // Carving returns the index of the resulting placeholder in host_regions(), which lets the
    // neighbours be checked at entry - 1 and entry + 1.
    const size_t entry = carve_placeholder(base_ + 2 * kPage, base_ + 10 * kPage);
    const HostRegion& h = host_regions()[entry];
    EXPECT_EQ(h.start, base_ + 2 * kPage);
    EXPECT_EQ(h.end, base_ + 10 * kPage);
    EXPECT_EQ(h.mapped, 0u);
    // Pages 0 and 1 of the first view must remain in front; stopping here when they do not keeps
    // entry - 1 from wrapping below zero.
    ASSERT_GT(entry, 0u);
    EXPECT_EQ(host_regions()[entry - 1].end, base_ + 2 * kPage);
    EXPECT_EQ(host_regions()[entry + 1].start, base_ + 10 * kPage);
    // The rest of the third view starts two pages into it, so its offset is 32 + 2 = 34 pages.
    EXPECT_EQ(host_regions()[entry + 1].section_offset, 34 * kPage);
}

// A search takes the lowest fitting gap at or above the hint. The free gaps are pages 0 to 4, 8 to
// 12 and 13 to the end, with the upper bounds exclusive.
TEST_F(GuestRangeTest, NonFixedSearch) {
    // Occupy [base+4p, base+8p) and [base+12p, base+13p).
    map_fixed(base_ + 4 * kPage, 4 * kPage, 0);
    map_fixed(base_ + 12 * kPage, kPage, 0);
    struct Case {
        const char* name;
        uint64_t hint;
        uint64_t size;
        uint64_t alignment;
        uint32_t flags;
        uint64_t expected; // 0: ENOMEM
    };
    // Five pages fit neither four-page gap and land at page 13. From a hint at page 9 just three
    // pages remain before page 12, so four pages also go to 13, although the gap at page 0 would
    // hold them. A hint one byte past page 8 rounds up to page 9.
    const Case cases[] = {
        {"no hint starts at the base", 0, 4 * kPage, 0, 0, base_},
        {"too large for the first gap", 0, 5 * kPage, 0, 0, base_ + 13 * kPage},
        {"fixed flag with address 0 is a search", 0, kPage, 0, kMapFixed, base_},
        {"hint inside a region moves above it", base_ + 5 * kPage, kPage, 0, 0, base_ + 8 * kPage},
        {"hint above a gap never goes below", base_ + 9 * kPage, 4 * kPage, 0, 0,
         base_ + 13 * kPage},
        {"unaligned hint is rounded up", base_ + 8 * kPage + 1, kPage, 0, 0, base_ + 9 * kPage},
        {"alignment", base_ + kPage, kPage, 16 * kPage, 0, base_ + 16 * kPage},
        {"exactly fits at the end", end_ - kPage, kPage, 0, 0, end_ - kPage},
        {"past the end", end_ - kPage, 2 * kPage, 0, 0, 0},
        {"hint beyond the range", end_ + kMiB, kPage, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The address goes in as the hint and comes back as the chosen place.
        uint64_t address = c.hint;
        const uint32_t result = map(&address, c.size, c.flags, 200 * kPage,
                                    kProtCpuRead, RegionKind::Direct, c.alignment);
        if (c.expected == 0) {
            EXPECT_EQ(result, kErrorNoMemory);
            continue;
        }
        ASSERT_EQ(result, 0u);
        EXPECT_EQ(address, c.expected);
        // Undoing each successful map restores the two occupied regions that the expected
        // addresses are worked out from.
        ASSERT_EQ(unmap(address, c.size), 0u);
    }
}

// Bad arguments and refused overwrites return an error and leave both the caller's address and the
// region table as they were.
TEST_F(GuestRangeTest, ArgumentErrors) {
    map_fixed(base_ + 4 * kPage, 2 * kPage, 0);
    struct Case {
        const char* name;
        uint64_t address;
        uint64_t size;
        uint32_t flags;
        uint64_t offset;
        uint32_t expected;
    };
    // The wrapping case starts at the last page of the 64-bit space, so adding two pages overflows
    // to 0x4000. The view past the section starts one page before its end and asks for two. The
    // last no-overwrite case covers pages 5 and 6, of which only page 5 is taken.
    const Case cases[] = {
        {"misaligned fixed address", base_ + 0x1000, kPage, kMapFixed, 0, kErrorInvalid},
        {"size not whole pages", base_, kPage + 1, kMapFixed, 0, kErrorInvalid},
        {"size 0", base_, 0, kMapFixed, 0, kErrorInvalid},
        {"offset not whole pages", base_, kPage, kMapFixed, 0x1000, kErrorInvalid},
        {"view past the section", base_, 2 * kPage, kMapFixed, backing_section_size() - kPage,
         kErrorInvalid},
        {"wrapping fixed range", ~0ull - kPage + 1, 2 * kPage, kMapFixed, 0, kErrorInvalid},
        {"no-overwrite over a region", base_ + 5 * kPage, kPage, kMapFixed | kMapNoOverwrite, 0,
         kErrorNoMemory},
        {"no-overwrite touching the region's end", base_ + 5 * kPage, 2 * kPage,
         kMapFixed | kMapNoOverwrite, 0, kErrorNoMemory},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t address = c.address;
        EXPECT_EQ(map(&address, c.size, c.flags, c.offset), c.expected);
        EXPECT_EQ(address, c.address);
    }
    EXPECT_EQ(guest_regions().size(), 1u);
    // No-overwrite next to a region is fine.
    uint64_t beside = base_ + 6 * kPage;
    // Region ends are exclusive, so page 6 is free although the existing region ends there.
    EXPECT_EQ(map(&beside, kPage, kMapFixed | kMapNoOverwrite, 0), 0u);

    // Unmap refuses a misaligned address and a zero size but rounds up a partial page, unlike map,
    // which rejects a size that is not whole pages.
    EXPECT_EQ(unmap(base_ + 0x1000, kPage), kErrorInvalid);
    EXPECT_EQ(unmap(base_, 0), kErrorInvalid);
    EXPECT_EQ(unmap(base_ + 64 * kPage, 8 * kPage), 0u); // nothing mapped there
    EXPECT_EQ(unmap(base_ + 4 * kPage, 1), 0u); // size rounds up to a page
    // Unmapping one byte at page 4 removed that whole page, so the region now begins at page 5.
    EXPECT_EQ(guest_regions()[0].start, base_ + 5 * kPage);
}

// end_ is exclusive, so it is the first address outside. A fixed map there stops the process with
// code 21 instead of returning an error; the +0x4000 in the message is the size of one page.
TEST_F(GuestRangeTest, FixedMapOutsideTheReservationStops) {
    reserve_guest_range();
    EXPECT_EXIT(map_fixed(end_, kPage, 0), ::testing::ExitedWithCode(21),
                "STOP: guest range outside the reservation failed at 0x[0-9a-f]+ \\(\\+0x4000\\)");
}

// The host has one permission set per page, so CPU and GPU bits merge into it: GPU write alone
// gives read and write, and CPU execute also brings read.
TEST_F(GuestRangeTest, ProtectHostRangeMapsPs4Bits) {
    const uint64_t start = map_fixed(base_, kPage, 0, kProtGpuRead);
    EXPECT_EQ(host_perms_at(start), "r--s");
    struct Case {
        uint32_t ps4;
        const char* perms;
    };
    const Case cases[] = {
        {0, "---s"},
        {kProtCpuRead, "r--s"},
        {kProtGpuWrite, "rw-s"},
        {kProtCpuExec, "r-xs"},
        {kProtCpuExec | kProtCpuWrite, "rwxs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.perms);
        GuestMemoryExclusive lock;
        ASSERT_EQ(protect_host_range(start, kPage, access_mask_of_protection(c.ps4)), 0);
        EXPECT_EQ(host_perms_at(start), c.perms);
    }
    {
        GuestMemoryExclusive lock;
        // Host protection calls need a page-aligned start, so an address one byte in fails, and
        // the -1 reaches the caller.
        EXPECT_EQ(protect_host_range(start + 1, kPage - 1, kAccessRead), -1); // host refuses
    }
    // A map that asks for no access gets none.
    const uint64_t none = map_fixed(base_ + 4 * kPage, kPage, 0, 0);
    EXPECT_EQ(host_perms_at(none), "---s");
}

// Something else already mapped a page inside the range before it was reserved.
class OccupiedRangeTest : public GuestRangeTest {
protected:
    void SetUp() override {
        GuestRangeTest::SetUp();
        // The page sits 0x1000 into its granule, so the tests can tell the exact page from the
        // granule that gets set aside around it.
        occupied_ = base_ + 3 * kMiB + 0x1000;
        // MAP_FIXED_NOREPLACE makes the call fail rather than replace something already there.
        void* page = mmap(reinterpret_cast<void*>(occupied_), 0x1000, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        ASSERT_EQ(page, reinterpret_cast<void*>(occupied_));
        // This fill is what later checks read back to prove that the page was not replaced or
        // cleared.
        std::memset(page, 0xEE, 0x1000);
    }
    void TearDown() override {
        GuestRangeTest::TearDown();
        munmap(reinterpret_cast<void*>(occupied_), 0x1000);
    }
    uint64_t occupied_ = 0;
};

// The message gives the exact 0x1000 bytes in use, while in_use_parts() widens them to the whole
// granule. One placeholder remains on either side.
TEST_F(OccupiedRangeTest, ReservationGoesAroundIt) {
    CaptureStdout();
    reserve_guest_range();
    const std::string out = GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("Runtime: 0x" + fmt::format("{:x}", occupied_) + "-0x" +
                               fmt::format("{:x}", occupied_ + 0x1000) +
                               " of the PS4 address range was already in use (private memory); "
                               "the game's memory is placed around it\n"));
    ASSERT_EQ(in_use_parts().size(), 1u);
    EXPECT_EQ(in_use_parts()[0].start, base_ + 3 * kMiB);
    EXPECT_EQ(in_use_parts()[0].end, base_ + 3 * kMiB + kHostGranule);
    ASSERT_EQ(host_regions().size(), 2u);
    EXPECT_EQ(host_regions()[0].end, base_ + 3 * kMiB);
    EXPECT_EQ(host_regions()[1].start, base_ + 3 * kMiB + kHostGranule);
}

// A fixed map may replace the game's own regions, but over a part in use it fails with
// kErrorNoMemory, even if just its last page overlaps. The search case finds one free page before
// the part, needs two, and so lands right after it.
TEST_F(OccupiedRangeTest, MapsSkipItAndNeverClobberIt) {
    const uint64_t part = base_ + 3 * kMiB;
    struct Case {
        const char* name;
        uint64_t address;
        uint64_t size;
        uint32_t flags;
        uint32_t result;
        uint64_t placed;
    };
    const Case cases[] = {
        {"fixed over it", part, 4 * kPage, kMapFixed, kErrorNoMemory, 0},
        {"fixed ending inside it", part - kPage, 2 * kPage, kMapFixed, kErrorNoMemory, 0},
        {"search skips past it", part - kPage, 2 * kPage, 0, 0, part + kHostGranule},
        {"fixed right after it", part + kHostGranule, kPage, kMapFixed, 0, part + kHostGranule},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t address = c.address;
        ASSERT_EQ(map(&address, c.size, c.flags, 0), c.result);
        if (c.result == 0) {
            EXPECT_EQ(address, c.placed);
            ASSERT_EQ(unmap(address, c.size), 0u);
        }
        EXPECT_EQ(guest(occupied_)[0x123], 0xEE);
    }
    // Unmapping across it leaves it alone.
    EXPECT_EQ(unmap(part - kMiB, 2 * kMiB), 0u);
    EXPECT_EQ(guest(occupied_)[0x456], 0xEE);
    EXPECT_EQ(host_perms_at(occupied_), "rw-p");
}

} // namespace

namespace {

// Maps one host page at address before the range is reserved; returns false when taken.
bool occupy(uint64_t address, int fd = -1) {
    void* p = mmap(reinterpret_cast<void*>(address), 0x1000, PROT_READ,
                   (fd < 0 ? MAP_PRIVATE | MAP_ANONYMOUS : MAP_SHARED) | MAP_FIXED_NOREPLACE, fd,
                   0);
    // Comparing the address catches both a failed call and a kernel that treats the flag as a mere
    // hint and places the page elsewhere.
    return p == reinterpret_cast<void*>(address);
}

TEST_F(GuestRangeTest, OccupiedPiecesAreDescribedByWhatHoldsThem) {
    const int exe = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    const int memfd = memfd_create("other", MFD_CLOEXEC);
    ASSERT_GE(exe, 0);
    // A new memfd is empty and needs a size before its page can be used. This also catches a
    // failed memfd_create, because ftruncate rejects the descriptor -1.
    ASSERT_EQ(ftruncate(memfd, 0x1000), 0);
    ASSERT_TRUE(occupy(base_ + 1 * kMiB));
    ASSERT_TRUE(occupy(base_ + 2 * kMiB, exe));
    ASSERT_TRUE(occupy(base_ + 3 * kMiB, memfd));
    CaptureStdout();
    reserve_guest_range();
    const std::string out = GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("already in use (private memory)"));
    // A view of a program file is not that program's image: both views are mapped memory.
    EXPECT_THAT(out, HasSubstr(fmt::format("0x{:x}-0x{:x} of the PS4 address range was already "
                                           "in use (mapped memory)",
                                           base_ + 2 * kMiB, base_ + 2 * kMiB + 0x1000)));
    EXPECT_THAT(out, HasSubstr(fmt::format("0x{:x}-0x{:x} of the PS4 address range was already "
                                           "in use (mapped memory)",
                                           base_ + 3 * kMiB, base_ + 3 * kMiB + 0x1000)));
    EXPECT_EQ(in_use_parts().size(), 3u);
    // Three separate parts in use split the range into four placeholders.
    EXPECT_EQ(host_regions().size(), 4u);
    for (int i = 1; i <= 3; ++i) {
        munmap(reinterpret_cast<void*>(base_ + i * kMiB), 0x1000);
    }
    close(exe);
    close(memfd);
}

// Querying a single byte shows that a piece is clipped to the asked range rather than widened to
// the whole image. The expected module name is the test executable's file name without its path,
// so renaming that program breaks this test.
TEST(OccupiedPieces, LoadedImageIsAModuleNamedByItsFile) {
    // The code of this test program lies in its own image.
    const auto code = reinterpret_cast<uint64_t>(&occupy);
    std::vector<Platform::OccupiedPiece> pieces;
    ASSERT_EQ(Platform::QueryOccupiedPieces(code, code + 1, pieces), 0u);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].start, code);
    EXPECT_EQ(pieces[0].end, code + 1);
    EXPECT_EQ(pieces[0].kind, Platform::PieceKind::Module);
    EXPECT_EQ(pieces[0].module_name, "runtime_memory_tests");
}

TEST_F(GuestRangeTest, ReservationStopsWhenItCannotGoAround) {
    // 65 separate occupied granules: one more part than the table holds.
    EXPECT_EXIT(
        {
            for (uint64_t i = 0; i < 65; ++i) {
                // Odd granules 1, 3, 5 up to 129 are taken, leaving a free one between neighbours
                // so that the parts cannot merge into fewer entries.
                if (!occupy(base_ + (2 * i + 1) * kHostGranule)) {
                    // Exit code 2 marks a failed setup, which cannot be mistaken for the expected
                    // 21. The pages are mapped in the death test's child, so the parent's range
                    // stays untouched.
                    _exit(2);
                }
            }
            reserve_guest_range();
        },
        ::testing::ExitedWithCode(21),
        "STOP: reserving the PS4 address range \\(too many parts in use\\) failed");
    // A range of one granule with a page in it: nothing is left to reserve.
    EXPECT_EXIT(
        {
            guest_memory_reset_for_test(base_, base_ + kHostGranule);
            if (!occupy(base_ + 0x2000)) {
                _exit(2);
            }
            reserve_guest_range();
        },
        ::testing::ExitedWithCode(21),
        "STOP: reserving the PS4 address range \\(none of it is free\\) failed");
}

} // namespace
