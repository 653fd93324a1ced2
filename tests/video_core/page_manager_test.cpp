/*
 * Drives a page manager with watcher updates and access faults, then compares the protection
 * calls, answers and counters with expected values. Most tests build a fixture whose
 * implementation records calls instead of changing real memory, so the expected lists show how
 * pages are merged into runs. Table-driven tests store updates as deferred steps and apply them to
 * a manager built for the row, except the fault decisions, whose rows share one manager and depend
 * on their order. Refusals end the process, so they are checked in child processes by exit code 23
 * and message. The protection function, the fault statistics, the last fault and the process-wide
 * receiver are reached without a manager instance, so tests compare differences or put such state
 * back.
 */
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/video_core/page_manager_fixture.h"

namespace {

using namespace page_manager_test;
using VideoCore::PageBits;
using VideoCore::PageManager;

constexpr uint64_t kBase = 0x10000000; // 4 MiB aligned

using Step = std::function<void(PageManager&)>;
// Defers an update until a manager exists. The template flags pick the operation: add or remove a
// watcher, and on the write or the read count.
template <bool add, bool write>
Step Watch(uint64_t address, uint64_t size) {
    // Captures by value, because the step runs long after this function's parameters are gone.
    return [=](PageManager& m) { m.UpdatePageWatchers<add, write>(address, size); };
}
// The page numbers are bit positions in the mask, counted from the region that holds base. Base
// itself need not be the region's start: kBase + P with pages 3 to 5 still yields calls from kBase
// + 4 * P's neighbour kBase + 3 * P only if the mask is counted from the region start, so the
// expected list in the table fixes the counting.
template <bool add, bool write>
Step WatchRegion(uint64_t base, std::vector<int> pages) {
    return [=](PageManager& m) {
        PageBits mask;
        for (int p : pages) {
            mask.set(p);
        }
        m.UpdatePageWatchersForRegion<add, write>(base, mask);
    };
}

// Fixes which pages a change protects and how neighbouring pages share a call. Permission 0 denies
// all access (a read watcher), 1 leaves the page read only (a write watcher) and 3 opens it. A
// call is expected only where a count crosses between zero and one. With page 1 already
// write-watched, watching pages 0 to 2 gives one call of 3 * P, since page 1 has the same
// permission and lies between two crossings; with page 2 already watched, the call stops after 2 *
// P.
TEST(PageManager, ProtectSequences) {
    struct Case {
        const char* name;
        std::vector<Step> setup;
        Step step;
        std::vector<ProtectCall> expected;
    };
    // Sizes are in bytes and round outward to pages: kBase + 100 with size P ends at byte 4196,
    // inside page 1, so two pages are protected. A page that needs a different permission or keeps
    // its old one while its neighbours change ends the run, which is why removing one watcher from
    // pages 0 to 2 gives two calls when page 1 had two.
    const Case cases[] = {
        {"eight clean pages: one call, read only", {}, Watch<true, true>(kBase, 8 * P),
         {{kBase, 8 * P, 1}}},
        {"a second write watcher changes nothing", {Watch<true, true>(kBase, 8 * P)},
         Watch<true, true>(kBase, 8 * P), {}},
        {"a read-watched page splits the run",
         {Watch<true, false>(kBase + 2 * P, P)},
         Watch<true, true>(kBase, 4 * P),
         {{kBase, 2 * P, 1}, {kBase + 2 * P, P, 0}, {kBase + 3 * P, P, 1}}},
        {"last read watcher gone, write watcher stays",
         {Watch<true, true>(kBase, P), Watch<true, false>(kBase, P)},
         Watch<false, false>(kBase, P), {{kBase, P, 1}}},
        {"removing the last write watchers opens the pages", {Watch<true, true>(kBase, 3 * P)},
         Watch<false, true>(kBase, 3 * P), {{kBase, 3 * P, 3}}},
        {"an already watched page between two crossings is swept in",
         {Watch<true, true>(kBase + P, P)},
         Watch<true, true>(kBase, 3 * P), {{kBase, 3 * P, 1}}},
        {"a size ending mid-page includes that page", {}, Watch<true, true>(kBase + 100, P),
         {{kBase, 2 * P, 1}}},
        {"a range across a 4 MiB boundary", {}, Watch<true, true>(kBase + (1 << 22) - P, 2 * P),
         {{kBase + (1 << 22) - P, 2 * P, 1}}},
        {"region mask of one run acts as a plain range, unaligned base allowed", {},
         WatchRegion<true, true>(kBase + P, {3, 4, 5}), {{kBase + 4 * P, 3 * P, 1}}},
        {"region mask with two runs: two calls under one lock", {},
         WatchRegion<true, true>(kBase, {3, 4, 5, 9}),
         {{kBase + 3 * P, 3 * P, 1}, {kBase + 9 * P, P, 1}}},
        {"region mask with pages 0 and 1023 leaves the rest", {},
         WatchRegion<true, true>(kBase, {0, 1023}),
         {{kBase, P, 1}, {kBase + 1023 * P, P, 1}}},
        {"region read watchers", {}, WatchRegion<true, false>(kBase, {0, 2}),
         {{kBase, P, 0}, {kBase + 2 * P, P, 0}}},
        {"an already watched page after the last crossing is left out",
         {Watch<true, true>(kBase + 2 * P, P)}, Watch<true, true>(kBase, 3 * P),
         {{kBase, 2 * P, 1}}},
        {"a page that keeps a watcher splits the opening run",
         {Watch<true, true>(kBase, 3 * P), Watch<true, true>(kBase + P, P)},
         Watch<false, true>(kBase, 3 * P), {{kBase, P, 3}, {kBase + 2 * P, P, 3}}},
        {"region mask: an unmarked page already read only is swept in",
         {Watch<true, true>(kBase + P, P)}, WatchRegion<true, true>(kBase, {0, 2}),
         {{kBase, 3 * P, 1}}},
        {"an empty range changes nothing", {}, Watch<true, true>(kBase + 100, 0), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh manager for each row, so counts left by one row cannot change which pages cross
        // in the next.
        Fixture f;
        for (const Step& s : c.setup) {
            s(f.manager);
        }
        // Forgets the calls made by the setup steps; the expected list covers the tested step
        // alone.
        f.impl->calls.clear();
        c.step(f.manager);
        EXPECT_EQ(f.impl->calls, c.expected);
    }
}

TEST(PageManager, WatcherCountsStopRatherThanWrap) {
    // 255 watchers are fine; the 256th would wrap the count to 0 and open a watched page.
    Fixture f;
    for (int i = 0; i < 255; ++i) {
        f.manager.UpdatePageWatchers<true, true>(kBase, P);
    }
    // Only the first watcher moves the count from 0 to 1 and protects the page. The other 254
    // raise the count without a call.
    EXPECT_EQ(f.impl->calls.size(), 1u);
}

constexpr const char* kOutside = "outside the page table's guest range";

// Each refusal must end the process with code 23 and its message. The two 256-step rows succeed
// 255 times and must stop on the last addition.
TEST(PageManagerDeathTest, RefusedRequests) {
    struct Case {
        const char* name;
        Step step;
        const char* message;
    };
    const Case cases[] = {
        {"256th write watcher", [](PageManager& m) {
             for (int i = 0; i < 256; ++i) m.UpdatePageWatchers<true, true>(kBase, P);
         }, "Too many write watchers"},
        {"256th read watcher", [](PageManager& m) {
             for (int i = 0; i < 256; ++i) m.UpdatePageWatchers<true, false>(kBase, P);
         }, "Too many read watchers"},
        {"removing from an unwatched page", Watch<false, true>(kBase, P), "Not enough watchers"},
        {"address at 2^40", Watch<true, true>(1ull << 40, P), kOutside},
        {"range reaching past 2^40", Watch<true, true>((1ull << 40) - P, 2 * P), kOutside},
        {"address near the top of the 64-bit space", Watch<true, true>(~0ull - P, P), kOutside},
        {"region at 2^40", WatchRegion<true, true>(1ull << 40, {0, 5}), kOutside},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The statement runs in a child process, so the fixture is built inside it and the parent
        // survives to run the next row.
        EXPECT_EXIT(
            {
                Fixture f;
                c.step(f.manager);
            },
            ::testing::ExitedWithCode(23), c.message);
    }
}

// A small table placed where the host put its own memory (far above 2^40), as the fault round
// trip and the sanitizer runs use it.
constexpr uint64_t kRangeBase = 0x7f1234400000;
// 8 MiB is two 4 MiB regions, or 2048 pages: the smallest size that still has a region boundary to
// cross.
constexpr uint64_t kRangeSize = 8 << 20;
constexpr VideoCore::TrackedRange kRange{kRangeBase, kRangeSize};

// The first update covers the last page of the first region and the first page of the second, and
// still gives one call. Calls carry the full host addresses, not offsets into the range.
TEST(PageManager, InjectedRangeKeepsAbsoluteAddresses) {
    Fixture f(kRange);
    f.manager.UpdatePageWatchers<true, true>(kRangeBase + (4 << 20) - P, 2 * P);
    f.manager.UpdatePageWatchers<true, false>(kRangeBase + kRangeSize - P, P);
    EXPECT_EQ(f.impl->calls, (std::vector<ProtectCall>{{kRangeBase + (4 << 20) - P, 2 * P, 1},
                                                       {kRangeBase + kRangeSize - P, P, 0}}));
    // State takes an absolute page number, so the range's base is included: 1024 pages past the
    // base is the first page of the second region.
    EXPECT_EQ(f.impl->State((kRangeBase >> 12) + 1024).write_watchers, 1);
    EXPECT_EQ(f.impl->State(((kRangeBase + kRangeSize) >> 12) - 1).read_watchers, 1);
}

TEST(PageManager, EmptyRangeLeavesNoRegionLocked) {
    // An aligned empty range once locked its region and never let go: the next update spun.
    Fixture f(kRange);
    f.manager.UpdatePageWatchers<true, true>(kRangeBase + (4 << 20), 0);
    // RegionLock likewise takes an absolute region number; one past the base's region is where the
    // empty update pointed.
    SpinLock& lock = f.impl->RegionLock((kRangeBase >> 22) + 1);
    // An assertion that stops the test, because with the lock still held the update below would
    // spin forever instead of failing.
    ASSERT_TRUE(lock.try_lock());
    // The update below takes this same lock, so it has to be released first.
    lock.unlock();
    f.manager.UpdatePageWatchers<true, true>(kRangeBase + (4 << 20), P);
    EXPECT_EQ(f.impl->calls.size(), 1u);
}

// Covers two kinds of refusal: requests outside a good range, and ranges that are themselves
// unacceptable.
TEST(PageManagerDeathTest, InjectedRangeRefusals) {
    struct Case {
        const char* name;
        VideoCore::TrackedRange range;
        Step step;
        const char* message;
    };
    // The rows with a bad range use an empty update at 0, as the message they expect concerns the
    // range and not the request. In the last one both base and size are whole regions, but the
    // base is 4 MiB below 2^64, so adding 8 MiB wraps round to 4 MiB.
    const Case cases[] = {
        {"below the range", kRange, Watch<true, true>(kRangeBase - P, P), kOutside},
        {"at its end", kRange, Watch<true, true>(kRangeBase + kRangeSize, P), kOutside},
        {"across its end", kRange, Watch<true, true>(kRangeBase + kRangeSize - P, 2 * P),
         kOutside},
        {"a guest address under the base", kRange, Watch<true, true>(kBase, P), kOutside},
        {"a region past the end", kRange,
         WatchRegion<false, true>(kRangeBase + kRangeSize, {0, 9}), kOutside},
        {"a base inside a region", {kRangeBase + P, kRangeSize}, Watch<true, true>(0, 0),
         "not whole 4 MiB regions"},
        {"a size of part of a region", {kRangeBase, kRangeSize + P}, Watch<true, true>(0, 0),
         "not whole 4 MiB regions"},
        {"no size", {kRangeBase, 0}, Watch<true, true>(0, 0), "not whole 4 MiB regions"},
        {"past the top of the address space", {~0ull << 22, 8 << 20}, Watch<true, true>(0, 0),
         "not whole 4 MiB regions"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                Fixture f(c.range);
                c.step(f.manager);
            },
            ::testing::ExitedWithCode(23), c.message);
    }
}

// What the fault callback decides, on a page manager whose stand-in rasterizer maps
// [kRangeBase, kRangeBase + 4 MiB) and leaves the watchers in place.
// The running game's implementation protects through the function the runtime hands over.
std::vector<ProtectCall> g_guest_calls;
// A plain function with a global list, since it is handed over as a function pointer and has no
// object to record into. The list has no lock, so it suits updates from one thread.
void RecordGuestProtect(uint64_t address, uint64_t size, uint32_t flags) {
    g_guest_calls.push_back({address, size, static_cast<int>(flags)});
}

TEST(PageManager, GameImplementationProtectsThroughTheRuntime) {
    StandInRasterizer rasterizer;
    auto owned = std::make_unique<VideoCore::SignalImpl>(kRange);
    // Taken before ownership moves to the manager. The object stays where it is on the heap, so
    // the reference holds as long as the manager lives.
    VideoCore::SignalImpl& impl = *owned;
    PageManager manager(&rasterizer, std::move(owned));
    // Must come before the first update: protecting with no function connected ends the process,
    // as checked further down.
    VideoCore::SetGuestProtection(&RecordGuestProtect);
    g_guest_calls.clear();
    manager.UpdatePageWatchers<true, true>(kRangeBase, 3 * P);
    manager.UpdatePageWatchers<true, false>(kRangeBase + P, P);
    manager.UpdatePageWatchers<false, true>(kRangeBase, 3 * P);
    // The read-watched middle page crossed its write threshold too: it gets its own call.
    EXPECT_EQ(g_guest_calls, (std::vector<ProtectCall>{{kRangeBase, 3 * P, 1},
                                                       {kRangeBase + P, P, 0},
                                                       {kRangeBase, P, 3},
                                                       {kRangeBase + P, P, 0},
                                                       {kRangeBase + 2 * P, P, 3}}));
    VideoCore::SetGuestProtection(nullptr);
    EXPECT_EXIT(impl.Protect(kRangeBase, P, 3), ::testing::ExitedWithCode(23),
                "Guest page protection is not connected");
    // Connected again so that the invalid permission is the only reason left for the call to be
    // refused.
    VideoCore::SetGuestProtection(&RecordGuestProtect);
    EXPECT_EXIT(impl.Protect(kRangeBase, P, 2), ::testing::ExitedWithCode(23),
                "Attempted to protect region as write-only which is not a valid permission");
    VideoCore::SetGuestProtection(nullptr);
}

// Checks when a fault is answered as handled, when it reaches the rasterizer, and when it is
// retried once and then declined.
TEST(PageManager, FaultDecisions) {
    constexpr uint64_t kWatched = kRangeBase + 8 * P;      // one write watcher
    constexpr uint64_t kHidden = kRangeBase + 9 * P;       // one read watcher
    constexpr uint64_t kOpen = kRangeBase + 10 * P;        // none
    // Inside the 8 MiB table but past the 4 MiB the rasterizer maps, which separates this refusal
    // from the one for addresses outside the table.
    constexpr uint64_t kUnmapped = kRangeBase + (4 << 20); // none, not GPU-mapped
    struct Case {
        const char* name;
        uint64_t address;
        bool is_write;
        bool answer;
        // Calls expected to reach the rasterizer, not faults raised: a retried or declined fault
        // leaves both at 0.
        int write_faults, read_faults;
    };
    // The order of rows matters, as they share one manager that remembers the previous fault.
    // Three equal writes to the open page are answered true, false, true: declining a fault also
    // ends its memory, so the third counts as a first one again.
    const Case cases[] = {
        {"write to a write-watched page", kWatched + 24, true, true, 1, 0},
        {"write to a read-watched page", kHidden, true, true, 1, 0},
        {"read of a read-watched page", kHidden + 8, false, true, 0, 1},
        // The counts allow these accesses: the first fault is retried, in case another thread
        // opened the page meanwhile; the same fault again with no protection change is not ours.
        {"read of a write-watched page", kWatched, false, true, 0, 0},
        {"the same read again", kWatched, false, false, 0, 0},
        {"write to an open page", kOpen + 8, true, true, 0, 0},
        {"the same write again", kOpen + 8, true, false, 0, 0},
        {"and once more: a retry again", kOpen + 8, true, true, 0, 0},
        {"write to a page outside the GPU mappings", kUnmapped, true, false, 0, 0},
        {"write outside the table", kRangeBase + kRangeSize, true, false, 0, 0},
        {"write at a guest address under the table", 0x1000, true, false, 0, 0},
    };
    Fixture f(kRange);
    f.rasterizer.mapped_begin = kRangeBase;
    f.rasterizer.mapped_end = kRangeBase + (4 << 20);
    f.manager.UpdatePageWatchers<true, true>(kWatched, P);
    f.manager.UpdatePageWatchers<true, false>(kHidden, P);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        f.rasterizer.write_faults = 0;
        f.rasterizer.read_faults = 0;
        // Gives a nonzero instruction address that follows the fault's offset in its page:
        // kWatched + 24 yields 0x4018.
        const uint64_t ip = 0x4000 + c.address % 0x1000;
        // The counters belong to the process and other tests add to them, so the row compares
        // differences.
        const uint64_t read_faults = PageManager::ReadFaultStatistics().read_faults;
        const uint64_t handled = PageManager::ReadFaultStatistics().protection_faults;
        EXPECT_EQ(f.manager.OnAccessFault(c.address, c.is_write, ip), c.answer);
        // Every read fault counts, the GPU side's or not.
        EXPECT_EQ(PageManager::ReadFaultStatistics().read_faults - read_faults, c.is_write ? 0 : 1);
        // A protection fault is one a watch denied, handed to the rasterizer.
        EXPECT_EQ(PageManager::ReadFaultStatistics().protection_faults - handled,
                  static_cast<uint64_t>(c.write_faults + c.read_faults));
        EXPECT_EQ(f.rasterizer.write_faults, c.write_faults);
        EXPECT_EQ(f.rasterizer.read_faults, c.read_faults);
        if (c.write_faults + c.read_faults > 0) {
            EXPECT_EQ(f.rasterizer.last_address, c.address);
        }
        if (c.read_faults > 0) {
            EXPECT_EQ(f.rasterizer.last_read_size, 8u);
        }
        // The last fault is recorded even when it is declined. Bit 63 marks a write, so a write
        // from 0x4018 reads back as 0x8000000000004018. Taking the value clears it, hence the 0 on
        // the second call.
        EXPECT_EQ(PageManager::TakeLastGpuFault(), ip | (c.is_write ? 1ull << 63 : 0));
        EXPECT_EQ(PageManager::TakeLastGpuFault(), 0u);
    }
    // Faults on the GPU's own threads are counted and say so to the rasterizer.
    const uint64_t gpu_thread_faults = PageManager::ReadFaultStatistics().gpu_thread_faults;
    f.rasterizer.gpu_thread = true;
    EXPECT_TRUE(f.manager.OnAccessFault(kWatched, true, 0));
    EXPECT_TRUE(f.rasterizer.last_gpu_thread);
    EXPECT_EQ(PageManager::ReadFaultStatistics().gpu_thread_faults - gpu_thread_faults, 1u);
    f.rasterizer.gpu_thread = false;
    EXPECT_TRUE(f.manager.OnAccessFault(kWatched, true, 0));
    EXPECT_FALSE(f.rasterizer.last_gpu_thread);
    EXPECT_EQ(PageManager::ReadFaultStatistics().gpu_thread_faults - gpu_thread_faults, 1u);

    // A protection change between two faults on an open page makes the second a retry too:
    // it may be the change that opened the page.
    EXPECT_TRUE(f.manager.OnAccessFault(kOpen + P, true, 0));
    // Touches a different page on purpose: a protection change elsewhere is enough to earn the
    // retry. With no further change, the third fault is declined.
    f.manager.UpdatePageWatchers<true, true>(kRangeBase, P);
    EXPECT_TRUE(f.manager.OnAccessFault(kOpen + P, true, 0));
    EXPECT_FALSE(f.manager.OnAccessFault(kOpen + P, true, 0));
}

// Only the value "1" turns timing on; "true" and "0" both leave the times at zero.
TEST(PageManagerDeathTest, FaultTimesOnlyWithFrameStatistics) {
    // The switch is read once per process: each row runs in a fresh one.
    const std::string style = GTEST_FLAG_GET(death_test_style);
    // This style starts the test program anew for the child instead of only forking, so a switch
    // already read in the parent does not carry over.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::pair<const char*, bool> cases[] = {{"1", true}, {"true", false}, {"0", false}};
    // Exits with bit 0 set when write faults were timed, bit 1 when read faults were.
    const auto fault_twice = [] {
        Fixture f(kRange);
        f.manager.UpdatePageWatchers<true, true>(kRangeBase, P);
        f.manager.UpdatePageWatchers<true, false>(kRangeBase + P, P);
        f.manager.OnAccessFault(kRangeBase, true, 0);
        f.manager.OnAccessFault(kRangeBase + P, false, 0);
        const auto stats = PageManager::ReadFaultStatistics();
        // Leaves at once without running destructors, carrying the result in the exit code: both
        // kinds timed gives 1 + 2 = 3, neither gives 0.
        std::_Exit((stats.write_fault_ns > 0) + 2 * (stats.read_fault_ns > 0));
    };
    for (const auto& [value, timed] : cases) {
        SCOPED_TRACE(value);
        setenv("DUSKREND_FRAME_STATS", value, 1);
        EXPECT_EXIT(fault_twice(), ::testing::ExitedWithCode(timed ? 3 : 0), "");
    }
    // The environment and the death test style are process-wide, so both are put back for the
    // tests that follow.
    unsetenv("DUSKREND_FRAME_STATS");
    GTEST_FLAG_SET(death_test_style, style);
}

// Process-wide faults go to one manager at a time. The first to ask keeps the role until it is
// destroyed, and a refused manager has to ask again.
TEST(PageManager, ProcessFaultsGoToTheFirstReceiver) {
    EXPECT_FALSE(PageManager::OnProcessFault(kRangeBase, true, 0)); // nobody receives yet
    // Held by pointer so that it can be destroyed in the middle of the test while the second
    // fixture lives on.
    auto first = std::make_unique<Fixture>(kRange);
    Fixture second(kRange);
    first->manager.UpdatePageWatchers<true, true>(kRangeBase, P);
    // Both managers watch the same page, so either could handle the fault and the rasterizer
    // counts show which one was chosen.
    second.manager.UpdatePageWatchers<true, true>(kRangeBase, P);
    EXPECT_TRUE(first->manager.ReceiveProcessFaults());
    EXPECT_TRUE(first->manager.ReceiveProcessFaults()); // asking again changes nothing
    EXPECT_FALSE(second.manager.ReceiveProcessFaults());
    EXPECT_TRUE(PageManager::OnProcessFault(kRangeBase + 8, true, 0));
    EXPECT_EQ(first->rasterizer.write_faults, 1);
    EXPECT_EQ(second.rasterizer.write_faults, 0);
    first.reset(); // the receiver's end lets the next one in
    // The second manager exists and watches the page, but its earlier refused request was not
    // queued, so nobody receives this fault.
    EXPECT_FALSE(PageManager::OnProcessFault(kRangeBase + 8, true, 0));
    EXPECT_TRUE(second.manager.ReceiveProcessFaults());
    EXPECT_TRUE(PageManager::OnProcessFault(kRangeBase + 8, true, 0));
    EXPECT_EQ(second.rasterizer.write_faults, 1);
}

} // namespace
