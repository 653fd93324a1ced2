// The GPU side's view of guest memory: Core::MemoryManager over the guest-memory module,
// the callbacks that hear maps and unmaps, and the fault-handler registry.
#include <cstring>
#include <numeric>
#include <thread>
#include <vector>

#include "runtime/fault/gpu_fault_registry.h"
#include "runtime/gpu_services/gpu_services.h"
#include "runtime/gpu_services/memory_manager.h"
#include "runtime/memory/guest_memory_lock.h"
#include "runtime/kernel/memory/memory_natives.h"
#include "runtime/memory/gpu_access.h"
#include "tests/common/temp_folder.h"
#include "tests/runtime_memory/guest_memory_fixture.h"

namespace {

constexpr uint64_t k16K = 0x4000;

struct Call {
    std::string what;
    uint64_t address;
    uint64_t size;
    bool operator==(const Call&) const = default;
};
// The hooks below capture nothing, so they report through this global; SetUp clears it.
std::vector<Call> calls;

// Never dereferenced here, only passed through and compared, so an arbitrary address will do.
Vulkan::Rasterizer* const kFakeRasterizer = reinterpret_cast<Vulkan::Rasterizer*>(0x1234);

void record(const char* what, Vulkan::Rasterizer* r, uint64_t a, uint64_t s) {
    EXPECT_EQ(r, kFakeRasterizer);
    calls.push_back({what, a, s});
}

// The hooks are given by position, and the recorded names are how the tests tell them apart.
// Swapping two entries would make the expected call lists wrong.
const Core::RasterizerHooks kHooks = {
    [](Vulkan::Rasterizer* r, uint64_t a, uint64_t s, int flag) {
        EXPECT_EQ(flag, 0);
        record("invalidate", r, a, s);
        return true;
    },
    [](Vulkan::Rasterizer* r, uint64_t a, uint64_t s) { record("map", r, a, s); },
    [](Vulkan::Rasterizer* r, uint64_t a, uint64_t s) { record("page manager", r, a, s); },
    [](Vulkan::Rasterizer* r, uint64_t a, uint64_t s) { record("unmap", r, a, s); },
    [](Vulkan::Rasterizer* r, uint64_t a, uint64_t s) { record("host write", r, a, s); },
};

// One entry per run handed to the pool, holding its number of jobs.
std::vector<uint64_t> pool_runs;
const Core::CopyPoolHooks kPool = {
    [] { return true; },
    [](uint64_t count, const std::function<void(uint64_t)>& job) {
        pool_runs.push_back(count);
        for (uint64_t i = count; i-- > 0;) { // any order must give the same bytes
            job(i);
        }
    },
};

// The memory manager is a singleton, so an attached rasterizer would carry over into the next
// test. TearDown detaches it first, so that clearing the block table and the range does not reach
// the hooks.
class GpuAccessTest : public GuestRangeTest {
protected:
    void SetUp() override {
        GuestRangeTest::SetUp();
        reset_direct_memory_for_test();
        Core::MemoryManager::Instance().DetachForTest();
        calls.clear();
        pool_runs.clear();
    }
    void TearDown() override {
        Core::MemoryManager::Instance().DetachForTest();
        reset_direct_memory_for_test();
        GuestRangeTest::TearDown();
    }
    // Three 16K regions at base_ + 1M: two adjacent, then a gap, then one more.
    void map_three() {
        // Each section offset equals the distance from a_, so host(x) is the memory behind a_ + x
        // wherever that is mapped. The gap is a_ + 0x8000 to a_ + 0xC000.
        map_fixed(a_, k16K, 0);
        map_fixed(a_ + k16K, k16K, k16K);
        map_fixed(a_ + 3 * k16K, k16K, 3 * k16K);
        // Four pages are filled though only three are mapped. The page that would lie behind the
        // gap holds 0x12, so code that reads straight through the gap gives 0x12 instead of 0.
        for (uint64_t i = 0; i < 4; ++i) {
            std::memset(host(i * k16K), static_cast<int>(0x10 + i), k16K);
        }
    }
    uint64_t a_ = 0;

    // Each test calls this first, since a_ is 0 until then and base_ is known only after the base
    // fixture's SetUp.
    void SetUpAddresses() { a_ = base_ + kMiB; }
};

TEST_F(GpuAccessTest, WritesLandThroughTheHostViewAndStopAtGaps) {
    SetUpAddresses();
    map_three();
    protect_host_range(a_, k16K, 0); // guest protection must not stop GPU-side copies

    // Small writes at every alignment land whole.
    for (uint64_t offset = 0; offset < 8; ++offset) {
        // Sizes on both sides of 8 and 64 are tried at all eight offsets within a word, so that a
        // copy made in larger steps also has to get its odd head and tail right.
        for (uint64_t size : {1u, 2u, 3u, 4u, 7u, 8u, 9u, 15u, 64u, 65u}) {
            std::vector<uint8_t> bytes(size);
            // The first value changes from one write to the next, so bytes left by the previous
            // write cannot pass for the new ones.
            std::iota(bytes.begin(), bytes.end(), static_cast<uint8_t>(offset * 16 + size));
            ASSERT_TRUE(write_guest_memory(a_ + 256 + offset, bytes.data(), size));
            EXPECT_EQ(std::memcmp(host(256 + offset), bytes.data(), size), 0)
                << offset << " " << size;
        }
    }
    std::vector<uint8_t> ones(2 * k16K, 1);
    EXPECT_TRUE(write_guest_memory(a_ + 100, ones.data(), k16K)); // two adjacent regions
    // The last byte written: 100 + 16K - 1 falls in the second region.
    EXPECT_EQ(host(k16K + 99)[0], 1);
    // The range runs from 0x4008 to 0xC008, eight bytes into the region behind the gap. Since that
    // region keeps its 0x13, the write stops at the gap and does not skip over it.
    EXPECT_FALSE(write_guest_memory(a_ + k16K + 8, ones.data(), 2 * k16K)); // into the gap
    EXPECT_EQ(host(2 * k16K - 1)[0], 1);                                    // before it: written
    EXPECT_EQ(host(3 * k16K)[0], 0x13);                                     // after it: untouched
    EXPECT_TRUE(write_guest_memory(a_, ones.data(), 0));
    // The end of this range wraps past the top of the address space.
    EXPECT_FALSE(write_guest_memory(~0ull - 4, ones.data(), 16));
}

// What the GPU side asks before it writes: the protection every byte of a range shares, and
// the host view of a mapped byte, which takes a store whatever the game's protection.
TEST_F(GpuAccessTest, ProtectionOfARangeAndTheHostViewOfAByte) {
    SetUpAddresses();
    const uint32_t all = kProtCpuRead | kProtCpuWrite | kProtGpuRead | kProtGpuWrite;
    map_fixed(a_, k16K, 0, all);
    map_fixed(a_ + k16K, k16K, k16K, kProtCpuRead | kProtGpuRead | kProtGpuWrite);
    map_fixed(a_ + 3 * k16K, k16K, 3 * k16K, kProtCpuRead | kProtGpuRead);
    // The expected protection is the AND over all regions touched. Four bytes from each of the
    // first two regions lose CPU write, because only the first region has it. An empty range
    // touches nothing, so no bit is taken away and it counts as mapped even inside the gap.
    const struct {
        const char* name;
        uint64_t address;
        uint64_t size;
        bool mapped;
        uint32_t protection;
    } rows[] = {
        {"inside one region", a_ + 8, 8, true, all},
        {"across two adjacent regions", a_ + k16K - 4, 8, true,
         kProtCpuRead | kProtGpuRead | kProtGpuWrite},
        {"read-only region", a_ + 3 * k16K, 4, true, kProtCpuRead | kProtGpuRead},
        {"into the gap", a_ + 2 * k16K - 4, 8, false, 0},
        {"unmapped", a_ + 2 * k16K, 4, false, 0},
        {"wrapping", ~0ull - 4, 16, false, 0},
        {"empty", a_ + 2 * k16K, 0, true, kProtValidMask},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        uint32_t protection = 0;
        EXPECT_EQ(guest_range_protection(row.address, row.size, &protection), row.mapped);
        // The out value is checked only where the whole range is mapped.
        if (row.mapped) {
            EXPECT_EQ(protection, row.protection);
        }
    }
    EXPECT_EQ(guest_host_view(a_ + k16K + 12), host(k16K + 12));
    EXPECT_EQ(guest_host_view(a_ + 2 * k16K), nullptr);
    *guest_host_view(a_ + 3 * k16K + 4) = 0x5A; // the game may only read it
    // Read back at the guest address: the store through the host view reached the same memory.
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(a_ + 3 * k16K)[4], 0x5A);
}

TEST_F(GpuAccessTest, SparseReadsAndClamps) {
    SetUpAddresses();
    map_three();
    // Filled with 0xEE so that a byte the read skips, instead of setting it to zero, is seen.
    std::vector<uint8_t> buffer(3 * k16K, 0xEE);
    read_guest_memory_sparse(a_ + k16K + 10, buffer.data(), buffer.size());
    EXPECT_EQ(buffer[0], 0x11);
    // The read starts 10 bytes into the second region, which leaves 16K - 10 bytes of it: indexes
    // 0 to 16K - 11. The gap takes the next 16K, and the third region begins at index 2 * 16K -
    // 10.
    EXPECT_EQ(buffer[k16K - 11], 0x11);
    EXPECT_EQ(buffer[k16K - 10], 0); // the gap
    EXPECT_EQ(buffer[2 * k16K - 11], 0);
    EXPECT_EQ(buffer[2 * k16K - 10], 0x13);
    read_guest_memory_sparse(a_ - 5, buffer.data(), 10); // begins in a gap
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 10),
              (std::vector<uint8_t>{0, 0, 0, 0, 0, 0x10, 0x10, 0x10, 0x10, 0x10}));
    buffer.assign(8, 0xEE);
    read_guest_memory_sparse(~0ull - 3, buffer.data(), 8); // wraps: all zero
    EXPECT_EQ(buffer, std::vector<uint8_t>(8, 0));

    struct Case {
        uint64_t address;
        uint64_t size;
        uint64_t expected;
    };
    // Adjacent regions count as one run: from a_ + 8 the mapped bytes go on to the end of the
    // second region, 0x7FF8 of them. A range that starts in the gap clamps to 0.
    const Case cases[] = {
        {a_, k16K, k16K},                   // one region
        {a_ + 8, 10 * k16K, 2 * k16K - 8},  // runs into the gap
        {a_ + 2 * k16K, 16, 0},             // in the gap
        {a_ + 3 * k16K + 4, 100, 100},      // the last region
        {a_, 0, 0},
    };
    // Run with the region cache on and then off; the answers must not depend on it.
    for (uint64_t mask : {uint64_t{0}, kDisableRegionCache}) {
        set_disabled_optimizations(mask);
        for (const Case& c : cases) {
            EXPECT_EQ(Core::MemoryManager::Instance().ClampToMapped(c.address, c.size), c.expected)
                << std::hex << c.address - a_ << " " << c.size << " mask " << mask;
            // Asked twice, so that the second answer may come from what the first left in the
            // cache.
            EXPECT_EQ(Core::MemoryManager::Instance().ClampToMapped(c.address, c.size), c.expected);
        }
    }
}

// A copy checked against guest memory where it lies: every byte counts, across adjacent regions
// and over gaps (which read as zero), as a sparse read of the same range would give it.
TEST_F(GpuAccessTest, ACopyComparedWithGuestMemoryInPlace) {
    SetUpAddresses();
    map_three();
    const auto copy_of = [](uint64_t address, uint64_t size) {
        std::vector<uint8_t> bytes(size);
        read_guest_memory_sparse(address, bytes.data(), size);
        return bytes;
    };
    // `equal`: unmapped bytes read as zero; `mapped_equal`: every byte must also be mapped.
    struct Case {
        const char* name;
        uint64_t address;
        uint64_t size;
        int64_t changed; // the byte of the copy flipped; -1: none
        bool equal;
        bool mapped_equal;
    };
    // The rows over the gap start 16 bytes before it and end 16 bytes after it. Index 100 of the
    // copy is therefore in the gap and index 16K + 20 is the fifth byte of the third region. In
    // the row across adjacent regions each holds 32 bytes, so index 40 belongs to the second. The
    // wrapping rows have four bytes up to the top of the address space and four beyond, and index
    // 5 is past the wrap.
    const Case cases[] = {
        {"inside one region", a_ + 64, 64, -1, true, true},
        {"its first byte differs", a_ + 64, 64, 0, false, false},
        {"its last byte differs", a_ + 64, 64, 63, false, false},
        {"across adjacent regions", a_ + k16K - 32, 64, -1, true, true},
        {"across adjacent regions, the second's byte differs", a_ + k16K - 32, 64, 40, false,
         false},
        {"over a gap", a_ + 2 * k16K - 16, k16K + 32, -1, true, false},
        {"a byte in the gap differs from zero", a_ + 2 * k16K - 16, k16K + 32, 100, false, false},
        {"after the gap", a_ + 2 * k16K - 16, k16K + 32, k16K + 20, false, false},
        {"wrapping", ~0ull - 3, 8, -1, true, false},
        {"wrapping, not zero", ~0ull - 3, 8, 5, false, false},
        {"empty", a_, 0, -1, true, true},
    };
    // Warm: the thread's region cache holds the region at the address, so the compare may
    // read through it.
    for (const bool warm : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << (warm ? ", warm" : ""));
            std::vector<uint8_t> copy = copy_of(c.address, c.size);
            if (c.changed >= 0) {
                // XOR with a nonzero value changes the byte whatever it held, zeros from a gap
                // included.
                copy[c.changed] ^= 0x40;
            }
            if (warm) {
                // Called only for its effect on this thread's cache; the result is not needed.
                clamp_to_mapped(c.address, 1);
            }
            EXPECT_EQ(
                Core::MemoryManager::Instance().EqualsGuestMemory(c.address, copy.data(), c.size),
                c.equal);
            // Done again because the first compare may have changed what the cache holds, and both
            // compares should start from the same state.
            if (warm) {
                clamp_to_mapped(c.address, 1);
            }
            EXPECT_EQ(guest_memory_mapped_equals(c.address, copy.data(), c.size), c.mapped_equal);
        }
    }
}

// A small copy that also fetches the bytes after it: the copy is exactly the sparse read's,
// whatever lies after the range (the region's end, a gap, the end of the address space).
TEST_F(GpuAccessTest, ACopyThatFetchesAheadGivesTheSparseReadsBytes) {
    SetUpAddresses();
    map_three();
    // Bytes that differ along the first region, so that a copy from a wrong offset shows.
    for (uint64_t i = 0; i < k16K; ++i) {
        // Without the i / 256 term the pattern would repeat every 256 bytes. With it, a copy that
        // is off by 256 bytes is off by one in each value.
        host(0)[i] = static_cast<uint8_t>(i * 7 + i / 256);
    }
    struct Case {
        const char* name;
        uint64_t address;
        uint64_t size;
        uint64_t ahead;
    };
    // In most rows the 256 bytes ahead leave the region, enter the gap or pass the top of the
    // address space. Fetching ahead must neither fault there nor change the bytes copied.
    const Case cases[] = {
        {"inside one region", a_ + 100, 64, 256},
        {"ending at the region's end", a_ + k16K - 64, 64, 256},
        {"across adjacent regions", a_ + k16K - 32, 64, 256},
        {"running into the gap", a_ + 2 * k16K - 16, 64, 256},
        {"beginning in the gap", a_ + 3 * k16K - 8, 32, 256},
        {"in the gap", a_ + 2 * k16K + 64, 64, 256},
        {"before the first region", a_ - 4, 16, 256},
        {"wrapping", ~0ull - 3, 8, 256},
        {"nothing ahead", a_ + 8, 200, 0},
        {"empty", a_, 0, 256},
    };
    for (const bool warm : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << (warm ? ", warm" : ""));
            std::vector<uint8_t> expected(c.size);
            read_guest_memory_sparse(c.address, expected.data(), c.size);
            if (warm) {
                clamp_to_mapped(c.address, 1);
            }
            // One byte longer than asked for, as a guard behind the range.
            std::vector<uint8_t> copy(c.size + 1, 0xEE);
            Core::MemoryManager::Instance().CopySmallMemoryAhead(c.address, copy.data(), c.size,
                                                                 c.ahead);
            EXPECT_EQ(std::vector<uint8_t>(copy.begin(), copy.begin() + c.size), expected);
            EXPECT_EQ(copy.back(), 0xEE); // nothing written past the range
        }
    }
    // Compared with the fill pattern itself and not with another read, so an error shared by both
    // read paths would show. The first byte is 1000 * 7 + 3 = 7003, which is 91 in eight bits.
    std::vector<uint8_t> copy(16);
    Core::MemoryManager::Instance().CopySmallMemoryAhead(a_ + 1000, copy.data(), 16, 64);
    for (uint64_t i = 0; i < 16; ++i) {
        EXPECT_EQ(copy[i], static_cast<uint8_t>((1000 + i) * 7 + (1000 + i) / 256)) << i;
    }
}

// A region the thread's cache held is remapped elsewhere in the section, or unmapped: reads
// and compares see the new backing (or zeros), never the old one.
TEST_F(GpuAccessTest, SmallReadsFollowARemapAfterTheCacheHeldTheRegion) {
    SetUpAddresses();
    map_fixed(a_, k16K, 0);
    std::memset(host(0), 0x11, k16K);
    // Two backings that cannot be confused: 0x11 at section offset 0 and 0x44 at 0x10000. The same
    // guest address moves from the first to the second.
    std::memset(host(4 * k16K), 0x44, k16K);
    const std::vector<uint8_t> old_bytes(64, 0x11);
    ASSERT_EQ(clamp_to_mapped(a_ + 64, 64), 64u); // the cache now holds the region
    ASSERT_TRUE(guest_memory_equals(a_ + 64, old_bytes.data(), 64));
    // The change is made on another thread, so this thread's cache gets no chance to be refreshed
    // by its own unmap or map call. The reads must find out by themselves that the entry is out of
    // date. The join makes sure the change is complete before they start.
    std::thread([&] {
        EXPECT_EQ(unmap(a_, k16K), 0u);
        map_fixed(a_, k16K, 4 * k16K);
    }).join();
    std::vector<uint8_t> copy(64);
    for (const bool warm : {false, true}) { // cold, then through the new region's entry
        SCOPED_TRACE(warm ? "warm" : "cold");
        if (warm) {
            ASSERT_EQ(clamp_to_mapped(a_ + 64, 64), 64u);
        }
        read_guest_memory_sparse_ahead(a_ + 64, copy.data(), 64, 256);
        EXPECT_EQ(copy, std::vector<uint8_t>(64, 0x44));
        EXPECT_FALSE(guest_memory_equals(a_ + 64, old_bytes.data(), 64));
        EXPECT_FALSE(guest_memory_mapped_equals(a_ + 64, old_bytes.data(), 64));
        // The copy just read holds the new bytes, so it must match and also count as mapped.
        EXPECT_TRUE(guest_memory_mapped_equals(a_ + 64, copy.data(), 64));
    }
    ASSERT_EQ(clamp_to_mapped(a_ + 64, 64), 64u);
    // Again from another thread, this time with nothing mapped in its place.
    std::thread([&] { EXPECT_EQ(unmap(a_, k16K), 0u); }).join();
    read_guest_memory_sparse_ahead(a_ + 64, copy.data(), 64, 256);
    EXPECT_EQ(copy, std::vector<uint8_t>(64, 0));
    // Zeros where nothing is mapped any more: equal as a sparse read, but not mapped.
    EXPECT_TRUE(guest_memory_equals(a_ + 64, copy.data(), 64));
    EXPECT_FALSE(guest_memory_mapped_equals(a_ + 64, copy.data(), 64));
}

TEST_F(GpuAccessTest, ProtectNeverGivesMoreThanTheGameAsked) {
    SetUpAddresses();
    map_fixed(a_, k16K, 0);
    map_fixed(a_ + k16K, k16K, k16K, kProtCpuRead);
    Core::MemoryManager& m = Core::MemoryManager::Instance();
    // The counters run for the whole process, so only the differences over this test are compared.
    const uint64_t calls_before = Core::protect_counters().calls;
    const uint64_t wp_pages_before = Core::protect_counters().write_protect_pages;
    // The last argument is the access the GPU side wants: 1 for read, 0 for none, 3 for read and
    // write. The host pages get only what both this and the game's own protection allow.
    m.Protect(a_, 2 * k16K, 1);
    EXPECT_EQ(host_perms_at(a_).substr(0, 3), "r--");
    m.Protect(a_, 2 * k16K, 0);
    EXPECT_EQ(host_perms_at(a_).substr(0, 3), "---");
    m.Protect(a_, 2 * k16K, 3);
    EXPECT_EQ(host_perms_at(a_).substr(0, 3), "rw-");
    EXPECT_EQ(host_perms_at(a_ + k16K).substr(0, 3), "r--"); // the game asked read-only
    EXPECT_EQ(Core::protect_counters().calls - calls_before, 3u);
    // The range of 32K is eight 4K host pages, and 16 is two calls' worth: the ones asking for 1
    // and 0, neither of which leaves the pages writable.
    EXPECT_EQ(Core::protect_counters().write_protect_pages - wp_pages_before, 16u);
}

TEST_F(GpuAccessTest, CallbacksHearEveryChangeInOrderAndLateOnesGetAReplay) {
    SetUpAddresses();
    // Mapped with the higher address first. The replay on attaching still reports the lower region
    // first, so it follows addresses and not the order of mapping.
    map_fixed(a_ + 4 * k16K, k16K, 0);
    map_fixed(a_, 2 * k16K, k16K);
    Core::MemoryManager& m = Core::MemoryManager::Instance();
    m.InvalidateMemory(a_, k16K); // nothing attached: nothing happens
    EXPECT_TRUE(calls.empty());

    m.AttachRasterizer(kFakeRasterizer, kHooks);
    // Each region is told to the page manager before it is reported as mapped, in the replay as
    // well as for later maps.
    EXPECT_EQ(calls, (std::vector<Call>{{"page manager", a_, 2 * k16K},
                                        {"map", a_, 2 * k16K},
                                        {"page manager", a_ + 4 * k16K, k16K},
                                        {"map", a_ + 4 * k16K, k16K}}));
    EXPECT_EQ(Core::hang_report_rasterizer(), kFakeRasterizer);
    calls.clear();

    int64_t offset = -1;
    // The search starts at 1 MiB to keep the block away from section offsets 0 to 0xC000, which
    // lie behind the regions mapped by hand. If they overlapped, the release below would remove
    // those regions too and add unmaps to the list.
    ASSERT_EQ(libkernel::sceKernelAllocateDirectMemory(0x100000, 1 << 30, k16K, 0, 0, &offset), 0);
    void* address = reinterpret_cast<void*>(a_ + 8 * k16K);
    ASSERT_EQ(libkernel::sceKernelMapDirectMemory(&address, k16K, 3, kMapFixed, offset, 0), 0);
    ASSERT_EQ(libkernel::sceKernelMunmap(reinterpret_cast<void*>(a_), k16K), 0);
    // The block is still mapped at a_ + 8 * 16K, so the release itself produces the second unmap.
    ASSERT_EQ(libkernel::sceKernelReleaseDirectMemory(offset, k16K), 0);
    m.InvalidateMemory(a_ + 4 * k16K, 16);
    EXPECT_EQ(calls, (std::vector<Call>{{"page manager", a_ + 8 * k16K, k16K},
                                        {"map", a_ + 8 * k16K, k16K},
                                        {"unmap", a_, k16K},
                                        {"unmap", a_ + 8 * k16K, k16K},
                                        {"invalidate", a_ + 4 * k16K, 16}}));
}

TEST_F(GpuAccessTest, WriteMemoryQueuesHostWritesAboveEightBytes) {
    SetUpAddresses();
    map_fixed(a_, k16K, 0);
    Core::MemoryManager& m = Core::MemoryManager::Instance();
    const char bytes[16] = "0123456789abcde";
    // Above eight bytes, but without a rasterizer the write just lands and nobody is told.
    EXPECT_TRUE(m.WriteMemory(a_, bytes, 9)); // nothing attached yet
    m.AttachRasterizer(kFakeRasterizer, kHooks);
    // Attaching replays the existing region, which would otherwise stand in the list before the
    // host write.
    calls.clear();
    EXPECT_TRUE(m.WriteMemory(a_, bytes, 8));
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(m.WriteMemory(a_ + 16, bytes, 9));
    // Only four bytes are left in the mapping. The write fails and must not be announced, although
    // it is above the limit.
    EXPECT_FALSE(m.WriteMemory(a_ + k16K - 4, bytes, 9)); // runs off the mapping
    EXPECT_EQ(calls, (std::vector<Call>{{"host write", a_ + 16, 9}}));
    EXPECT_EQ(std::memcmp(guest(a_ + 16), bytes, 9), 0);
}

TEST_F(GpuAccessTest, LargeSparseCopiesRunInChunksOnThePool) {
    SetUpAddresses();
    map_fixed(a_, 4 * kMiB, 0);
    // Marks each 4K page with the low byte of its number. Those bytes repeat only every 1 MiB, so
    // the neighbouring 512K chunks of the copy below hold different marks, and swapping them would
    // show.
    for (uint64_t i = 0; i < 4 * kMiB; i += 4096) {
        host(i)[0] = static_cast<uint8_t>(i >> 12);
    }
    Core::SetCopyPoolHooks(kPool);
    struct Case {
        uint64_t size;
        std::vector<uint64_t> runs;
    };
    // The pool is used from 2 MiB on, in chunks of 512K: 0x200000 bytes make four jobs, and one
    // byte more makes a fifth job of a single byte. One byte less stays a plain copy with no run
    // at all.
    const Case cases[] = {{0x200000, {4}}, {0x1FFFFF, {}}, {0x200001, {5}}, {0x80000, {}}};
    for (const Case& c : cases) {
        pool_runs.clear();
        std::vector<uint8_t> buffer(c.size, 0xEE);
        Core::MemoryManager::Instance().CopySparseMemory(a_, buffer.data(), c.size);
        EXPECT_EQ(pool_runs, c.runs) << c.size;
        EXPECT_EQ(std::memcmp(buffer.data(), host(0), c.size), 0) << c.size;
    }
    // Under the exclusive lock the pool's threads could not read: one plain copy.
    pool_runs.clear();
    std::vector<uint8_t> buffer(4 * kMiB, 0xEE);
    {
        GuestMemoryExclusive lock;
        Core::MemoryManager::Instance().CopySparseMemory(a_, buffer.data(), buffer.size());
    }
    EXPECT_TRUE(pool_runs.empty());
    EXPECT_EQ(std::memcmp(buffer.data(), host(0), buffer.size()), 0);
}

TEST(ToggleFile, ValueIsOneNumberOrZero) {
    TempFolder folder;
    const std::string path = (folder.path() / "toggle").string();
    // The file does not exist yet, which reads as 0 and not as an error.
    EXPECT_EQ(read_toggle_file(path.c_str()), 0u);
    // A trailing newline is accepted, text that is no number and an empty file give 0, and the
    // largest 64-bit value comes through whole.
    const std::pair<const char*, uint64_t> cases[] = {
        {"1", 1}, {"131072\n", 131072}, {"junk", 0}, {"", 0}, {"18446744073709551615", ~0ull}};
    for (const auto& [text, value] : cases) {
        folder.Write("toggle", text);
        EXPECT_EQ(read_toggle_file(path.c_str()), value) << text;
    }
}

TEST(GpuFaultRegistry, OffersInPriorityOrderAndStopsAtTheFirstTaker) {
    duskrend_gpu_clear_fault_handlers_for_test();
    // Static so that the handlers can use it without capturing anything. It therefore outlives the
    // test body and is cleared before use, in case the test is repeated in one process.
    static std::vector<int> order;
    order.clear();
    using Record = const Platform::ExceptionRecord*;
    using Context = Platform::ThreadContext*;
    // Registered with priorities 1, 0, 1 and -5, so registration order alone cannot give the
    // expected results. The address decides who takes the fault: address 1 the first handler,
    // address 0 the second, and the other two decline whatever they are offered.
    duskrend_gpu_register_fault_handler(
        [](Record, Context, uint64_t address) { order.push_back(1); return address == 1; }, 1);
    duskrend_gpu_register_fault_handler(
        [](Record, Context, uint64_t address) { order.push_back(0); return address == 0; }, 0);
    duskrend_gpu_register_fault_handler(
        [](Record, Context, uint64_t) { order.push_back(2); return false; }, 1);
    duskrend_gpu_register_fault_handler(
        [](Record, Context, uint64_t) { order.push_back(-5); return false; }, -5);

    // Lower numbers are asked first. The handler at -5 declines, the one at 0 takes the fault, and
    // those at priority 1 are never asked.
    EXPECT_EQ(duskrend_gpu_handle_fault(nullptr, nullptr, 0), 1);
    EXPECT_EQ(order, (std::vector<int>{-5, 0}));
    order.clear();
    EXPECT_EQ(duskrend_gpu_handle_fault(nullptr, nullptr, 1), 1);
    EXPECT_EQ(order, (std::vector<int>{-5, 0, 1}));
    order.clear();
    // Nobody takes address 7, so all four are asked and the result is 0.
    EXPECT_EQ(duskrend_gpu_handle_fault(nullptr, nullptr, 7), 0);
    EXPECT_EQ(order, (std::vector<int>{-5, 0, 1, 2})); // equal priorities: registration order
    // The registry is shared by the whole process, so these handlers would still be asked in later
    // tests.
    duskrend_gpu_clear_fault_handlers_for_test();
}

} // namespace

namespace {

TEST(GpuServices, SdkVersionAndGameInfo) {
    uint32_t version = 0xDEAD;
    duskrend_gpu_start_params params{};
    // A null out pointer is refused with an error code and must not be written through.
    EXPECT_EQ(duskrend_gpu_sdk_version(nullptr), static_cast<int32_t>(0x80020016));
    std::memcpy(params.title, "A Game", 7);
    // All 16 bytes are used, so the reader has to stop at the size of the array; the check below
    // expects exactly 16 characters.
    std::memset(params.title_id, 'C', sizeof(params.title_id)); // no terminator
    params.sdk_version = 0x05050001;
    params.attribute = 3;
    duskrend_gpu_store_game_info(&params);
    EXPECT_EQ(duskrend_gpu_sdk_version(&version), 0);
    EXPECT_EQ(version, 0x05050001u);
    EXPECT_EQ(gpu_game_info().title_id, std::string(16, 'C'));
    EXPECT_EQ(gpu_game_info().title, "A Game");
    // An empty id is replaced by the text UNKNOWN when the info is stored.
    params.title_id[0] = '\0';
    duskrend_gpu_store_game_info(&params);
    EXPECT_EQ(gpu_game_info().title_id, "UNKNOWN");
    EXPECT_EQ(duskrend_gpu_take_flag_count(), 0u);
    // At this frequency one tick is one nanosecond.
    EXPECT_EQ(duskrend_gpu_tsc_frequency(), 1'000'000'000u);
    const uint64_t before = duskrend_gpu_read_tsc();
    // Equal is allowed, since two reads in a row may fall on the same tick.
    EXPECT_GE(duskrend_gpu_read_tsc(), before);
}

} // namespace
