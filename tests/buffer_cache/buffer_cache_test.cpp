// The buffer cache on lavapipe: guest bytes reach the GPU through the stream buffer and through
// sparse arenas (1 GiB arenas and 16 KiB blocks on lavapipe), changed pages are uploaded again,
// migrations keep the bound memory, ranges past the guest address space get zeros, CPU writes
// over GPU data read it back or keep it through partial-write snapshots.
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <regex>
#include <thread>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <vector>

#include "core/libraries/videoout/frame_stats.h"
#include "runtime/gpu_services/memory_manager.h"
#include "runtime/kernel/memory/memory_natives.h"
#include "runtime/memory/guest_address_space.h"
#include "runtime/memory/guest_memory_lock.h"
#include "runtime/memory/memory_testing.h"
#include "tests/buffer_cache/buffer_cache_fixture.h"
#include "tests/buffer_cache/compute_writer.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/buffer_cache/fault_manager.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_memory_report.h"
#include "video_core/renderer_vulkan/transfer/duskrend_copy.h"
#include "video_core/texture_cache/texture_cache.h"
#include <fmt/format.h>

namespace {

using buffer_cache_test::BufferCacheTest;
using buffer_cache_test::kBoundary;
using buffer_cache_test::kGuestBase;
using buffer_cache_test::kGuestSize;
using buffer_cache_test::kKiB;
using buffer_cache_test::kMiB;
using VideoCore::BufferCache;

TEST_F(BufferCacheTest, LavapipeGeometry) {
    const VideoCore::ArenaGeometry& g = cache->Geometry();
    EXPECT_EQ(g.arena_size, 1ull << 30);
    EXPECT_EQ(g.block_size, 16384u);
    EXPECT_EQ(cache->GetPageTableBuffer().SizeBytes(), 512 * kMiB);
    EXPECT_NE(construction_log.find("Buffer arenas of 1024 MiB (driver buffer limit 4095 MiB)"),
              std::string::npos)
        << construction_log;
}

uint64_t ResidentBytes() {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    char line[256];
    uint64_t kib = 0;
    while (status != nullptr && std::fgets(line, sizeof(line), status) != nullptr) {
        if (std::sscanf(line, "VmRSS: %lu kB", &kib) == 1) {
            break;
        }
    }
    if (status != nullptr) {
        std::fclose(status);
    }
    return kib * 1024;
}

// lavapipe imports host pages: the 512 MiB table reads as zero without a fill touching it.
TEST_F(BufferCacheTest, ThePageTableTakesMemoryOnlyWhereWritten) {
    scheduler->Finish();
    const VideoCore::Buffer& table = cache->GetPageTableBuffer();
    EXPECT_LT(ResidentBytes(), table.SizeBytes() / 2);
    const std::vector<uint8_t> zeros(8, 0);
    for (const uint64_t entry : {uint64_t{0}, uint64_t{12345678}, table.SizeBytes() / 8 - 1}) {
        SCOPED_TRACE(entry);
        EXPECT_EQ(GpuBytes({&cache->GetPageTableBuffer(), entry * 8}, 8), zeros);
    }
}

TEST_F(BufferCacheTest, GuestBytesReachTheGpuOnEveryPath) {
    struct Case {
        const char* name;
        uint64_t addr;
        uint32_t size;
        bool written;
        bool arena;
    } cases[] = {
        {"1 KiB read: stream", kGuestBase + 100, 1 * kKiB, false, false},
        {"16384 bytes read: stream", kGuestBase + 8 * kMiB, 16384, false, false},
        {"16385 bytes read: arena", kGuestBase + 9 * kMiB, 16385, false, true},
        {"1 KiB written: arena", kGuestBase + 10 * kMiB + 4, 1 * kKiB, true, true},
        {"across the arena boundary", kBoundary - 24 * kKiB, 64 * kKiB, false, true},
        {"8 MiB read: arena", kGuestBase + 1 * kMiB, 8 * kMiB, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const BufferCache::Result result = cache->ObtainBuffer(c.addr, c.size, c.written);
        EXPECT_EQ(IsArena(result.first), c.arena);
        if (c.arena) {
            EXPECT_EQ(result.second, c.addr - result.first->CpuAddr());
        }
        EXPECT_EQ(GpuBytes(result, c.size), GuestBytes(c.addr, c.size));
    }
    // One buffer serves both pages of the straddling request.
    EXPECT_EQ(cache->ArenaSlot(0), cache->ArenaSlot(1));
}

TEST_F(BufferCacheTest, PathChoicesAndGpuModifiedPages) {
    const uint64_t page = kGuestBase + 2 * kMiB;
    cache->ObtainBuffer(page, 4096, true);
    EXPECT_TRUE(cache->IsRegionGpuModified(page, 4096));
    struct Case {
        const char* name;
        uint64_t addr;
        uint32_t size;
        bool arena;
    } cases[] = {
        {"4 KiB over a GPU-modified page", page, 4096, true},
        {"its last byte", page + 4095, 1, true},
        {"the page before", page - 4096, 4096, false},
        {"the page after", page + 4096, 4096, false},
        {"size 0 on it", page, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IsArena(cache->ObtainBuffer(c.addr, c.size, false).first), c.arena);
    }
    EXPECT_FALSE(cache->IsRegionGpuModified(page - 4096, 4096));
    EXPECT_FALSE(cache->IsRegionGpuModified(page + 4096, 4096));
    EXPECT_TRUE(cache->IsRegionGpuModified(page - 1, 2));
    EXPECT_FALSE(cache->IsRegionGpuModified(page, 0));
    // Never-tracked regions are not modified.
    EXPECT_FALSE(cache->IsRegionGpuModified(0x100000000ull, 64 * kMiB));
}

// The memory report's buffer-cache line: a written 256 KiB buffer binds its blocks, no more.
TEST_F(BufferCacheTest, TheArenaLineShowsTheBlocksOfABufferOfKnownSize) {
    const BufferCache::ArenaMemory before = cache->ArenaMemoryUse();
    const uint64_t addr = kGuestBase + 8 * kMiB;
    ASSERT_TRUE(IsArena(cache->ObtainBuffer(addr, 256 * kKiB, true).first));
    const BufferCache::ArenaMemory after = cache->ArenaMemoryUse();
    EXPECT_GE(after.resident_bytes - before.resident_bytes, 256 * kKiB);
    EXPECT_LE(after.resident_bytes - before.resident_bytes, 256 * kKiB + 2 * 16 * kKiB);
    EXPECT_GE(after.arenas, 1u);
    EXPECT_EQ(after.span_bytes, after.arenas * cache->Geometry().arena_size);
    // The same range again binds nothing more.
    cache->ObtainBuffer(addr, 256 * kKiB, true);
    EXPECT_EQ(cache->ArenaMemoryUse().resident_bytes, after.resident_bytes);
    const std::string text = Vulkan::MemoryPoolText(
        3000, {{"buffer cache arenas (span, bound)", after.span_bytes, after.resident_bytes,
                after.arenas}});
    EXPECT_NE(text.find("Memory pools after 3000 frames:\n"), std::string::npos) << text;
    EXPECT_NE(text.find(fmt::format("used {:9.1f} MiB", after.resident_bytes / double(kMiB))),
              std::string::npos)
        << text;
}

TEST(MemoryStatsPeriod, FromTheVariable) {
    const struct {
        const char* value;
        uint32_t period;
    } cases[] = {{nullptr, 0}, {"", 0}, {"0", 0}, {"1", 1}, {"3000", 3000}, {"yes", 1000},
                 {"12x", 1000}, {"-5", 1000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        EXPECT_EQ(Vulkan::MemoryStatsPeriodFromValue(c.value), c.period);
    }
}

TEST_F(BufferCacheTest, EmptyAndOutOfRangeRequests) {
    const uint64_t uploaded = cache->UploadedBytes();
    // A written empty request at address 0 and at an arena start: no block arithmetic.
    for (const uint64_t addr : {uint64_t{0}, uint64_t{kBoundary}, uint64_t{1} << 40}) {
        const auto result = cache->ObtainBuffer(addr, 0, true);
        EXPECT_NE(result.first, nullptr);
    }
    EXPECT_EQ(cache->ObtainBuffer(kGuestBase, 0, false).first, &cache->GetStreamBuffer());
    EXPECT_EQ(cache->UploadedBytes(), uploaded);
    struct Case {
        uint64_t addr;
        uint32_t size;
        bool written;
    } cases[] = {
        {(1ull << 40) - 4096, 8192, true},
        {0xFFFFFFFFFFull, 0xFFFFFFFFu, false},
        {(1ull << 40), 1, false},
        {~0ull - 10, 100, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.addr);
        testing::internal::CaptureStderr();
        const auto result = cache->ObtainBuffer(c.addr, c.size, c.written);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(result.first, &cache->GetFallbackBuffer());
        EXPECT_EQ(result.second, 0u);
        EXPECT_NE(log.find("leaves the 40-bit address space"), std::string::npos) << log;
        EXPECT_EQ(cache->ObtainBufferForImage(c.addr, c.size).first, &cache->GetFallbackBuffer());
    }
    EXPECT_EQ(GpuBytes({&cache->GetFallbackBuffer(), 0}, 4096), std::vector<uint8_t>(4096, 0));
}

TEST_F(BufferCacheTest, OnlyChangedPagesAreUploadedAgain) {
    const uint64_t addr = kGuestBase + 4 * kMiB;
    const uint32_t size = 64 * kKiB;
    const auto first = cache->ObtainBuffer(addr, size, false);
    EXPECT_EQ(cache->UploadedBytes(), size);
    GpuBytes(first, size);
    // The CPU changes two pages; the invalidation marks them.
    for (const uint64_t page : {addr + 4096, addr + 9 * 4096}) {
        std::memset(Guest(page), 0xA5, 4096);
        cache->GetMemoryTracker().MarkCpuModified(page, 4096);
    }
    const auto again = cache->ObtainBuffer(addr, size, false);
    EXPECT_EQ(cache->UploadedBytes(), size + 2 * 4096);
    EXPECT_EQ(GpuBytes(again, size), GuestBytes(addr, size));
    // Nothing changed: nothing copied.
    cache->ObtainBuffer(addr, size, false);
    EXPECT_EQ(cache->UploadedBytes(), size + 2 * 4096);
    // Written requests over up-to-date pages copy nothing either, until the CPU writes again.
    cache->ObtainBuffer(addr, size, true);
    cache->ObtainBuffer(addr + 4096, 4096, true);
    EXPECT_EQ(cache->UploadedBytes(), size + 2 * 4096);
    std::memset(Guest(addr + 4096), 0x3C, 4096);
    cache->GetMemoryTracker().MarkCpuModified(addr + 4096, 4096);
    const auto written = cache->ObtainBuffer(addr + 4096, 4096, true);
    EXPECT_EQ(cache->UploadedBytes(), size + 3 * 4096);
    EXPECT_TRUE(cache->IsRegionGpuModified(addr + 4096, 4096));
    EXPECT_EQ(GpuBytes(written, 4096), GuestBytes(addr + 4096, 4096));
}

TEST_F(BufferCacheTest, ReloadFromGuestKeepsGpuPages) {
    const uint64_t addr = kGuestBase + 6 * kMiB;
    cache->ObtainBuffer(addr, 8192, false);
    cache->ObtainBuffer(addr + 8192, 4096, true);
    const uint64_t before = cache->UploadedBytes();
    cache->ReloadFromGuest();
    EXPECT_TRUE(cache->IsRegionCpuModified(addr, 8192));
    EXPECT_FALSE(cache->IsRegionCpuModified(addr + 8192, 4096));
    EXPECT_TRUE(cache->IsRegionGpuModified(addr + 8192, 4096));
    cache->ObtainBuffer(addr, 3 * 4096, false);
    EXPECT_EQ(cache->UploadedBytes() - before, 8192u);
}

TEST_F(BufferCacheTest, MigrationRebindsTheResidentMemory) {
    const uint64_t addr = kBoundary + 64 * kKiB;
    const auto first = cache->ObtainBuffer(addr, 4096, true);
    EXPECT_EQ(first.first, cache->ArenaSlot(1));
    EXPECT_EQ(cache->ArenaSlot(0), nullptr);
    const std::vector<uint8_t> uploaded = GpuBytes(first, 4096);
    // Guest memory changes behind the cache's back: the arena keeps what it had.
    std::memset(Guest(addr), 0x5A, 4096);
    testing::internal::CaptureStderr();
    const auto straddling = cache->ObtainBuffer(kBoundary - 16 * kKiB, 32 * kKiB, false);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Migrating arena"), std::string::npos) << log;
    VideoCore::Buffer* migrated = straddling.first;
    EXPECT_NE(migrated, first.first);
    EXPECT_EQ(cache->ArenaSlot(0), migrated);
    EXPECT_EQ(cache->ArenaSlot(1), migrated);
    EXPECT_EQ(migrated->CpuAddr(), 0u);
    EXPECT_EQ(migrated->SizeBytes(), 2ull << 30);
    // The bytes come from the memory bound into the new buffer, not from a new upload.
    EXPECT_EQ(GpuBytes({migrated, addr}, 4096), uploaded);
    // A third page keeps its own, new buffer; the pair's buffer does not grow past two arenas.
    cache->ObtainBuffer(2 * kBoundary - 16 * kKiB, 32 * kKiB, false);
    EXPECT_EQ(cache->ArenaSlot(0), migrated);
    EXPECT_EQ(cache->ArenaSlot(1), cache->ArenaSlot(2));
    EXPECT_EQ(cache->ArenaSlot(1)->SizeBytes(), 2ull << 30);
}

// Lavapipe maps a sparse buffer's whole size on the host and reports success when that fails,
// then faults on its queue thread: a full address space must stop with the reason instead.
TEST_F(BufferCacheTest, ArenaWithoutHostAddressSpaceStopsWithTheReason) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto obtain_with_little_room = [this] {
        long pages = 0;
        if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(statm, "%ld", &pages) != 1) {
                pages = 0;
            }
            std::fclose(statm);
        }
        // Room for blocks and staging, not for a 1 GiB arena.
        const rlim_t room = static_cast<rlim_t>(pages) * 4096 + 256 * kMiB;
        const rlimit limit{room, room};
        if (pages == 0 || setrlimit(RLIMIT_AS, &limit) != 0) {
            std::_Exit(1);
        }
        cache->ObtainBuffer(kBoundary + 64 * kKiB, 4096, true);
        std::_Exit(0);
    };
    EXPECT_EXIT(obtain_with_little_room(), testing::ExitedWithCode(23),
                "Cannot reserve 1024 MiB of host address space for the buffer arena at 0x40000000");
}

TEST_F(BufferCacheTest, SubmissionWaitsOnTheSparseTimelineAndHangLine) {
    cache->ObtainBuffer(kGuestBase + 12 * kMiB, 4096, true);
    Vulkan::SubmitInfo info{};
    cache->SubmitPendingArenaBinds(info);
    ASSERT_EQ(info.num_wait_semas, 1u);
    EXPECT_EQ(info.wait_semas[0], cache->SparseTimeline());
    EXPECT_EQ(info.wait_ticks[0], 1u);
    scheduler->Flush(info);
    scheduler->Finish();
    testing::internal::CaptureStdout();
    cache->PrintSparseBindHang();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Hang: sparse binding timeline reached 1 of 1 bound\n");
}

TEST_F(BufferCacheTest, StreamCopiesBeforeReturnWithBit14) {
    set_gpu_disabled_optimizations_mask(1ull << 14);
    const uint64_t addr = kGuestBase + 3 * kMiB;
    const auto result = cache->ObtainBuffer(addr, 2048, false);
    ASSERT_EQ(result.first, &cache->GetStreamBuffer());
    const uint8_t* mapped = cache->GetStreamBuffer().MappedData().data() + result.second;
    EXPECT_EQ(std::vector<uint8_t>(mapped, mapped + 2048), GuestBytes(addr, 2048));
}

// A stream read of a few bytes is copied before the lookup returns, whoever records; longer
// reads stay jobs.
TEST_F(BufferCacheTest, SmallStreamReadsCopyAtOnceLongerOnesAsJobs) {
    struct Case {
        const char* name;
        bool direct;
        uint32_t size;
        bool at_once;
    };
    const Case cases[] = {
        {"4 bytes, direct", true, 4, true},
        {"256 bytes, direct", true, 256, true},
        {"257 bytes, direct", true, 257, false},
        {"4 bytes, recorder thread", false, 4, true},
        {"256 bytes, recorder thread", false, 256, true},
        {"257 bytes, recorder thread", false, 257, false},
    };
    uint64_t addr = kGuestBase + 5 * kMiB;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.direct) {
            (void)scheduler->DirectCommandBuffer();
        }
        ASSERT_EQ(scheduler->IsDeferred() && !scheduler->IsDirectMode(), !c.direct);
        const uint64_t before = cache->InlineStreamCopies();
        const auto result = cache->ObtainBuffer(addr, c.size, false);
        ASSERT_EQ(result.first, &cache->GetStreamBuffer());
        EXPECT_EQ(cache->InlineStreamCopies() - before, c.at_once ? 1u : 0u);
        if (c.at_once) {
            const uint8_t* mapped = cache->GetStreamBuffer().MappedData().data() + result.second;
            EXPECT_EQ(std::vector<uint8_t>(mapped, mapped + c.size), GuestBytes(addr, c.size));
        }
        // Whichever way it went, the GPU reads the guest's bytes.
        EXPECT_EQ(GpuBytes(result, c.size), GuestBytes(addr, c.size));
        addr += 4 * kKiB;
    }
}

// A small stream read of a range whose guest bytes did not change since its last copy in the
// same submission gets that copy again (a draw binds what the draw before bound); a rewrite, a
// read of more or fewer bytes, a submission in between or bit 14 make a new copy, and the
// earlier copy keeps the bytes the earlier read saw, also when the recorder thread has not run
// yet at the rewrite. The guest's bytes are compared with the ring's copy, or with the memo's
// own bytes where the ring is slow to read: both ways must see every change. Index ranges, read
// through their own entry point, keep their copy however many other ranges are read between
// (each draw's constants at a new address), and see every change all the same.
TEST_F(BufferCacheTest, UnchangedStreamReadsReuseTheirCopyWithinASubmission) {
    enum class Between { Nothing, Rewrite, FirstByte, SameBytes, Submission, OtherReads };
    struct Case {
        const char* name;
        bool direct;
        Between between;
        uint32_t second_size;
        uint64_t mask;
        bool reused;
    };
    constexpr uint32_t kSize = 48;
    const Case cases[] = {
        {"unchanged, direct", true, Between::Nothing, kSize, 0, true},
        {"unchanged, recorder thread", false, Between::Nothing, kSize, 0, true},
        {"rewritten", true, Between::Rewrite, kSize, 0, false},
        {"rewritten, recorder thread", false, Between::Rewrite, kSize, 0, false},
        {"the first byte rewritten", true, Between::FirstByte, kSize, 0, false},
        {"rewritten with the same bytes", true, Between::SameBytes, kSize, 0, true},
        {"rewritten with the same bytes, recorder thread", false, Between::SameBytes, kSize, 0,
         true},
        {"fewer bytes read", true, Between::Nothing, kSize - 16, 0, false},
        {"more bytes read", true, Between::Nothing, kSize + 16, 0, false},
        {"a submission in between", true, Between::Submission, kSize, 0, false},
        {"bit 14", true, Between::Nothing, kSize, 1ull << 14, false},
        // Reused as indices; as other reads, whichever entries the other ranges took decide.
        {"a hundred other ranges read", true, Between::OtherReads, kSize, 0, true},
        {"a hundred other ranges read, recorder thread", false, Between::OtherReads, kSize, 0,
         true},
    };
    const bool chosen = cache->StreamReuseKeepsBytes();
    uint64_t addr = kGuestBase + 6 * kMiB;
    const uint64_t others = kGuestBase + 7 * kMiB;
    for (const bool keep : {false, true})
    for (const bool indices : {false, true}) {
        SCOPED_TRACE(keep ? "the memo's own bytes" : "the ring's copy");
        SCOPED_TRACE(indices ? "read as indices" : "read as data");
        cache->SetStreamReuseKeepsBytes(keep);
        const auto read = [&](uint32_t size) {
            return indices ? cache->ObtainIndexBuffer(addr, size)
                           : cache->ObtainBuffer(addr, size, false);
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            set_gpu_disabled_optimizations_mask(c.mask);
            if (c.direct) {
                (void)scheduler->DirectCommandBuffer();
            }
            const std::vector<uint8_t> before = GuestBytes(addr, kSize);
            const uint64_t reuses = cache->StreamReuses();
            const auto first = read(kSize);
            uint64_t other_reuses = 0;
            switch (c.between) {
            case Between::Nothing:
                break;
            case Between::Rewrite:
                Guest(addr)[kSize - 1] ^= 0xFF;
                break;
            case Between::FirstByte:
                Guest(addr)[0] ^= 0x01;
                break;
            case Between::SameBytes:
                std::memcpy(Guest(addr), before.data(), kSize);
                break;
            case Between::Submission:
                scheduler->Finish();
                (void)scheduler->DirectCommandBuffer();
                break;
            case Between::OtherReads: {
                const uint64_t before_others = cache->StreamReuses();
                for (uint64_t r = 0; r < 100; ++r) {
                    (void)cache->ObtainBuffer(others + r * 64, 64, false);
                }
                other_reuses = cache->StreamReuses() - before_others;
                break;
            }
            }
            const auto second = read(c.second_size);
            set_gpu_disabled_optimizations_mask(0);
            ASSERT_EQ(first.first, &cache->GetStreamBuffer());
            ASSERT_EQ(second.first, &cache->GetStreamBuffer());
            if (indices || c.between != Between::OtherReads) {
                EXPECT_EQ(first.second == second.second, c.reused);
                EXPECT_EQ(cache->StreamReuses() - reuses - other_reuses, c.reused ? 1u : 0u);
            }
            EXPECT_EQ(GpuBytes(first, kSize), before);
            EXPECT_EQ(GpuBytes(second, c.second_size), GuestBytes(addr, c.second_size));
            addr += 4 * kKiB;
        }
    }
    cache->SetStreamReuseKeepsBytes(chosen);
}

TEST_F(BufferCacheTest, ImagesFromStagingOrArenaAndTheNegativeCache) {
    struct Case {
        const char* name;
        uint64_t addr;
        uint32_t size;
        bool gpu_page;
    } cases[] = {
        {"2.5 MiB in three jobs", kGuestBase + 1 * kMiB, 2 * kMiB + kMiB / 2, false},
        {"64 KiB in one deferred copy", kGuestBase + 5 * kMiB, 64 * kKiB, false},
        {"over a GPU-modified page", kGuestBase + 7 * kMiB, 64 * kKiB, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.gpu_page) {
            cache->ObtainBuffer(c.addr + 8192, 4096, true);
        }
        const auto result = cache->ObtainBufferForImage(c.addr, c.size);
        EXPECT_EQ(IsArena(result.first), c.gpu_page);
        EXPECT_EQ(GpuBytes(result, c.size), GuestBytes(c.addr, c.size));
    }
    const uint64_t calls = texture_cache.FindCalls();
    cache->ObtainBuffer(kGuestBase + 20 * kMiB, 32 * kKiB, false, true);
    cache->ObtainBuffer(kGuestBase + 20 * kMiB, 32 * kKiB, false, true);
    EXPECT_EQ(texture_cache.FindCalls(), calls + 1);
}

// Reads that never stream (texel-buffer reads, and reads over 16 KiB) come back from a resident,
// up-to-date arena range without the slow path: each change between two reads must still be
// seen, and only the first read of a texel range asks the texture cache for an image.
TEST_F(BufferCacheTest, RepeatedArenaReadsSeeEveryChangeBetweenThem) {
    struct Case {
        const char* name;
        uint32_t size;
        bool texel;
        // Between the first read and the second: what changes, and the range read then.
        std::function<void(uint64_t addr)> change;
        uint64_t second_offset;
        uint32_t second_size;
        uint64_t uploaded;
        uint64_t image_lookups;
    };
    const auto cpu_write = [](uint64_t page) {
        std::memset(Guest(page), 0x5A, 4096);
    };
    const std::vector<Case> cases = {
        {"texel read, nothing changed", 8 * kKiB, true, [](uint64_t) {}, 0, 8 * kKiB, 0, 0},
        {"texel read, the CPU wrote its second page", 8 * kKiB, true,
         [&](uint64_t addr) {
             cpu_write(addr + 4096);
             cache->GetMemoryTracker().MarkCpuModified(addr + 4096, 4096);
         },
         0, 8 * kKiB, 4096, 0},
        {"texel read, then a longer one over blocks not yet resident", 8 * kKiB, true,
         [](uint64_t) {}, 0, 64 * kKiB, 56 * kKiB, 1},
        {"texel read, then another range of the same blocks", 8 * kKiB, true, [](uint64_t) {},
         4096, 4096, 0, 1},
        {"texel read, the GPU wrote a page of it", 8 * kKiB, true,
         [&](uint64_t addr) { cache->ObtainBuffer(addr, 4096, true); }, 0, 8 * kKiB, 0, 0},
        {"32 KiB read, nothing changed", 32 * kKiB, false, [](uint64_t) {}, 0, 32 * kKiB, 0, 0},
        {"32 KiB read, the CPU wrote its last page", 32 * kKiB, false,
         [&](uint64_t addr) {
             cpu_write(addr + 28 * kKiB);
             cache->GetMemoryTracker().MarkCpuModified(addr + 28 * kKiB, 4096);
         },
         0, 32 * kKiB, 4096, 0},
    };
    uint64_t addr = kGuestBase + 12 * kMiB;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case in blocks of its own (16 KiB blocks on lavapipe).
        addr += 1 * kMiB;
        const auto first = cache->ObtainBuffer(addr, c.size, false, c.texel);
        ASSERT_TRUE(IsArena(first.first));
        EXPECT_EQ(GpuBytes(first, c.size), GuestBytes(addr, c.size));
        const uint64_t uploaded = cache->UploadedBytes();
        const uint64_t lookups = texture_cache.FindCalls();
        c.change(addr);
        const uint64_t at = addr + c.second_offset;
        const auto second = cache->ObtainBuffer(at, c.second_size, false, c.texel);
        ASSERT_TRUE(IsArena(second.first));
        EXPECT_EQ(second.second, at - second.first->CpuAddr());
        EXPECT_EQ(cache->UploadedBytes() - uploaded, c.uploaded);
        EXPECT_EQ(texture_cache.FindCalls() - lookups, c.image_lookups);
        EXPECT_EQ(GpuBytes(second, c.second_size), GuestBytes(at, c.second_size));
    }
}

} // namespace

namespace {

class BufferCacheReadbackTest : public BufferCacheTest {
protected:
    // The GPU writes `value` over a written arena range.
    void Fill(uint64_t addr, uint32_t size, uint32_t value) {
        const BufferCache::Result range = cache->ObtainBuffer(addr, size, true);
        runtime->FillBuffer(range.first, range.second, size, value);
        scheduler->Finish();
    }
    bool PageWatched(uint64_t addr) const {
        const VideoCore::RegionTracker* region = cache->GetMemoryTracker().Region(addr >> 22);
        return region != nullptr && !region->Writable().test((addr >> 12) & 1023);
    }
};

TEST_F(BufferCacheReadbackTest, PartialWriteSnapshotsKeepTheGpuBytes) {
    const uint64_t page = kGuestBase + 2 * kMiB;
    const uint64_t run = page + 1024;
    Fill(run, 512, 0xA1A1A1A1);
    const std::vector<uint8_t> stale = GuestBytes(run, 512);
    // A CPU store beside the GPU's bytes: a snapshot, no download, the page still watched.
    cache->InvalidateMemory(page + 100, 4, true);
    std::memset(Guest(page + 100), 0x11, 4);
    EXPECT_EQ(cache->SnapshotPages(), 1u);
    EXPECT_EQ(GuestBytes(run, 512), stale);
    EXPECT_TRUE(cache->IsRegionCpuModified(page, 4096));
    EXPECT_TRUE(PageWatched(page));
    // A second one keeps the first snapshot.
    cache->InvalidateMemory(page + 2048, 4, true);
    std::memset(Guest(page + 2048), 0x22, 4);
    EXPECT_EQ(cache->SnapshotPages(), 1u);
    EXPECT_EQ(BufferCache::TakePartialWriteCount(), 2u);
    // A byte inside the run changed without a fault: exactly that byte is copied over the GPU's.
    Guest(run + 7)[0] ^= 0xFF;
    const uint64_t before = cache->UploadedBytes();
    const auto result = cache->ObtainBuffer(page, 4096, false);
    EXPECT_EQ(cache->UploadedBytes() - before, 4096u - 511u);
    EXPECT_EQ(cache->SnapshotPages(), 0u);
    std::vector<uint8_t> expected = GuestBytes(page, 4096);
    std::memset(expected.data() + 1024, 0xA1, 512);
    expected[1024 + 7] = Guest(run + 7)[0];
    EXPECT_EQ(GpuBytes(result, 4096), expected);
    EXPECT_FALSE(cache->IsRegionCpuModified(page, 4096));
}

// The cache's work with DUSKREND_FRAME_STATS on (read once per process: the test runs in a
// fresh one), as the frame statistics read it from the process's counters.
class BufferCacheFrameStatsTest : public BufferCacheReadbackTest {
protected:
    void SetUpOnLavapipe() override {
        setenv("DUSKREND_FRAME_STATS", "1", 1);
        BufferCacheReadbackTest::SetUpOnLavapipe();
    }
    void TearDownOnLavapipe() override {
        BufferCacheReadbackTest::TearDownOnLavapipe();
        unsetenv("DUSKREND_FRAME_STATS");
    }
    void CheckTheFrameStatistics();
};

TEST_F(BufferCacheFrameStatsTest, TheCachesWorkReachesTheFrameStatistics) {
    if (!DuskRendCopy::Enabled()) {
        GTEST_SKIP() << "the copy pool has no workers here";
    }
    RunInFreshProcess([&] { CheckTheFrameStatistics(); });
}

void BufferCacheFrameStatsTest::CheckTheFrameStatistics() {
    using Libraries::VideoOut::FrameStat;
    Libraries::VideoOut::FrameStatCounters& counters =
        Libraries::VideoOut::ProcessFrameStatCounters();
    int64_t now = 0;
    std::string out;
    Libraries::VideoOut::FrameStatsReport report({
        .now_ns = [&] { return now; },
        .counters = &counters,
        .stall_threshold_ms = 40.0,
        .print = [&](std::string_view text) { out += text; },
    });
    report.OnFlip();
    const auto load = [&](FrameStat stat) { return counters.Load(stat); };
    const uint64_t resident_before = load(FrameStat::ResidentTime);
    const uint64_t staging_before = load(FrameStat::StagingTime);
    // Each change is exact, or any growth where it is 0 (times).
    const struct Row {
        const char* work;
        std::function<void()> run;
        std::vector<std::pair<FrameStat, uint64_t>> changes;
    } rows[] = {
        // New arena blocks: memory, binds and page-table entries.
        {"a written range on blocks never used",
         [&] { cache->ObtainBuffer(kGuestBase + 8 * kMiB, 64 * kKiB, true); },
         {{FrameStat::ResidentTime, 0}}},
        // Each CPU store beside the GPU's bytes of its page merges with them at the upload.
        {"five partial writes",
         [&] {
             for (uint64_t i = 0; i < 5; ++i) {
                 const uint64_t page = kGuestBase + (2 + i) * kMiB;
                 Fill(page + 1024, 512, 0xA1A1A1A1);
                 cache->InvalidateMemory(page + 100, 4, true);
             }
         },
         {{FrameStat::MergedWriteFaults, 5}}},
        // Two 1 MiB jobs on the copy pool.
        {"a 2 MiB arena upload",
         [&] {
             cache->ObtainBuffer(kGuestBase + 9 * kMiB, 2 * kMiB, false);
             DuskRendCopy::WaitIdle();
         },
         {{FrameStat::GuestCopyBytes, 2 * kMiB}, {FrameStat::GuestCopyThreadTime, 0},
          {FrameStat::GuestCopyCpuTime, 0}}},
        // Twenty 1 MiB chunks through a dedicated staging buffer made for them.
        {"a 20 MiB image upload",
         [&] {
             cache->ObtainBufferForImage(kGuestBase + 12 * kMiB, 20 * kMiB);
             DuskRendCopy::WaitIdle();
         },
         {{FrameStat::GuestCopyBytes, 20 * kMiB}, {FrameStat::StagingTime, 0}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.work);
        std::vector<uint64_t> before;
        for (const auto& [stat, change] : row.changes) {
            before.push_back(load(stat));
        }
        row.run();
        for (size_t i = 0; i < row.changes.size(); ++i) {
            const auto& [stat, change] = row.changes[i];
            SCOPED_TRACE(std::string(Libraries::VideoOut::FrameStatName(stat)));
            if (change != 0) {
                EXPECT_EQ(load(stat) - before[i], change);
            } else {
                EXPECT_GT(load(stat), before[i]);
            }
        }
    }

    // The frame's stall lines show the times and the copies; the summary the merged faults.
    now = 50'000'000;
    report.OnFlip();
    const auto ms = [](uint64_t ns) { return fmt::format("{:.1f}", static_cast<double>(ns) / 1e6); };
    EXPECT_NE(out.find("ms in: resident " + ms(load(FrameStat::ResidentTime) - resident_before) +
                       ", protect "),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(", staging " + ms(load(FrameStat::StagingTime) - staging_before) +
                       ", waiting for host copies"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("       guest copies 23.1 MB in "), std::string::npos) << out;
    out.clear();
    now = 5'000'000'000;
    report.OnFlip();
    EXPECT_TRUE(std::regex_search(out, std::regex("write faults/s \\(1/s merged\\)"))) << out;
    EXPECT_EQ(load(FrameStat::MergedWriteFaults), 0u);  // taken by the summary
}

TEST_F(BufferCacheReadbackTest, StoresIntoTheGpuBytesReadBack) {
    const uint64_t page = kGuestBase + 3 * kMiB;
    const uint64_t run = page + 512;
    Fill(run, 256, 0xB2B2B2B2);
    cache->InvalidateMemory(page + 3000, 4, true);
    ASSERT_EQ(cache->SnapshotPages(), 1u);
    // The page is still watched, so a store of the stale value into the run faults and takes
    // the real readback, which drops the snapshot.
    cache->InvalidateMemory(run + 16, 4, true);
    EXPECT_EQ(cache->SnapshotPages(), 0u);
    EXPECT_EQ(GuestBytes(run, 256), std::vector<uint8_t>(256, 0xB2));
    EXPECT_FALSE(cache->IsRegionGpuModified(page, 4096));
    EXPECT_FALSE(PageWatched(run));
    // A write that leaves its page never takes a snapshot: it reads back.
    const uint64_t other = kGuestBase + 4 * kMiB;
    Fill(other + 4096 + 64, 64, 0xC3C3C3C3);
    cache->InvalidateMemory(other + 4092, 8, true);
    EXPECT_EQ(cache->SnapshotPages(), 0u);
    EXPECT_EQ(GuestBytes(other + 4096 + 64, 64), std::vector<uint8_t>(64, 0xC3));
    // Unmapping drops snapshots.
    Fill(other + 3 * 4096, 16, 0xD4D4D4D4);
    cache->InvalidateMemory(other + 3 * 4096 + 100, 4, true);
    ASSERT_EQ(cache->SnapshotPages(), 1u);
    cache->UnmapMemory(other + 3 * 4096, 4096);
    EXPECT_EQ(cache->SnapshotPages(), 0u);
}

// Stream reads of a frame's constant records too long to copy at once, while the recorder
// thread holds the recording: reads with other commands between them share one recorded copy
// command and each lands its own bytes; a guest rewrite ordered after the copies so far (their
// wait) and a GPU write with its readback between two reads each end the batch, and every read
// gets the bytes it must.
TEST_F(BufferCacheReadbackTest, BatchedStreamCopiesLandTheirBytesInOrder) {
    constexpr uint32_t kRecord = BufferCache::kInlineStreamRead * 2;
    const uint64_t base = kGuestBase + 7 * kMiB;
    ASSERT_TRUE(scheduler->IsDeferred() && !scheduler->IsDirectMode());
    const auto record = [&](uint32_t draw) { return base + draw * 2 * kRecord; };
    const auto batches = [&] { return scheduler->GuestCopyBatches(); };
    struct Read {
        BufferCache::Result result;
        std::vector<uint8_t> bytes; // what the GPU must see
    };
    std::vector<Read> reads;
    const auto read = [&](uint64_t addr, std::vector<uint8_t> bytes) {
        reads.push_back({cache->ObtainBuffer(addr, kRecord, false), std::move(bytes)});
        // A draw's own commands between two reads.
        scheduler->Record([](vk::CommandBuffer) {});
    };
    const uint64_t first_batches = batches();
    for (uint32_t draw = 0; draw < 8; ++draw) {
        read(record(draw), GuestBytes(record(draw), kRecord));
    }
    EXPECT_EQ(batches() - first_batches, 1u);

    // The guest rewrites record 0 once the copies so far have run (what a fence waits for).
    scheduler->WaitRecorder();
    std::memset(Guest(record(0)), 0x6D, kRecord);
    const uint64_t rewrite_batches = batches();
    read(record(0), GuestBytes(record(0), kRecord));
    read(record(1), GuestBytes(record(1), kRecord));
    EXPECT_EQ(batches() - rewrite_batches, 1u);

    // The GPU writes record 2, the CPU reads it back; a later stream read of it sees the
    // GPU's bytes, the one before kept the guest's.
    Fill(record(2), kRecord, 0x5C5C5C5C);
    cache->ReadMemory(record(2), kRecord, false, false);
    const std::vector<uint8_t> gpu_bytes(kRecord, 0x5C);
    ASSERT_EQ(GuestBytes(record(2), kRecord), gpu_bytes);
    const uint64_t gpu_batches = batches();
    read(record(2), gpu_bytes);
    read(record(3), GuestBytes(record(3), kRecord));
    EXPECT_EQ(batches() - gpu_batches, 1u);

    for (size_t i = 0; i < reads.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(GpuBytes(reads[i].result, kRecord), reads[i].bytes);
    }
}

TEST_F(BufferCacheReadbackTest, ReadbackWindowsAndImagePages) {
    // GPU bytes on both sides of the 512 KiB boundary below the read, and one past the window.
    const uint64_t window = kGuestBase + 4 * kMiB;
    Fill(window + 4096, 64, 0x01010101);
    Fill(window + 300 * kKiB, 100, 0x02020202);
    Fill(window + 600 * kKiB, 64, 0x03030303);
    const std::vector<uint8_t> past = GuestBytes(window + 600 * kKiB, 64);
    cache->ReadMemory(window + 300 * kKiB + 8, 8, false, true);
    EXPECT_EQ(GuestBytes(window + 4096, 64), std::vector<uint8_t>(64, 0x01));
    EXPECT_EQ(GuestBytes(window + 300 * kKiB, 100), std::vector<uint8_t>(100, 0x02));
    EXPECT_EQ(GuestBytes(window + 600 * kKiB, 64), past);
    EXPECT_TRUE(cache->IsRegionGpuModified(window + 600 * kKiB, 64));
    EXPECT_FALSE(cache->IsRegionGpuModified(window, 512 * kKiB));
    // Never past the arena: the next arena page keeps its GPU bytes.
    Fill(kBoundary - 64 * kKiB, 64, 0x04040404);
    Fill(kBoundary + 4096, 64, 0x05050505);
    const std::vector<uint8_t> next = GuestBytes(kBoundary + 4096, 64);
    cache->ReadMemory(kBoundary - 64 * kKiB, 8, false, true);
    EXPECT_EQ(GuestBytes(kBoundary - 64 * kKiB, 64), std::vector<uint8_t>(64, 0x04));
    EXPECT_EQ(GuestBytes(kBoundary + 4096, 64), next);
    // Pages the GPU wrote through images were never handed out for writing: nothing comes back
    // and they stay GPU-modified.
    const uint64_t image_page = kGuestBase + 9 * kMiB;
    VideoCore::MemoryTracker& tracker = cache->GetMemoryTracker();
    tracker.ForEachUploadRange(image_page, 4096, true, [](uint64_t, uint64_t) {});
    tracker.MarkGpuModified(image_page, 4096);
    cache->DownloadMemory(cache->ArenaSlot(0), image_page, 4096);
    EXPECT_TRUE(cache->IsRegionGpuModified(image_page, 4096));
}

TEST_F(BufferCacheReadbackTest, InvalidationOverSeveralArenaPages) {
    // 3 GiB from below the first arena boundary: GPU bytes in two arena pages both come back and
    // the whole range becomes CPU-modified.
    Fill(kBoundary - 8 * kMiB, 128, 0x0A0A0A0A);
    Fill(kBoundary + 8 * kMiB, 128, 0x0B0B0B0B);
    cache->InvalidateMemory(kBoundary - 16 * kMiB, 3ull << 30, false);
    EXPECT_EQ(GuestBytes(kBoundary - 8 * kMiB, 128), std::vector<uint8_t>(128, 0x0A));
    EXPECT_EQ(GuestBytes(kBoundary + 8 * kMiB, 128), std::vector<uint8_t>(128, 0x0B));
    EXPECT_TRUE(cache->IsRegionCpuModified(kBoundary + 8 * kMiB, 128));
    EXPECT_FALSE(cache->IsRegionGpuModified(kBoundary - 16 * kMiB, 32 * kMiB));
    // Ranges past the guest address space touch nothing.
    cache->InvalidateMemory((1ull << 40) - 4096, 1ull << 20, false);
    cache->InvalidateMemory(~0ull - 10, 100, false);
    cache->ReadMemory(~0ull - 10, 100, true, true);
    cache->UnmapMemory(~0ull - 10, 100);
}

// DUSKREND_READBACKS is read once per process: the test runs in a fresh one.
class BufferCacheNoReadbacksTest : public BufferCacheReadbackTest {
protected:
    void SetUpOnLavapipe() override {
        setenv("DUSKREND_READBACKS", "0", 1);
        BufferCacheReadbackTest::SetUpOnLavapipe();
    }
    void TearDownOnLavapipe() override {
        BufferCacheReadbackTest::TearDownOnLavapipe();
        unsetenv("DUSKREND_READBACKS");
    }
};

TEST_F(BufferCacheNoReadbacksTest, WritesOnlyMark) {
    RunInFreshProcess([&] {
        const uint64_t page = kGuestBase + 5 * kMiB;
        Fill(page, 64, 0x0C0C0C0C);
        const std::vector<uint8_t> stale = GuestBytes(page, 64);
        cache->InvalidateMemory(page + 8, 8, true);
        EXPECT_EQ(GuestBytes(page, 64), stale);
        EXPECT_EQ(cache->SnapshotPages(), 0u);
        EXPECT_TRUE(cache->IsRegionCpuModified(page, 4096));
        EXPECT_TRUE(cache->IsRegionGpuModified(page, 4096));
    });
}

} // namespace

namespace {

// Shader faults through the fault buffer: a compute shader ORs the pages' bits into it.
class FaultManagerTest : public BufferCacheTest {
protected:
    void SetBits(const std::vector<uint64_t>& pages) {
        std::map<uint32_t, uint32_t> bits;
        for (const uint64_t page : pages) {
            bits[static_cast<uint32_t>(page / 32)] |= 1u << (page % 32);
        }
        const std::vector<std::pair<uint32_t, uint32_t>> words(bits.begin(), bits.end());
        buffer_cache_test::ComputeWriter shader(instance->GetDevice(),
                                                buffer_cache_test::WordWriterSpirv(0, words));
        VideoCore::Buffer& faults = cache->GetFaultManager().GetFaultBuffer();
        shader.Dispatch(*scheduler, faults.Handle(), 0, faults.SizeBytes(), 1);
        scheduler->Finish();
    }
    void Pass() {
        cache->ProcessFaultBuffer();
        scheduler->Finish();
        scheduler->PopPendingOperations();
    }
    uint64_t ResidentBlocks(uint64_t first, uint64_t end) const {
        uint64_t n = 0;
        for (const auto& r : cache->Resident().Ranges()) {
            const uint64_t a = std::max(r.first, first);
            const uint64_t b = std::min(r.end, end);
            n += b > a ? b - a : 0;
        }
        return n;
    }
    std::vector<uint64_t> PageTable(uint64_t first, uint64_t count) {
        const std::vector<uint8_t> bytes =
            GpuBytes({&cache->GetPageTableBuffer(), first * 8}, count * 8);
        std::vector<uint64_t> entries(count);
        std::memcpy(entries.data(), bytes.data(), count * 8);
        return entries;
    }
};

TEST_F(FaultManagerTest, FaultedPagesBecomeResident) {
    // Guest blocks of 16 KiB from the guest base: pages 5, 6 and 9 fault.
    const uint64_t base = kGuestBase >> 14;
    SetBits({base + 5, base + 6, base + 9});
    testing::internal::CaptureStderr();
    Pass();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Accessed non-GPU cached memory"), std::string::npos) << log;
    EXPECT_EQ(ResidentBlocks(base, base + 16), 3u);
    // Two joined ranges, two lookups: pages 5-6 and page 9.
    std::vector<std::pair<uint64_t, uint64_t>> joined;
    for (const auto& r : cache->Resident().Ranges()) {
        if (r.end > base && r.first < base + 16) {
            joined.emplace_back(r.first - base, r.end - base);
        }
    }
    EXPECT_EQ(joined, (std::vector<std::pair<uint64_t, uint64_t>>{{5, 7}, {9, 10}}));
    const std::vector<uint64_t> table = PageTable(base + 4, 7);
    EXPECT_EQ(table[0], 0u);
    EXPECT_NE(table[1], 0u);
    EXPECT_NE(table[2], 0u);
    EXPECT_EQ(table[3], 0u);
    EXPECT_NE(table[5], 0u);
    // The pass cleared the bits: the next one finds nothing and frees its slot.
    const size_t ranges = cache->Resident().Ranges().size();
    const uint32_t slot = cache->GetFaultManager().CurrentSlot();
    Pass();
    EXPECT_EQ(cache->Resident().Ranges().size(), ranges);
    EXPECT_EQ(cache->GetFaultManager().SlotTick(slot), 0u);
}

TEST_F(FaultManagerTest, AtMost1023FaultsPerPass) {
    const uint64_t base = (kGuestBase >> 14) + 64;
    std::vector<uint64_t> pages;
    for (uint64_t i = 0; i < 1500; ++i) {
        pages.push_back(base + i);
    }
    SetBits(pages);
    Pass();
    EXPECT_EQ(ResidentBlocks(base, base + 1500), 1023u);
    // Shaders touch the pages still not resident again; the next pass takes them.
    std::vector<uint64_t> missing;
    const std::vector<uint64_t> table = PageTable(base, 1500);
    for (uint64_t i = 0; i < 1500; ++i) {
        if (table[i] == 0) {
            missing.push_back(base + i);
        }
    }
    EXPECT_EQ(missing.size(), 477u);
    SetBits(missing);
    Pass();
    EXPECT_EQ(ResidentBlocks(base, base + 1500), 1500u);
    // Eight passes in flight, the first over one more fault; the ninth comes back to that slot and
    // parses it first, so the page is resident once the call returns.
    VideoCore::FaultManager& manager = cache->GetFaultManager();
    const uint32_t start = manager.CurrentSlot();
    const uint64_t late = base + 1600;
    SetBits({late});
    for (int i = 0; i < 8; ++i) {
        cache->ProcessFaultBuffer();
    }
    EXPECT_EQ(manager.CurrentSlot(), start);
    EXPECT_NE(manager.SlotTick(start), 0u);
    EXPECT_EQ(ResidentBlocks(late, late + 1), 0u);
    cache->ProcessFaultBuffer();
    EXPECT_EQ(manager.CurrentSlot(), (start + 1) % 8);
    EXPECT_EQ(ResidentBlocks(late, late + 1), 1u);
    scheduler->Finish();
    scheduler->PopPendingOperations();
}

} // namespace

