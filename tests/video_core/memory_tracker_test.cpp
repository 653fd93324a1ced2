#include <sys/resource.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/buffer_cache/memory_tracker.h"
#include "tests/video_core/tracking_page_manager_rasterizer.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/device/runtime_settings_bridge.h"
#include "tests/video_core/page_manager_fixture.h"

namespace {

using VideoCore::MemoryTracker;
using VideoCore::PageBits;
using VideoCore::PageManager;
using VideoCore::PageRun;
using VideoCore::TrackerSettings;

constexpr uint64_t P = 4096;
constexpr uint64_t MiB = 1ull << 20;
constexpr uint64_t kRegion = 4 * MiB;
constexpr uint64_t kBase = 0x10000000; // 4 MiB aligned, region 64

using page_manager_test::ProtectCall;
using page_manager_test::RecordingImpl;

using CallbackRun = std::pair<uint64_t, uint64_t>;

// Time in nanoseconds, shared by all tests here; a test that depends on it sets it first.
int64_t fake_now = 0;
int64_t FakeClock() {
    return fake_now;
}

// Resets the runtime's switch mask around a test that sets it.
struct MaskScope {
    // The end of the scope sets the mask to 0 rather than to its earlier value, so scopes must not
    // be nested. It also clears a mask the test changed in the meantime.
    explicit MaskScope(uint64_t mask) { set_gpu_disabled_optimizations_mask(mask); }
    ~MaskScope() { set_gpu_disabled_optimizations_mask(0); }
};

// The member order matters: the manager needs the rasterizer, and the tracker needs the manager.
// Destruction runs the other way, so the tracker goes first. `impl` is a plain pointer to the
// backend the manager owns.
struct Fixture {
    VideoCore::TrackingPageManagerRasterizer rasterizer;
    RecordingImpl* impl;
    PageManager manager;
    MemoryTracker tracker;
    std::vector<CallbackRun> runs;

    // Defaults to no hot pages and readback mode 1, in which GPU writes set no read watches.
    explicit Fixture(TrackerSettings settings = {false, 1, FakeClock})
        : Fixture(std::make_unique<RecordingImpl>(), settings) {}
    Fixture(std::unique_ptr<RecordingImpl> owned, TrackerSettings settings)
        : impl(owned.get()), manager(&rasterizer, std::move(owned)), tracker(&manager, settings) {
        // The tracker is attached only now because it is built last. Mapping the full 1 TiB keeps
        // unmapped memory from affecting tests that are not about it.
        rasterizer.AttachTracker(&tracker);
        rasterizer.MapRange(0, 1ull << 40);
    }

    void Upload(uint64_t addr, uint64_t size, bool keep_locked = false) {
        // Runs are appended, so a test that wants only its latest upload must clear the list
        // beforehand.
        tracker.ForEachUploadRange(addr, size, keep_locked,
                                   [&](uint64_t a, uint64_t s) { runs.emplace_back(a, s); });
    }
    // What the buffer cache does for a GPU write: upload with the locks kept, then mark.
    void GpuWrite(uint64_t addr, uint64_t size) {
        // The order matters: the upload sends pending CPU bytes and keeps the region locks, so no
        // CPU write can slip in before the pages are marked.
        Upload(addr, size, true);
        tracker.MarkGpuModified(addr, size);
    }
    void Download(uint64_t addr, uint64_t size) {
        tracker.ForEachDownloadRange(addr, size,
                                     [&](uint64_t a, uint64_t s) { runs.emplace_back(a, s); });
    }
    const VideoCore::PageState& State(uint64_t addr) { return impl->State(addr / P); }
};

TEST(PageBits, RangeHelpers) {
    // Builds a set from half-open page runs, so {60, 70} means pages 60 to 69.
    auto bits = [](std::vector<std::pair<uint32_t, uint32_t>> runs) {
        PageBits b;
        for (auto [first, end] : runs) {
            b |= PageBits::Range(first, end);
        }
        return b;
    };
    struct Case {
        const char* name;
        PageBits bits;
        // When there is no run, the first and next results are {1024, 1024} and the last is {0,
        // 0}, so a caller can test for an empty run.
        PageRun first, last;
        uint32_t next_from;
        PageRun next;
    };
    // A search that starts inside a run returns only the rest of it: from 65 in [60, 70) the
    // answer is [65, 70). Several cases put run ends at 64 or 128, where a search over 64-bit
    // words has to carry on into the next word or stop exactly.
    const Case cases[] = {
        {"empty", {}, {1024, 1024}, {0, 0}, 0, {1024, 1024}},
        {"all ones", PageBits::All(), {0, 1024}, {0, 1024}, 500, {500, 1024}},
        {"only page 1023", bits({{1023, 1024}}), {1023, 1024}, {1023, 1024}, 0, {1023, 1024}},
        {"only page 0", bits({{0, 1}}), {0, 1}, {0, 1}, 1, {1024, 1024}},
        {"runs across word edges", bits({{60, 70}, {127, 129}}), {60, 70}, {127, 129}, 65,
         {65, 70}},
        {"next skips to the following run", bits({{3, 6}, {9, 10}}), {3, 6}, {9, 10}, 6, {9, 10}},
        {"from 1024 finds nothing", PageBits::All(), {0, 1024}, {0, 1024}, 1024, {1024, 1024}},
        {"last run ends at a word edge", bits({{0, 2}, {64, 128}}), {0, 2}, {64, 128}, 2,
         {64, 128}},
        {"last run starts at page 0 of a later word", bits({{5, 6}, {128, 200}}), {5, 6},
         {128, 200}, 0, {5, 6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.bits.FirstSetRange(), c.first);
        EXPECT_EQ(c.bits.LastSetRange(), c.last);
        EXPECT_EQ(c.bits.NextSetRange(c.next_from), c.next);
    }
    // An empty range sets no bit, and the full range must not overflow when the end is 1024.
    EXPECT_EQ(PageBits::Range(5, 5), PageBits());
    EXPECT_EQ(PageBits::Range(0, 1024), PageBits::All());
    EXPECT_EQ(PageBits::Range(63, 65).Count(), 2u);
}

using Step = std::function<void(Fixture&)>;
// These helpers return a step to run later on a fixture that does not exist yet, so they capture
// address and size by value.
Step Upload(uint64_t addr, uint64_t size) {
    return [=](Fixture& f) { f.Upload(addr, size); };
}
Step GpuWrite(uint64_t addr, uint64_t size) {
    return [=](Fixture& f) { f.GpuWrite(addr, size); };
}
Step CpuWrite(uint64_t addr, uint64_t size) {
    return [=](Fixture& f) { f.tracker.MarkCpuModified(addr, size); };
}
Step FaultWindow(uint64_t addr, uint64_t size) {
    return [=](Fixture& f) { f.tracker.MarkFaultWindow(addr, size); };
}
Step ClearGpu(uint64_t addr, uint64_t size) {
    return [=](Fixture& f) { f.tracker.ClearGpuModified(addr, size); };
}
Step Download(uint64_t addr, uint64_t size) {
    return [=](Fixture& f) { f.Download(addr, size); };
}
Step ExceptGpu() {
    return [](Fixture& f) { f.tracker.MarkCpuModifiedExceptGpu(); };
}

// Each case runs its setup, forgets the protection calls and callbacks, then runs its step and
// compares the host protection calls and the callbacks it made.
TEST(MemoryTracker, ProtectionAndCallbacks) {
    // `protects` lists address, size and permission: 3 is read and write, 1 is read-only for a
    // write watch, 0 is no access for a read watch. Order and merging of the calls are part of the
    // expectation.
    struct Case {
        const char* name;
        int readback_mode;
        std::vector<Step> setup;
        Step step;
        std::vector<ProtectCall> protects;
        std::vector<CallbackRun> runs;
    };
    // Separate runs merge into one protection call only if the pages between them already have
    // that permission. Dirty pages 3-5 and 9 become one call over 3 to 9, as 6-8 are read-only
    // already. The fault window over pages 0-7 needs two calls, since GPU-modified pages 2 and 3
    // must stay watched. Callback runs are not merged this way: they list only the dirty pages.
    const Case cases[] = {
        {"upload of a new region: one run, one watch call for the piece", 1, {},
         Upload(kBase + P, 3 * P), {{kBase + P, 3 * P, 1}}, {{kBase + P, 3 * P}}},
        {"upload of clean pages: nothing", 1, {Upload(kBase, kRegion)}, Upload(kBase, 8 * P), {},
         {}},
        {"pages 3-5 and 9 dirty: two runs, those four pages watched again", 1,
         {Upload(kBase, kRegion), CpuWrite(kBase + 3 * P, 3 * P), CpuWrite(kBase + 9 * P, 1)},
         // Pages 6-8 are read-only already: swept into one call.
         Upload(kBase, kRegion), {{kBase + 3 * P, 7 * P, 1}},
         {{kBase + 3 * P, 3 * P}, {kBase + 9 * P, P}}},
        {"CPU write to watched pages drops their watches", 1, {Upload(kBase, kRegion)},
         CpuWrite(kBase + 2 * P, 2 * P), {{kBase + 2 * P, 2 * P, 3}}, {}},
        {"size ending mid-page includes that page", 1, {Upload(kBase, kRegion)},
         CpuWrite(kBase + P - 1, 2), {{kBase, 2 * P, 3}}, {}},
        {"CPU write to CPU-modified pages calls nothing", 1, {Upload(kBase, 4 * P)},
         CpuWrite(kBase + 8 * P, 4 * P), {}, {}},
        {"CPU write to a region never created does nothing", 1, {},
         CpuWrite(kBase + kRegion, P), {}, {}},
        {"5 MiB from 1 MiB before a boundary: 1 MiB, then 4 MiB", 1, {},
         Upload(kBase + kRegion - MiB, 5 * MiB),
         {{kBase + kRegion - MiB, MiB, 1}, {kBase + kRegion, kRegion, 1}},
         {{kBase + kRegion - MiB, MiB}, {kBase + kRegion, kRegion}}},
        {"CPU write across a boundary releases both sides", 1, {Upload(kBase, 2 * kRegion)},
         CpuWrite(kBase + kRegion - P, 2 * P),
         {{kBase + kRegion - P, P, 3}, {kBase + kRegion, P, 3}}, {}},
        {"fault window leaves GPU-modified pages watched", 1,
         {Upload(kBase, kRegion), GpuWrite(kBase + 2 * P, 2 * P)}, FaultWindow(kBase, 8 * P),
         {{kBase, 2 * P, 3}, {kBase + 4 * P, 4 * P, 3}}, {}},
        {"fault window over CPU-modified pages calls nothing", 1, {Upload(kBase, 4 * P)},
         FaultWindow(kBase + 8 * P, 8 * P), {}, {}},
        {"readbacks 1: GPU writes never touch read watches", 1, {Upload(kBase, kRegion)},
         GpuWrite(kBase, 4 * P), {}, {}},
        {"readbacks 1: clearing GPU pages never calls", 1,
         {Upload(kBase, kRegion), GpuWrite(kBase, 4 * P)}, ClearGpu(kBase, 4 * P), {}, {}},
        {"readbacks 2: a GPU write read-watches its pages", 2, {Upload(kBase, kRegion)},
         GpuWrite(kBase + P, 2 * P), {{kBase + P, 2 * P, 0}}, {}},
        {"readbacks 2: a GPU write upload arms, then read-watches", 2, {},
         GpuWrite(kBase, 2 * P), {{kBase, 2 * P, 1}, {kBase, 2 * P, 0}}, {{kBase, 2 * P}}},
        {"readbacks 2: clearing GPU pages keeps their write watch", 2,
         {Upload(kBase, kRegion), GpuWrite(kBase + P, 2 * P)}, ClearGpu(kBase, 4 * P),
         {{kBase + P, 2 * P, 1}}, {}},
        {"download walks GPU runs and clears nothing", 1,
         {Upload(kBase, kRegion), GpuWrite(kBase + P, P), GpuWrite(kBase + 3 * P, 2 * P)},
         Download(kBase, 8 * P), {}, {{kBase + P, P}, {kBase + 3 * P, 2 * P}}},
        {"download of a region never created calls nothing", 1, {}, Download(kBase, kRegion),
         {}, {}},
        {"everything but GPU pages back to CPU-modified", 1,
         {Upload(kBase, kRegion), GpuWrite(kBase + P, P)}, ExceptGpu(),
         {{kBase, P, 3}, {kBase + 2 * P, kRegion - 2 * P, 3}}, {}},
        {"size 0 does nothing", 1, {}, Upload(kBase, 0), {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each case, so no region or watch carries over.
        Fixture f({false, c.readback_mode, FakeClock});
        for (const Step& s : c.setup) {
            s(f);
        }
        // Drops what the setup caused; from here on only the step under test is recorded.
        f.impl->calls.clear();
        f.runs.clear();
        c.step(f);
        EXPECT_EQ(f.impl->calls, c.protects);
        EXPECT_EQ(f.runs, c.runs);
        // No walk may leave a region lock held.
        for (uint64_t index : {kBase / kRegion, kBase / kRegion + 1}) {
            // The cases stay within these two regions. One that was never created gives null and
            // has no lock to test.
            if (VideoCore::RegionTracker* region = f.tracker.Region(index)) {
                EXPECT_TRUE(region->Lock().try_lock());
                region->Lock().unlock();
            }
        }
    }
}

TEST(MemoryTracker, Queries) {
    Fixture f;
    // A region never touched: not GPU-modified and not created by asking.
    EXPECT_FALSE(f.tracker.IsGpuModified(kBase, kRegion));
    // Checked before the CPU query below, which does create the region.
    EXPECT_EQ(f.tracker.Region(kBase / kRegion), nullptr);
    // Asking for CPU-modified creates it wholly CPU-modified.
    EXPECT_TRUE(f.tracker.IsCpuModified(kBase + 5 * P, P));
    ASSERT_NE(f.tracker.Region(kBase / kRegion), nullptr);
    EXPECT_EQ(f.tracker.Region(kBase / kRegion)->Cpu(), PageBits::All());
    EXPECT_EQ(f.tracker.Region(kBase / kRegion)->Base(), kBase);
    // Creating a region protects nothing, because its pages start CPU-modified and such pages need
    // no write watch.
    EXPECT_TRUE(f.impl->calls.empty());

    // Sets up one clean region with two exceptions: page 10 is GPU-modified and page 20 is
    // CPU-modified.
    f.Upload(kBase, kRegion);
    f.GpuWrite(kBase + 10 * P, P);
    f.tracker.MarkCpuModified(kBase + 20 * P, 1);
    struct Case {
        uint64_t addr, size;
        bool gpu, cpu;
    };
    // Edges are tested to the byte. 10 * P bytes end just before page 10, and one byte more
    // reaches it; a single byte at 11 * P - 1 is still on page 10. A size of 0 finds nothing, even
    // on a modified page.
    const Case cases[] = {
        {kBase, 10 * P, false, false},
        {kBase, 10 * P + 1, true, false},
        {kBase + 11 * P - 1, 1, true, false},
        {kBase + 11 * P, 9 * P, false, false},
        {kBase + 19 * P, P + 1, false, true},
        {kBase, kRegion, true, true},
        {kBase + 10 * P, 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.addr << " + " << c.size);
        EXPECT_EQ(f.tracker.IsGpuModified(c.addr, c.size), c.gpu);
        EXPECT_EQ(f.tracker.IsCpuModified(c.addr, c.size), c.cpu);
    }
    // A region after the range: created by the CPU query only when the range reaches it.
    EXPECT_TRUE(f.tracker.IsCpuModified(kBase + kRegion - P, 2 * P));
    // The last page of the first region is clean, so the true answer came from the second region,
    // created by the query.
    EXPECT_NE(f.tracker.Region(kBase / kRegion + 1), nullptr);
}

TEST(MemoryTracker, RegionsComeFromBlocksOf32) {
    Fixture f;
    // Keeps the address of each region as it is made. 40 regions need a second block of 32, and
    // the pointers must still match afterwards, so growth must not move the earlier ones.
    std::vector<VideoCore::RegionTracker*> made;
    for (uint64_t i = 0; i < 40; ++i) {
        made.push_back(&f.tracker.CreateRegion(i * 7));
    }
    for (uint64_t i = 0; i < 40; ++i) {
        EXPECT_EQ(f.tracker.Region(i * 7), made[i]);
        EXPECT_EQ(made[i]->Base(), i * 7 * kRegion);
    }
}

// The region table spans the whole 1 TiB range (one slot per 4 MiB region, 2 MiB in all): a
// tracker that writes it at construction takes every one of its pages; built on zeroed pages
// it takes only the pages of the regions it creates, and the untouched slots still read null.
TEST(MemoryTracker, RegionTableTakesPagesOnlyWhereRegionsExist) {
    // Counts faults of the calling thread alone, so other threads in the process do not disturb
    // the measurement.
    auto minor_faults = [] {
        rusage usage{};
        getrusage(RUSAGE_THREAD, &usage);
        return usage.ru_minflt;
    };
    // One slot per region gives 262144 * 8 bytes = 2 MiB, or 512 pages. The limit below, an eighth
    // of that, is 64 faults.
    constexpr long kTablePages = (MemoryTracker::kRegionCount * sizeof(void*)) / P;
    // Built before the first reading, so that its own tracker's table does not count.
    Fixture f;
    const long before = minor_faults();
    {
        MemoryTracker tracker(&f.manager, {false, 1, FakeClock});
        // The last index puts the one used slot at the far end of the table, away from the slots
        // read next.
        tracker.CreateRegion(MemoryTracker::kRegionCount - 1);
        EXPECT_EQ(tracker.Region(0), nullptr);
        EXPECT_EQ(tracker.Region(MemoryTracker::kRegionCount / 2), nullptr);
        EXPECT_NE(tracker.Region(MemoryTracker::kRegionCount - 1), nullptr);
    }
    EXPECT_LT(minor_faults() - before, kTablePages / 8);
}

TEST(MemoryTracker, HotPages) {
    const int64_t start = 1'000'000;
    const uint64_t page = kBase + 7 * P;
    struct Case {
        const char* name;
        bool hot_pages;
        // The first mask applies while the page is made hot, the second from the upload that
        // decides whether it stays hot.
        uint64_t mask_while_writing, mask_at_upload;
        int64_t upload_after; // ns after the first hot page
        bool stays_unwatched;
    };
    // The time limit is exact: after 20 s the page is still hot, one nanosecond later it is not.
    const Case cases[] = {
        {"hot page stays CPU-modified and unwatched", true, 0, 0, 20'000'000'000, true},
        {"20 s and 1 ns later the hot state is reset", true, 0, 0, 20'000'000'001, false},
        {"tracking off: nothing becomes hot", false, 0, 0, 0, false},
        {"switched off by the runtime: nothing becomes hot", true, VideoCore::kDisableHotPages,
         0, 0, false},
        {"switched off after a page became hot: reset at the next upload", true, 0,
         VideoCore::kDisableHotPages, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MaskScope mask(c.mask_while_writing);
        fake_now = start;
        Fixture f({c.hot_pages, 1, FakeClock});
        f.Upload(kBase, kRegion);
        // The count covers the whole process, so the test compares differences instead of absolute
        // values.
        const uint64_t hot_before = VideoCore::HotPageCount();
        // Taking the count also resets it, which drops what earlier tests left behind.
        VideoCore::TakeWatchedWriteCount();
        // Three watched writes, each followed by an upload that watches the page again.
        for (int i = 0; i < 3; ++i) {
            // The page is watched when this write arrives, so it counts as a watched write. The
            // upload then arms the watch again for the next round.
            f.tracker.MarkCpuModified(page, 8);
            f.Upload(kBase, kRegion);
        }
        EXPECT_EQ(VideoCore::TakeWatchedWriteCount(), 3u);
        const bool hot = c.hot_pages && c.mask_while_writing == 0;
        EXPECT_EQ(VideoCore::HotPageCount() - hot_before, hot ? 1u : 0u);
        EXPECT_EQ(f.tracker.Region(kBase / kRegion)->Hot().test(7), hot);

        set_gpu_disabled_optimizations_mask(c.mask_at_upload);
        f.impl->calls.clear();
        f.runs.clear();
        fake_now = start + c.upload_after;
        f.tracker.MarkCpuModified(page, 8);
        f.Upload(kBase, kRegion);
        // Expected in every case, hot or not: the page was just written, so its bytes must be
        // uploaded.
        EXPECT_EQ(f.runs, (std::vector<CallbackRun>{{page, P}}));
        const std::vector<ProtectCall> unwatched{};
        // A page that is not hot pays for both changes: the write opens it (3) and the upload
        // watches it again (1).
        const std::vector<ProtectCall> rewatched{{page, P, 3}, {page, P, 1}};
        // A page that was hot is already open, so the write needs no call and only the new watch
        // from the upload appears.
        const std::vector<ProtectCall> reset_after_hot{{page, P, 1}};
        if (c.stays_unwatched) {
            EXPECT_EQ(f.impl->calls, unwatched);
            EXPECT_TRUE(f.tracker.IsCpuModified(page, P));
        } else {
            EXPECT_EQ(f.impl->calls, hot ? reset_after_hot : rewatched);
            EXPECT_FALSE(f.tracker.IsCpuModified(page, P));
            EXPECT_EQ(VideoCore::HotPageCount(), hot_before);
        }
        const auto& region = *f.tracker.Region(kBase / kRegion);
        EXPECT_EQ(region.Writable(), region.Cpu());
        // A hot page must always be CPU-modified as well; otherwise it would be neither watched
        // nor uploaded.
        EXPECT_EQ(region.Hot() & ~region.Cpu(), PageBits());
    }
}

// A hot page the GPU then writes (part of it) holds bytes guest memory lacks: left CPU-modified
// and unwatched, the next upload would put guest memory's stale bytes over the GPU's, and the
// CPU's next store would go unseen. The GPU's write ends its hot state instead.
TEST(MemoryTracker, HotPageTheGpuWritesIsWatchedAgain) {
    const uint64_t page = kBase + 7 * P;
    // The clock stands still during this test, so the hot state cannot end through its time limit.
    fake_now = 1'000'000;
    Fixture f({true, 1, FakeClock});
    f.Upload(kBase, kRegion);
    const uint64_t hot_before = VideoCore::HotPageCount();
    for (int i = 0; i < 3; ++i) {
        f.tracker.MarkCpuModified(page, 8);
        f.Upload(kBase, kRegion);
    }
    const auto& region = *f.tracker.Region(kBase / kRegion);
    ASSERT_TRUE(region.Hot().test(7));
    ASSERT_TRUE(f.tracker.IsCpuModified(page, P));

    f.runs.clear();
    // Writes 64 bytes in the middle of the page. Tracking works in whole pages, so all of the
    // page's CPU bytes must be uploaded before it is marked.
    f.GpuWrite(page + 1024, 64);
    EXPECT_EQ(f.runs, (std::vector<CallbackRun>{{page, P}})) << "the CPU's bytes go up first";
    EXPECT_TRUE(f.tracker.IsGpuModified(page, P));
    EXPECT_FALSE(f.tracker.IsCpuModified(page, P));
    EXPECT_FALSE(region.Hot().test(7));
    EXPECT_EQ(VideoCore::HotPageCount(), hot_before);
    EXPECT_EQ(region.Writable(), region.Cpu());
    EXPECT_FALSE(region.Writable().test(7)) << "the CPU's next store must fault";
    f.runs.clear();
    // The page is clean for the CPU now, so this upload must find nothing to send.
    f.Upload(page, P);
    EXPECT_TRUE(f.runs.empty()) << "an upload would overwrite the GPU's bytes";
}

TEST(MemoryTracker, SwitchedOffFastPaths) {
    // Bit 6: the upload walk locks even for a clean range; bit 2: an empty take still syncs.
    // Neither changes what is called back or protected.
    for (uint64_t mask : {VideoCore::kNoUploadEarlyOut, VideoCore::kAlwaysSyncUploadWatches,
                          VideoCore::kNoUploadEarlyOut | VideoCore::kAlwaysSyncUploadWatches}) {
        SCOPED_TRACE(mask);
        // Declared before the fixture and renewed for each pass, so one mask cannot carry over
        // into the next.
        MaskScope scope(mask);
        Fixture f;
        f.Upload(kBase, kRegion);
        f.impl->calls.clear();
        f.runs.clear();
        // The range is clean here, the case in which both shortcuts would normally apply.
        f.Upload(kBase, 8 * P);
        EXPECT_TRUE(f.runs.empty());
        EXPECT_TRUE(f.impl->calls.empty());
        // A dirty page is then added to show that real work is still done exactly once with the
        // shortcuts off.
        f.tracker.MarkCpuModified(kBase + P, P);
        f.Upload(kBase, 8 * P);
        EXPECT_EQ(f.runs, (std::vector<CallbackRun>{{kBase + P, P}}));
    }
}

TEST(MemoryTracker, WriteFaultThroughThePageManager) {
    // A write fault on a watched page reaches the tracker through the stand-in, which marks the
    // page and its fault window CPU-modified and so drops the write watches.
    struct Case {
        const char* name;
        // Size in bytes of the area opened around a fault; 4096 is a single page and so adds
        // nothing to the faulting one.
        uint64_t window;
        uint64_t fault;
        bool handled;
        std::vector<ProtectCall> protects;
    };
    // A fault 4 bytes before page 6 opens pages 5 and 6, since the store may run over the edge.
    // With a 64 KiB window, page 20 falls in the aligned group of pages 16 to 31.
    const Case cases[] = {
        {"window off: the page alone", 4096, kBase + 5 * P + 12, true, {{kBase + 5 * P, P, 3}}},
        {"write across a page edge", 4096, kBase + 6 * P - 4, true, {{kBase + 5 * P, 2 * P, 3}}},
        {"a 64 KiB window around the page", 64 * 1024, kBase + 20 * P, true,
         // The faulting page, opened first, lies between the window's two runs: swept in.
         {{kBase + 20 * P, P, 3}, {kBase + 16 * P, 16 * P, 3}}},
        {"not mapped: left to the next handler", 4096, kBase + kRegion + P, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto owned = std::make_unique<RecordingImpl>();
        RecordingImpl* impl = owned.get();
        // Put together by hand rather than with Fixture, because the window size varies and only
        // one region may be mapped.
        VideoCore::TrackingPageManagerRasterizer rasterizer(c.window);
        PageManager manager(&rasterizer, std::move(owned));
        MemoryTracker tracker(&manager, {false, 1, FakeClock});
        rasterizer.AttachTracker(&tracker);
        rasterizer.MapRange(kBase, kRegion);
        // Clears the CPU bits of the whole region, so every page is write-watched before the
        // fault.
        tracker.ForEachUploadRange(kBase, kRegion, false, [](uint64_t, uint64_t) {});
        impl->calls.clear();
        EXPECT_EQ(manager.OnAccessFault(c.fault, true, 0x1234), c.handled);
        EXPECT_EQ(impl->calls, c.protects);
        if (c.handled) {
            EXPECT_TRUE(tracker.IsCpuModified(c.fault, 1));
        } else {
            // A refused fault must leave no trace: the region past the mapping is not even
            // created.
            EXPECT_EQ(tracker.Region(c.fault / kRegion), nullptr);
        }
    }
}

TEST(TrackingPageManagerRasterizer, MappedRanges) {
    VideoCore::TrackingPageManagerRasterizer r;
    r.MapRange(0x1000, 0x3000);
    r.MapRange(0x4000, 0x1000); // touches: one range
    r.MapRange(0x10000, 0x1000);
    // Cuts a hole into the merged range [0x1000, 0x5000), leaving [0x1000, 0x2000) and [0x3000,
    // 0x5000).
    r.UnmapRange(0x2000, 0x1000);
    struct Case {
        uint64_t addr, size;
        bool mapped;
    };
    // A range counts as mapped only if all of it is. 0x1001 bytes from 0x1000 reach one byte into
    // the hole, while 0x2000 bytes from 0x3000 cross the old seam at 0x4000 and pass. A size of 0
    // is never mapped.
    const Case cases[] = {
        {0x1000, 0x1000, true},  {0x1000, 0x1001, false}, {0x3000, 0x2000, true},
        {0x2800, 8, false},      {0x10000, 0x1000, true}, {0x5000, 1, false},
        {0x1000, 0, false},      {0x0, 0x1000, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(r.IsMapped(c.addr, c.size), c.mapped) << std::hex << c.addr << " + " << c.size;
    }
    EXPECT_FALSE(r.IsGpuThread());
    VideoCore::TrackingPageManagerRasterizer::SetGpuThread(true);
    EXPECT_TRUE(r.IsGpuThread());
    // The flag does not belong to the object, so it must be cleared or later tests would still see
    // a GPU thread.
    VideoCore::TrackingPageManagerRasterizer::SetGpuThread(false);
}

TEST(MemoryTrackerDeathTest, RefusedRanges) {
    // Game descriptors can carry any address: one without a region slot stops before any table
    // is indexed, as the page manager does.
    struct Case {
        const char* name;
        Step step;
        const char* message;
    };
    // In the two wrapping cases address plus size comes out as 4095, which is below the limit, so
    // a test of the sum alone would let them through. Other cases start inside the limit and only
    // end past it, so checking the start is not enough either.
    const Case cases[] = {
        {"CPU write at 2^40", CpuWrite(1ull << 40, P), "1 TiB guest limit"},
        {"upload reaching past 2^40", Upload((1ull << 40) - P, 2 * P), "1 TiB guest limit"},
        {"GPU query near the top of the 64-bit space",
         [](Fixture& f) { f.tracker.IsGpuModified(~0ull - P, 2 * P); }, "1 TiB guest limit"},
        {"CPU query wrapping around", [](Fixture& f) { f.tracker.IsCpuModified(P, ~0ull); },
         "1 TiB guest limit"},
        {"download at 2^40", Download(1ull << 40, 1), "1 TiB guest limit"},
        {"fault window past 2^40", FaultWindow((1ull << 40) - P, 4 * P), "1 TiB guest limit"},
        {"write fault on a GPU-modified page",
         [](Fixture& f) {
             f.GpuWrite(kBase, P);
             f.rasterizer.OnWriteFault(kBase, false);
         },
         "no buffer cache attached"},
        {"read fault", [](Fixture& f) { f.rasterizer.ReadMemory(kBase, 8, false); },
         "no buffer cache attached"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture is built inside the statement, so it exists only in the child process and
        // the stop leaves the parent untouched.
        EXPECT_EXIT(
            {
                Fixture f;
                c.step(f);
            },
            ::testing::ExitedWithCode(23), c.message);
    }
}

} // namespace
