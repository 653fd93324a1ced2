/*
 * Keeps the page bits of a region and its watches with the page manager in step. A mark or a take
 * first changes the CPU, GPU or kept bits; a sync step then compares the watches these call for
 * with the ones on record and passes on only the difference. Pages written repeatedly while
 * watched turn hot: a take over them marks them CPU-modified again, so they are uploaded each time
 * without trapping, until their window ends or the GPU writes them.
 */
#include "video_core/buffer_cache/region_tracker.h"

#include <atomic>
#include <chrono>
#include <cstdlib>

#include "common/env.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/device/runtime_settings_bridge.h"

namespace VideoCore {

namespace {

std::atomic<uint64_t> watched_writes{0};
std::atomic<uint64_t> hot_pages{0};

// A hot page stays unwatched for this long after the region's first hot page.
constexpr int64_t kHotWindowNs = 20'000'000'000;

} // namespace

int64_t SteadyClockNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

const TrackerSettings& TrackerSettings::Process() {
    static const TrackerSettings settings = [] {
        const char* hot = std::getenv("DUSKREND_HOT_PAGES");
        // Only a value that starts with 1 turns hot pages on; an unset variable leaves them off.
        return TrackerSettings{hot != nullptr && hot[0] == '1', EnvInt("DUSKREND_READBACKS", 1),
                               SteadyClockNs};
    }();
    return settings;
}

bool TrackerSettings::HotPagesOn() const {
    return hot_pages && (gpu_disabled_optimizations_mask() & kDisableHotPages) == 0;
}

uint64_t TakeWatchedWriteCount() {
    // Reading and zeroing are one atomic step, so a write counted by another thread in between is
    // not lost.
    return watched_writes.exchange(0, std::memory_order_relaxed);
}

uint64_t HotPageCount() {
    return hot_pages.load(std::memory_order_relaxed);
}

void RegionTracker::SyncWriteWatches() {
    // A page needs no write watch while it is CPU-modified, unless a partial-write snapshot
    // keeps it watched until its upload.
    const PageBits target = cpu & ~kept;
    // `writable` records the pages without a write watch. With CPU-modified pages 3 and 4, page 4
    // kept, and only page 4 writable, the target is 3: page 3 is released and page 4 armed.
    const PageBits changed = target ^ writable;
    if (changed.None()) {
        return;
    }
    writable = target;
    const PageBits released = changed & target;
    const PageBits armed = changed & ~target;
    if (released.Any()) {
        page_manager->UpdatePageWatchersForRegion<false, true>(base, released);
    }
    if (armed.Any()) {
        page_manager->UpdatePageWatchersForRegion<true, true>(base, armed);
    }
}

// `arm` gives one direction for all changed pages, so the caller may have moved GPU bits one way
// only: set before arming, cleared before releasing.
template <bool arm>
void RegionTracker::SyncReadWatches(const TrackerSettings& settings) {
    if (settings.readback_mode != 2) {
        return;
    }
    const PageBits not_gpu = ~gpu;
    const PageBits changed = readable ^ not_gpu;
    if (changed.None()) {
        return;
    }
    readable = not_gpu;
    page_manager->UpdatePageWatchersForRegion<arm, false>(base, changed);
}

// Runs before the caller syncs the watches, since a page counts as watched only while its
// `writable` bit is still clear. The first two watched writes raise a page's count to 2 and the
// third makes it hot.
void RegionTracker::RecordWatchedWrites(uint32_t first, uint32_t end,
                                        const TrackerSettings& settings) {
    const bool hot_on = settings.HotPagesOn();
    for (uint32_t p = first; p < end; ++p) {
        if (writable.test(p)) {
            continue;
        }
        watched_writes.fetch_add(1, std::memory_order_relaxed);
        if (!hot_on) {
            continue;
        }
        if (write_counts[p] < 2) {
            ++write_counts[p];
            continue;
        }
        if (hot.test(p)) {
            continue;
        }
        // The window runs from the first hot page; pages that turn hot later do not extend it.
        if (hot_count == 0) {
            first_hot_time = settings.now();
        }
        hot.set(p);
        ++hot_count;
        hot_pages.fetch_add(1, std::memory_order_relaxed);
    }
}

void RegionTracker::ResetHotPages() {
    // Takes this region's share out of the process-wide total, so it must come before `hot_count`
    // is zeroed.
    hot_pages.fetch_sub(hot_count, std::memory_order_relaxed);
    for (uint8_t& c : write_counts) {
        c = 0;
    }
    hot = PageBits();
    hot_count = 0;
}

void RegionTracker::ReapplyHotPages(uint32_t first, uint32_t end,
                                    const TrackerSettings& settings) {
    if (hot_count == 0) {
        return;
    }
    if (settings.HotPagesOn() && settings.now() - first_hot_time <= kHotWindowNs) {
        // Hot pages are uploaded every time but never write-protected again.
        SetCpu(cpu | (hot & PageBits::Range(first, end)));
        return;
    }
    ResetHotPages();
}

void RegionTracker::MarkCpuModified(uint32_t first, uint32_t end,
                                    const TrackerSettings& settings) {
    RecordWatchedWrites(first, end, settings);
    const PageBits range = PageBits::Range(first, end);
    kept &= ~range;
    SetCpu(cpu | range);
    SyncWriteWatches();
}

void RegionTracker::MarkCpuModifiedWatched(uint32_t first, uint32_t end,
                                           const TrackerSettings& settings) {
    RecordWatchedWrites(first, end, settings);
    const PageBits range = PageBits::Range(first, end);
    kept |= range;
    SetCpu(cpu | range);
    SyncWriteWatches();
}

// Takes only pages that are still watched and hold no GPU data. They are not counted as watched
// writes, so a window never makes a page hot, and a kept page in it stays watched.
void RegionTracker::MarkFaultWindow(uint32_t first, uint32_t end) {
    const PageBits candidates = PageBits::Range(first, end) & ~gpu & ~writable;
    if (candidates.None()) {
        return;
    }
    SetCpu(cpu | candidates);
    SyncWriteWatches();
}

void RegionTracker::ClearGpuModified(uint32_t first, uint32_t end,
                                     const TrackerSettings& settings) {
    SetGpu(gpu & ~PageBits::Range(first, end));
    SyncReadWatches<false>(settings);
}

void RegionTracker::MarkGpuModified(uint32_t first, uint32_t end,
                                    const TrackerSettings& settings) {
    const PageBits range = PageBits::Range(first, end);
    SetGpu(gpu | range);
    DropHotPages(first, end, range);
    SyncReadWatches<true>(settings);
}

void RegionTracker::DropHotPages(uint32_t first, uint32_t end, const PageBits& range) {
    // A hot page the GPU writes holds bytes guest memory lacks: kept CPU-modified and unwatched,
    // its next upload would put guest memory's older bytes over them and the CPU's next store
    // would go unseen. It is watched again, as any page the GPU wrote.
    if (hot_count == 0) {
        return;
    }
    const PageBits dropped = hot & range;
    if (dropped.None()) {
        return;
    }
    // The count restarts at 0, so the page needs three more watched writes to turn hot again.
    for (uint32_t p = first; p < end; ++p) {
        if (dropped.test(p)) {
            write_counts[p] = 0;
        }
    }
    const uint32_t count = dropped.Count();
    hot = hot & ~range;
    hot_count -= count;
    hot_pages.fetch_sub(count, std::memory_order_relaxed);
    SetCpu(cpu & ~dropped);
    SyncWriteWatches();
}

void RegionTracker::MarkCpuModifiedExceptGpu() {
    SetCpu(cpu | ~gpu);
    SyncWriteWatches();
}

PageBits RegionTracker::TakeCpuModified(uint32_t first, uint32_t end,
                                        const TrackerSettings& settings) {
    const PageBits range = PageBits::Range(first, end);
    const PageBits taken = cpu & range;
    if (taken.None() && !(gpu_disabled_optimizations_mask() & kAlwaysSyncUploadWatches)) {
        return taken;
    }
    // The order matters: `taken` was read before, so hot pages are in the result, and they are
    // marked again before the sync, which therefore leaves them unwatched. Dropping the kept bits
    // lets later marks release those pages.
    SetCpu(cpu & ~range);
    kept &= ~range;
    ReapplyHotPages(first, end, settings);
    // Watches are back before any data is read, so a CPU write during the upload traps.
    SyncWriteWatches();
    return taken;
}

} // namespace VideoCore
