#pragma once
// The buffer cache's record of every 4 KiB guest page: CPU-modified (to upload), GPU-modified
// (to read back) and the page watches that make CPU accesses trap. One region tracker per
// 4 MiB region, created on first need.
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "common/zeroed_array.h"
#include "video_core/buffer_cache/region_tracker.h"
#include "video_core/page_manager.h"

namespace VideoCore {

class MemoryTracker {
public:
    // The page manager's region size and guest limit: a region here is one of its regions.
    static constexpr uint64_t kRegionBits = kTrackedRegionBits;
    static constexpr uint64_t kRegionSize = 1ull << kRegionBits;
    // Game descriptors can carry any address; ranges reaching past this stop the process.
    static constexpr uint64_t kAddressLimit = kTrackedAddressLimit;
    static constexpr uint64_t kRegionCount = kAddressLimit >> kRegionBits;

    // (range address, range size) of one run of pages.
    using RangeCallback = std::function<void(uint64_t, uint64_t)>;

    explicit MemoryTracker(PageManager* page_manager,
                           const TrackerSettings& settings = TrackerSettings::Process());
    ~MemoryTracker();
    MemoryTracker(const MemoryTracker&) = delete;
    MemoryTracker& operator=(const MemoryTracker&) = delete;

    // The CPU wrote the range (or is about to). Existing regions only.
    void MarkCpuModified(uint64_t addr, uint64_t size);
    // As MarkCpuModified, but the pages stay write-watched until their next upload.
    void MarkCpuModifiedWatched(uint64_t addr, uint64_t size);
    // The CPU writes the range: marks it CPU-modified region by region, unless `readbacks` is
    // set and a page of a region is GPU-modified; then stops there and answers true (the
    // caller reads the GPU's data back first).
    bool InvalidateOrFindGpuData(uint64_t addr, uint64_t size, bool readbacks);
    // After a write fault: write-watched pages of the window that the GPU did not write become
    // CPU-modified. Existing regions only.
    void MarkFaultWindow(uint64_t addr, uint64_t size);
    // The GPU data of the range is back in guest memory. Existing regions only.
    void ClearGpuModified(uint64_t addr, uint64_t size);
    // The GPU wrote the range. Expects the region locks left held by ForEachUploadRange with
    // keep_locked over the same range, and releases them.
    void MarkGpuModified(uint64_t addr, uint64_t size);
    // Lock-free; missing regions are not GPU-modified and are not created.
    bool IsGpuModified(uint64_t addr, uint64_t size) const {
        if (const RegionTracker* region = SingleRegion(addr, size)) {
            const uint64_t offset = addr & (kRegionSize - 1);
            return region->AnyGpuModified(PageOf(offset), PageEnd(offset, size));
        }
        return IsGpuModifiedWalk(addr, size);
    }
    // Lock-free: every region of the range exists, no page is CPU-modified and, with all_gpu,
    // every page is GPU-modified. Creates nothing.
    bool IsClean(uint64_t addr, uint64_t size, bool all_gpu) const {
        if (const RegionTracker* region = SingleRegion(addr, size)) {
            const uint64_t offset = addr & (kRegionSize - 1);
            return region->IsClean(PageOf(offset), PageEnd(offset, size), all_gpu);
        }
        return IsCleanWalk(addr, size, all_gpu);
    }
    // Lock-free; creates missing regions, which are wholly CPU-modified.
    bool IsCpuModified(uint64_t addr, uint64_t size);
    // Takes the CPU-modified pages of the range (their write watches come back) and calls back
    // once per run of taken pages, in ascending order, with the region lock held. With
    // keep_locked every region lock of the range stays held for a following MarkGpuModified.
    void ForEachUploadRange(uint64_t addr, uint64_t size, bool keep_locked,
                            const RangeCallback& callback);
    // Calls back per run of GPU-modified pages of existing regions, under the region lock.
    void ForEachDownloadRange(uint64_t addr, uint64_t size, const RangeCallback& callback);
    // Guest memory is the truth again for every page the GPU did not write.
    void MarkCpuModifiedExceptGpu();

    RegionTracker& CreateRegion(uint64_t index);
    const TrackerSettings& Settings() const { return settings; }
    // Null while the region has not been created.
    RegionTracker* Region(uint64_t index) const {
        return std::atomic_ref<RegionTracker*>(regions.data()[index]).load(std::memory_order_acquire);
    }

private:
    static constexpr size_t kBlockSize = 32;

    static uint32_t PageOf(uint64_t offset) { return static_cast<uint32_t>(offset >> 12); }
    static uint32_t PageEnd(uint64_t offset, uint64_t size) {
        return static_cast<uint32_t>((offset + size + 4095) >> 12);
    }
    // The existing region that holds the whole non-empty range, else null (the walks decide).
    const RegionTracker* SingleRegion(uint64_t addr, uint64_t size) const {
        if (size == 0 || addr >= kAddressLimit || size > kRegionSize ||
            (addr >> kRegionBits) != ((addr + size - 1) >> kRegionBits)) {
            return nullptr;
        }
        return Region(addr >> kRegionBits);
    }
    bool IsGpuModifiedWalk(uint64_t addr, uint64_t size) const;
    bool IsCleanWalk(uint64_t addr, uint64_t size, bool all_gpu) const;
    using Block = std::array<RegionTracker, kBlockSize>;

    PageManager* page_manager;
    std::deque<Block> pool;
    std::vector<RegionTracker*> free_list;
    // One slot per region of the 1 TiB range (2 MiB), from zeroed pages: a null slot is a
    // missing region, so the table is neither written at construction nor backed until used.
    Common::ZeroedArray<RegionTracker*> regions;
    TrackerSettings settings;
};

} // namespace VideoCore
