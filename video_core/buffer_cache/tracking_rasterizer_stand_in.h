#pragma once
// Stand-in for the rasterizer's fault paths until the rasterizer lands. With a buffer cache
// attached, a write fault on a mapped page runs the cache's invalidation (reading GPU data back
// first) and its fault window, and a read fault reads the cache's GPU data back. With only a
// memory tracker (the tracker's own tests), a write fault marks the page and the window.
#include <cstdint>
#include <map>
#include <mutex>

#include "video_core/rasterizer_stand_in.h"

namespace VideoCore {

class BufferCache;
class MemoryTracker;

class TrackingRasterizerStandIn : public RasterizerStandIn {
public:
    static constexpr uint64_t kDefaultFaultWindow = 256 * 1024;
    // Bit of the runtime's switched-off fast paths: no fault window.
    static constexpr uint64_t kDisableFaultWindow = 1ull << 16;

    explicit TrackingRasterizerStandIn(uint64_t fault_window = kDefaultFaultWindow)
        : fault_window(fault_window) {}

    // Set before the page manager can see a fault.
    void AttachTracker(MemoryTracker* memory_tracker) { tracker = memory_tracker; }
    // Defined with the cache's readbacks, so that tracker-only programs need no cache.
    void AttachCache(BufferCache* buffer_cache);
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
    // The attached cache's fault paths.
    struct CachePaths {
        void (*invalidate)(BufferCache*, uint64_t address, uint64_t size, bool gpu_thread);
        void (*fault_window)(BufferCache*, uint64_t address);
        bool (*gpu_modified)(BufferCache*, uint64_t address, uint64_t size);
        void (*read)(BufferCache*, uint64_t address, uint64_t size, bool gpu_thread);
    };
    BufferCache* cache = nullptr;
    CachePaths paths{};
    mutable std::mutex mapped_mutex;
    std::map<uint64_t, uint64_t> mapped; // start -> end, disjoint
};

} // namespace VideoCore
