#pragma once
// Page state of one 4 MiB guest region: which pages the CPU or the GPU modified, which
// watches this region holds with the page manager, and the hot-page heuristic.
#include <cstdint>

#include "common/spin_lock.h"
#include "video_core/buffer_cache/page_bits.h"

namespace VideoCore {

class PageManager;

// Bits of the runtime's switched-off fast paths that the tracker tests.
inline constexpr uint64_t kAlwaysSyncUploadWatches = 1ull << 2; // empty upload runs still sync
inline constexpr uint64_t kNoUploadEarlyOut = 1ull << 6;        // upload walk always locks
inline constexpr uint64_t kDisableHotPages = 1ull << 15;

int64_t SteadyClockNs();

// Settings the tracker reads once per process; tests pass their own.
struct TrackerSettings {
    // DUSKREND_HOT_PAGES: pages written again and again while watched stop being re-protected.
    bool hot_pages = false;
    // DUSKREND_READBACKS: only 2 keeps read watches on GPU-modified pages.
    int readback_mode = 1;
    // Steady clock in nanoseconds.
    int64_t (*now)() = SteadyClockNs;

    static const TrackerSettings& Process();
    // Hot-page tracking, also off while the runtime's switch for it is set.
    bool HotPagesOn() const;
};

// Pages written while watched, and the hot-page total of all regions; process-wide.
uint64_t TakeWatchedWriteCount();
uint64_t HotPageCount();

// Runs [first, end) of pages of a region are given as page indices 0..1024. Every operation
// but the two Any* queries expects the caller to hold `lock`.
class RegionTracker {
public:
    // A page never uploaded is CPU-modified and unwatched.
    RegionTracker() = default;
    RegionTracker(const RegionTracker&) = delete;
    RegionTracker& operator=(const RegionTracker&) = delete;

    void Attach(PageManager* manager, uint64_t region_base) {
        page_manager = manager;
        base = region_base;
    }

    void MarkCpuModified(uint32_t first, uint32_t end, const TrackerSettings& settings);
    // As MarkCpuModified, but the pages keep their write watches until their upload: a later
    // CPU store into bytes that a partial-write snapshot saved must fault again.
    void MarkCpuModifiedWatched(uint32_t first, uint32_t end, const TrackerSettings& settings);
    void MarkFaultWindow(uint32_t first, uint32_t end);
    void ClearGpuModified(uint32_t first, uint32_t end, const TrackerSettings& settings);
    void MarkGpuModified(uint32_t first, uint32_t end, const TrackerSettings& settings);
    void MarkCpuModifiedExceptGpu();
    // Takes the CPU-modified pages of the run: they stop being CPU-modified (hot pages
    // excepted) and get their write watches back. Returns the pages taken.
    PageBits TakeCpuModified(uint32_t first, uint32_t end, const TrackerSettings& settings);
    PageBits GpuModifiedIn(uint32_t first, uint32_t end) const {
        return gpu & PageBits::Range(first, end);
    }

    // Lock-free: a concurrent change may or may not be seen.
    bool AnyCpuModified(uint32_t first, uint32_t end) const { return AnyIn(cpu, first, end); }
    bool AnyGpuModified(uint32_t first, uint32_t end) const { return AnyIn(gpu, first, end); }
    // Lock-free: no page of the run is CPU-modified and, with all_gpu, every page is
    // GPU-modified.
    bool IsClean(uint32_t first, uint32_t end, bool all_gpu) const {
        if (first >= end || end > PageBits::kPages) {
            return true;
        }
        for (uint32_t w = first / 64; w <= (end - 1) / 64; ++w) {
            const uint64_t mask = WordMask(w, first, end);
            if ((cpu.LoadWordRelaxed(w) & mask) ||
                (all_gpu && (~gpu.LoadWordRelaxed(w) & mask))) {
                return false;
            }
        }
        return true;
    }

    SpinLock& Lock() { return lock; }
    uint64_t Base() const { return base; }
    const PageBits& Cpu() const { return cpu; }
    const PageBits& Gpu() const { return gpu; }
    const PageBits& Writable() const { return writable; }
    const PageBits& Readable() const { return readable; }
    const PageBits& Hot() const { return hot; }
    const PageBits& KeptWatched() const { return kept; }

private:
    static bool AnyIn(const PageBits& bits, uint32_t first, uint32_t end) {
        if (first >= end || end > PageBits::kPages) {
            return false;
        }
        for (uint32_t w = first / 64; w <= (end - 1) / 64; ++w) {
            if (bits.LoadWordRelaxed(w) & WordMask(w, first, end)) {
                return true;
            }
        }
        return false;
    }
    // The pages of word w that fall in [first, end); first < end <= 1024.
    static uint64_t WordMask(uint32_t w, uint32_t first, uint32_t end) {
        const uint64_t lo = w == first / 64 ? ~0ull << (first % 64) : ~0ull;
        const uint64_t hi = w == (end - 1) / 64 ? ~0ull >> (63 - (end - 1) % 64) : ~0ull;
        return lo & hi;
    }
    void SetCpu(const PageBits& value) { cpu.StoreRelaxed(value); }
    void SetGpu(const PageBits& value) { gpu.StoreRelaxed(value); }
    void RecordWatchedWrites(uint32_t first, uint32_t end, const TrackerSettings& settings);
    void ReapplyHotPages(uint32_t first, uint32_t end, const TrackerSettings& settings);
    void ResetHotPages();
    void DropHotPages(uint32_t first, uint32_t end, const PageBits& range);
    void SyncWriteWatches();
    template <bool arm>
    void SyncReadWatches(const TrackerSettings& settings);

    SpinLock lock;
    uint8_t write_counts[PageBits::kPages]{};
    PageBits hot;
    uint32_t hot_count = 0;
    int64_t first_hot_time = 0;
    PageManager* page_manager = nullptr;
    uint64_t base = 0;
    PageBits cpu = PageBits::All();
    PageBits gpu;
    PageBits writable = PageBits::All();
    PageBits readable = PageBits::All();
    // CPU-modified pages that stay write-watched for their partial-write snapshot.
    PageBits kept;
};

} // namespace VideoCore
