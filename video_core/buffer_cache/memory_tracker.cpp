/*
 * Carries out range marks and queries by cutting a byte range into per-region page spans and
 * handing each span to the RegionTracker that holds the state. Marking takes one region lock at a
 * time, so a range over several regions changes piece by piece, while the yes-or-no queries read
 * without a lock. Upload walks and IsCpuModified create missing regions; the other walks leave
 * them missing. An upload walk with keep_locked leaves its locks held, and MarkGpuModified over
 * the same range must follow to release them.
 */
#include "video_core/buffer_cache/memory_tracker.h"

#include <algorithm>
#include <mutex>

#include "common/assert.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/device/runtime_settings_bridge.h"

namespace VideoCore {

namespace {

constexpr uint64_t kPageShift = kTrackedPageBits;
constexpr uint64_t kPageSize = 1ull << kPageShift;

// Calls step(region index, first page, end page) for each 4 MiB piece of the range until it
// answers false. The range is checked before any table is indexed.
template <typename Step>
void WalkRegions(uint64_t addr, uint64_t size, Step&& step) {
    if (size == 0) {
        return;
    }
    // The size is compared with the space left above addr, because addr + size could wrap around
    // and pass the check.
    ASSERT_MSG(addr < MemoryTracker::kAddressLimit &&
                   size <= MemoryTracker::kAddressLimit - addr,
               "Tracked range {:#x} + {:#x} reaches past the 1 TiB guest limit", addr, size);
    uint64_t index = addr >> MemoryTracker::kRegionBits;
    uint64_t offset = addr & (MemoryTracker::kRegionSize - 1);
    uint64_t remaining = size;
    while (remaining > 0) {
        const uint64_t piece = std::min(remaining, MemoryTracker::kRegionSize - offset);
        const auto first = static_cast<uint32_t>(offset >> kPageShift);
        // Rounded up, so a partly covered last page counts. For addr 0x3FF800 and size 0x1000 the
        // steps are region 0, pages [1023, 1024), then region 1, pages [0, 1).
        const auto end = static_cast<uint32_t>((offset + piece + kPageSize - 1) >> kPageShift);
        if (!step(index, first, end)) {
            return;
        }
        remaining -= piece;
        offset = 0;
        ++index;
    }
}

// Calls back once per run of set pages, in ascending order.
void ForEachRun(const RegionTracker& region, const PageBits& pages,
                const MemoryTracker::RangeCallback& callback) {
    // A run ending at page 1024 makes the next search return first = 1024, which ends the loop.
    // Run {2, 5} calls back with Base() + 0x2000 and size 0x3000.
    for (PageRun run = pages.FirstSetRange(); run.first < PageBits::kPages;
         run = pages.NextSetRange(run.end)) {
        callback(region.Base() + (uint64_t{run.first} << kPageShift),
                 uint64_t{run.end - run.first} << kPageShift);
    }
}

// fn(region, first page, end page) under the lock of each existing region the range touches.
template <typename Fn>
void ForEachLockedRegion(const MemoryTracker& tracker, uint64_t addr, uint64_t size, Fn&& fn) {
    WalkRegions(addr, size, [&](uint64_t index, uint32_t first, uint32_t end) {
        // A missing region needs no mark: it starts wholly CPU-modified once created, and it has
        // no GPU-modified pages to clear or download.
        if (RegionTracker* region = tracker.Region(index)) {
            std::lock_guard guard(region->Lock());
            fn(*region, first, end);
        }
        return true;
    });
}

} // namespace

MemoryTracker::MemoryTracker(PageManager* page_manager_, const TrackerSettings& settings_)
    : page_manager(page_manager_), regions(kRegionCount, "the memory tracker's region table"),
      settings(settings_) {}

MemoryTracker::~MemoryTracker() = default;

// Changes pool and free_list without a lock of its own and overwrites the table slot
// unconditionally, so calls must not overlap and the caller must first have found the slot null.
RegionTracker& MemoryTracker::CreateRegion(uint64_t index) {
    if (free_list.empty()) {
        // A deque keeps its elements in place when it grows at the end, so region pointers in the
        // table and in free_list stay valid.
        Block& block = pool.emplace_back();
        for (RegionTracker& region : block) {
            region.Attach(page_manager, 0);
            free_list.push_back(&region);
        }
    }
    RegionTracker* region = free_list.back();
    free_list.pop_back();
    region->Attach(page_manager, index << kRegionBits);
    // Lock-free readers on other threads see the region only once it is whole.
    std::atomic_ref<RegionTracker*>(regions.data()[index]).store(region, std::memory_order_release);
    return *region;
}

void MemoryTracker::MarkCpuModified(uint64_t addr, uint64_t size) {
    ForEachLockedRegion(*this, addr, size, [&](auto& region, uint32_t first, uint32_t end) {
        region.MarkCpuModified(first, end, settings);
    });
}

void MemoryTracker::MarkCpuModifiedWatched(uint64_t addr, uint64_t size) {
    ForEachLockedRegion(*this, addr, size, [&](auto& region, uint32_t first, uint32_t end) {
        region.MarkCpuModifiedWatched(first, end, settings);
    });
}

bool MemoryTracker::InvalidateOrFindGpuData(uint64_t addr, uint64_t size, bool readbacks) {
    bool found = false;
    WalkRegions(addr, size, [&](uint64_t index, uint32_t first, uint32_t end) {
        RegionTracker* region = Region(index);
        if (region == nullptr) {
            return true;
        }
        std::lock_guard guard(region->Lock());
        // Test and mark share one lock hold, so no other lock holder can mark a page GPU-modified
        // between them. Without readbacks, GPU-modified pages do not stop the walk.
        if (readbacks && region->AnyGpuModified(first, end)) {
            found = true;
            // Regions before this one have already been marked CPU-modified and stay so; this one
            // and those after it are untouched.
            return false;
        }
        region->MarkCpuModified(first, end, settings);
        return true;
    });
    return found;
}

void MemoryTracker::MarkFaultWindow(uint64_t addr, uint64_t size) {
    ForEachLockedRegion(*this, addr, size, [&](auto& region, uint32_t first, uint32_t end) {
        region.MarkFaultWindow(first, end);
    });
}

void MemoryTracker::ClearGpuModified(uint64_t addr, uint64_t size) {
    ForEachLockedRegion(*this, addr, size, [&](auto& region, uint32_t first, uint32_t end) {
        region.ClearGpuModified(first, end, settings);
    });
}

void MemoryTracker::MarkGpuModified(uint64_t addr, uint64_t size) {
    WalkRegions(addr, size, [&](uint64_t index, uint32_t first, uint32_t end) {
        // Each existing region's lock must already be held by this thread, since adopting it only
        // arranges the unlock. A range wider than the upload walk's would unlock a mutex that was
        // never taken.
        if (RegionTracker* region = Region(index)) {
            // The upload walk left this lock held.
            std::lock_guard release(region->Lock(), std::adopt_lock);
            region->MarkGpuModified(first, end, settings);
        }
        return true;
    });
}

bool MemoryTracker::IsGpuModifiedWalk(uint64_t addr, uint64_t size) const {
    bool found = false;
    WalkRegions(addr, size, [&](uint64_t index, uint32_t first, uint32_t end) {
        const RegionTracker* region = Region(index);
        // Overwriting found is enough, because the walk stops at the first true. An empty range
        // answers false.
        found = region != nullptr && region->AnyGpuModified(first, end);
        return !found;
    });
    return found;
}

bool MemoryTracker::IsCleanWalk(uint64_t addr, uint64_t size, bool all_gpu) const {
    bool clean = true;
    WalkRegions(addr, size, [&](uint64_t index, uint32_t first, uint32_t end) {
        const RegionTracker* region = Region(index);
        // A missing region counts as not clean, since its pages have yet to be uploaded. An empty
        // range answers true.
        clean = region != nullptr && region->IsClean(first, end, all_gpu);
        return clean;
    });
    return clean;
}

bool MemoryTracker::IsCpuModified(uint64_t addr, uint64_t size) {
    bool found = false;
    WalkRegions(addr, size, [&](uint64_t index, uint32_t first, uint32_t end) {
        RegionTracker* region = Region(index);
        if (region == nullptr) {
            // A new region is wholly CPU-modified, so the test below answers true and the walk
            // ends here, creating at most one region per call.
            region = &CreateRegion(index);
        }
        found = region->AnyCpuModified(first, end);
        return !found;
    });
    return found;
}

void MemoryTracker::ForEachUploadRange(uint64_t addr, uint64_t size, bool keep_locked,
                                       const RangeCallback& callback) {
    // With keep_locked even clean regions must be locked, because MarkGpuModified unlocks every
    // region of the range. The settings mask can also turn the shortcut off.
    const bool early_out = !keep_locked && !(gpu_disabled_optimizations_mask() & kNoUploadEarlyOut);
    WalkRegions(addr, size, [&](uint64_t index, uint32_t first, uint32_t end) {
        RegionTracker* region = Region(index);
        if (region == nullptr) {
            region = &CreateRegion(index);
        }
        // Clean ranges cost no lock traffic; a page marked just after this test is caught by
        // the next walk.
        if (early_out && !region->AnyCpuModified(first, end)) {
            return true;
        }
        std::unique_lock guard(region->Lock());
        if (keep_locked) {
            // release() gives up ownership without unlocking, so the lock outlives this step and
            // other threads wait for it until MarkGpuModified. Locks are gathered in ascending
            // region order, so two overlapping walks of this kind cannot deadlock on each other.
            guard.release(); // for the following MarkGpuModified
        }
        if (first < end) {
            // The pages are taken before the first callback runs, and the lock is still held
            // during the callbacks.
            ForEachRun(*region, region->TakeCpuModified(first, end, settings), callback);
        }
        return true;
    });
}

void MemoryTracker::ForEachDownloadRange(uint64_t addr, uint64_t size,
                                         const RangeCallback& callback) {
    ForEachLockedRegion(*this, addr, size, [&](auto& region, uint32_t first, uint32_t end) {
        ForEachRun(region, region.GpuModifiedIn(first, end), callback);
    });
}

void MemoryTracker::MarkCpuModifiedExceptGpu() {
    // Visits all 262144 table slots (1 TiB / 4 MiB), however few regions exist. Each region is
    // locked separately, so the change is not atomic across the table.
    for (uint64_t index = 0; index < kRegionCount; ++index) {
        if (RegionTracker* region = Region(index)) {
            std::lock_guard guard(region->Lock());
            region->MarkCpuModifiedExceptGpu();
        }
    }
}

} // namespace VideoCore
