#pragma once
// The page manager's fault target for the memory tracker's own tests, which build no caches: a
// write fault on a mapped page marks the page and the fault window. With caches the rasterizer
// takes the faults.
#include <cstdint>
#include <map>
#include <mutex>

#include "video_core/page_manager_rasterizer.h"

namespace VideoCore {

class MemoryTracker;

class TrackingPageManagerRasterizer : public PageManagerRasterizer {
public:
    static constexpr uint64_t kDefaultFaultWindow = 256 * 1024;
    // Bit of the runtime's switched-off fast paths: no fault window.
    static constexpr uint64_t kDisableFaultWindow = 1ull << 16;

    explicit TrackingPageManagerRasterizer(uint64_t fault_window = kDefaultFaultWindow)
        : fault_window(fault_window) {}

    // Set before the page manager can see a fault.
    void AttachTracker(MemoryTracker* memory_tracker) { tracker = memory_tracker; }
    void MapRange(uint64_t address, uint64_t size);
    void UnmapRange(uint64_t address, uint64_t size);
    // Marks the calling thread as doing GPU work.
    static void SetGpuThread(bool on);

    bool IsGpuThread() const override;
    bool IsMapped(uint64_t address, uint64_t size) const override;
    bool OnWriteFault(uint64_t address, bool gpu_thread) override;
    bool ReadMemory(uint64_t address, uint64_t size, bool gpu_thread) override;

private:
    uint64_t fault_window;
    MemoryTracker* tracker = nullptr;
    mutable std::mutex mapped_mutex;
    std::map<uint64_t, uint64_t> mapped; // start -> end, disjoint
};

} // namespace VideoCore
