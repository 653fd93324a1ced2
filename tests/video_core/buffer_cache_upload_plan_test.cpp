// How the buffer cache moves an upload's guest bytes (deferred host copies, copy-pool jobs of
// just over 1 MiB, or at once) and where a download's copies land in its staging buffer.
#include <vector>

#include <gtest/gtest.h>

#include "video_core/buffer_cache/buffer_cache.h"

namespace VideoCore {
namespace {

// Lays the copies end to end, with source offsets packed from 0 and destinations at the same
// offsets above 4 GiB. The sizes alone then decide the plan.
CopyList Sizes(const std::vector<uint64_t>& sizes) {
    CopyList copies;
    uint64_t offset = 0;
    for (const uint64_t size : sizes) {
        copies.push_back({offset, 0x100000000ull + offset, size});
        offset += size;
    }
    return copies;
}

TEST(BufferCacheUploadPlan, ModeAndJobBoundaries) {
    constexpr uint64_t MiB = 0x100000;
    struct Case {
        const char* name;
        std::vector<uint64_t> sizes;
        // Only bit 8 matters: it rules out deferring and pool jobs. The bytes then move at once,
        // in parallel for 3 MiB in three copies, but on the calling thread for a single copy or
        // for 1.5 MiB in total.
        uint64_t mask;
        UploadMode mode;
        // Each entry is a copy index and a byte offset within that copy; the first job's start at
        // {0, 0} is implied. For sizes 0xFFFFF, 1 and 0x1000 the sum reaches 0x100000 after the
        // second copy, so the next job starts at {2, 0}. With a 0x1000 copy before a 2.5 MiB one,
        // the first job takes the small copy plus 1 MiB, and the next starts at {1, MiB}.
        std::vector<JobStart> job_starts;
    } cases[] = {
        {"0xFFFFF in one run is deferred", {0xFFFFF}, 0, UploadMode::Deferred, {}},
        {"three small runs are deferred", {4096, 4096, 4096}, 0, UploadMode::Deferred, {}},
        {"0x100000 is one pool job", {0x100000}, 0, UploadMode::PoolJobs, {}},
        // The sum must pass 0xFFFFF before a job closes: 0xFFFFF alone does not close it.
        {"job closes only past 0xFFFFF", {0xFFFFF, 1, 0x1000}, 0, UploadMode::PoolJobs, {{2, 0}}},
        {"jobs of 1 MiB each", {0x80000, 0x80000, 0x80000, 0x80000, 0x1000}, 0,
         UploadMode::PoolJobs, {{2, 0}, {4, 0}}},
        // One long run spreads over the copy threads too.
        {"a 4 MiB run in four jobs", {4 * MiB}, 0, UploadMode::PoolJobs,
         {{0, MiB}, {0, 2 * MiB}, {0, 3 * MiB}}},
        {"2.5 MiB run after a small one", {0x1000, 2 * MiB + MiB / 2}, 0, UploadMode::PoolJobs,
         {{1, MiB}, {1, 2 * MiB}}},
        {"sync: 3 MiB in 3 copies in parallel", {MiB, MiB, MiB}, 1ull << 8,
         UploadMode::ParallelNow, {}},
        {"sync: 3 MiB in 1 copy on this thread", {3 * MiB}, 1ull << 8, UploadMode::Synchronous, {}},
        {"sync: 1.5 MiB in 3 copies on this thread", {MiB / 2, MiB / 2, MiB / 2}, 1ull << 8,
         UploadMode::Synchronous, {}},
        {"other bits change nothing", {4096}, ~(1ull << 8), UploadMode::Deferred, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CopyList copies = Sizes(c.sizes);
        uint64_t total = 0;
        for (const auto& copy : copies) {
            total += copy.size;
        }
        const UploadPlan plan = PlanUpload(copies, total, c.mask);
        EXPECT_EQ(plan.mode, c.mode);
        EXPECT_EQ(plan.job_starts, c.job_starts);
    }
}

TEST(BufferCacheFaultWindow, FromTheEnvironmentText) {
    // The text counts KiB, rounded up to a power of two and held between 4 KiB and 1 MiB: 5
    // becomes 8 KiB and 100 becomes 128 KiB. An unset variable gives 256 KiB, but text that is not
    // a number gives the 4 KiB minimum instead.
    struct Case {
        const char* value;
        uint64_t window;
    } cases[] = {
        {nullptr, 0x40000}, {"3", 4096},     {"4", 4096},        {"5", 0x2000},
        {"8", 0x2000},      {"100", 0x20000}, {"1024", 0x100000}, {"5000", 0x100000},
        {"abc", 4096},      {"", 4096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        EXPECT_EQ(BufferCache::FaultWindowFromValue(c.value), c.window);
    }
}

TEST(BufferCacheDownload, StagingCopiesStartAtMultiplesOf64) {
    // GPU-written bytes [0x1010, 0x1074), [0x1100, 0x1101) and [0x1F00, 0x2100) of a buffer at
    // 0x1000; the run of GPU-modified pages is [0x1000, 0x2000).
    boost::icl::interval_set<uint64_t> written;
    using Interval = boost::icl::interval<uint64_t>;
    written.add(Interval::right_open(0x1010, 0x1074));
    written.add(Interval::right_open(0x1100, 0x1101));
    written.add(Interval::right_open(0x1F00, 0x2100));
    // Source offsets are relative to the buffer at 0x1000. The first copy fills staging bytes 0 to
    // 0x64, so the second starts at 0x80. Its single byte pushes the third to 0xC0, and 0x100 more
    // bytes end at 0x1C0.
    struct Case {
        const char* name;
        uint64_t run, run_size, total_before;
        std::vector<vk::BufferCopy> copies;
        uint64_t total_after;
    } cases[] = {
        {"three runs clipped to the pages", 0x1000, 0x1000, 0,
         {{0x10, 0, 0x64}, {0x100, 0x80, 1}, {0xF00, 0xC0, 0x100}}, 0x1C0},
        {"after an earlier page's copies", 0x1000, 0x1000, 0x40,
         {{0x10, 0x40, 0x64}, {0x100, 0xC0, 1}, {0xF00, 0x100, 0x100}}, 0x200},
        {"a run past the last written byte", 0x3000, 0x1000, 0, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CopyList copies;
        uint64_t total = c.total_before;
        // The total is read and advanced, so calls for successive page runs share one staging
        // buffer. A run without written bytes adds no copy and leaves it unchanged.
        BufferCache::AppendDownloadCopies(written, c.run, c.run_size, 0x1000, copies, total);
        EXPECT_EQ(std::vector<vk::BufferCopy>(copies.begin(), copies.end()), c.copies);
        EXPECT_EQ(total, c.total_after);
        for (const vk::BufferCopy& copy : copies) {
            EXPECT_EQ(copy.dstOffset % 64, 0u);
        }
    }
}

} // namespace
} // namespace VideoCore
