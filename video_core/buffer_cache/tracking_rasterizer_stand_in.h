#pragma once
// Stand-in for the rasterizer's fault paths, guest-memory operations and submission hook until
// the rasterizer lands. With a buffer cache attached, a write fault on a mapped page runs the
// cache's invalidation (reading GPU data back first) and its fault window, a read fault reads the
// cache's GPU data back, the memory manager's invalidations and unmaps reach the cache through
// `Hooks()`, and `OnSubmit` processes the fault buffer and ticks the staging pool. With only a
// memory tracker (the tracker's own tests), a write fault marks the page and the window.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

#include "runtime/gpu_services/memory_manager.h"
#include "video_core/rasterizer_stand_in.h"

namespace VideoCore {

class BufferCache;
class MemoryTracker;
class PageManager;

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
    // Marks the calling thread as doing GPU work (the attached cache's command processor thread
    // always is).
    static void SetGpuThread(bool on);

    bool IsGpuThread() const override;
    bool IsMapped(uint64_t address, uint64_t size) const override;
    bool OnWriteFault(uint64_t address, bool gpu_thread) override;
    bool ReadMemory(uint64_t address, uint64_t size, bool gpu_thread) override;

    // The rasterizer's guest-memory operations. InvalidateMemory answers whether the range is
    // mapped; UnmapMemory invalidates the range in the cache, drops its snapshots, then unmaps it.
    bool InvalidateMemory(uint64_t address, uint64_t size, bool gpu_thread);
    void MapMemory(uint64_t address, uint64_t size) { MapRange(address, size); }
    void NotifyPageManagerMap(uint64_t address, uint64_t size);
    void UnmapMemory(uint64_t address, uint64_t size);
    // Where new mappings are announced.
    void AttachPageManager(PageManager* page_manager) { manager = page_manager; }
    // The memory manager's calls routed to the stand-in passed as the rasterizer.
    static Core::RasterizerHooks Hooks();
    Vulkan::Rasterizer* AsRasterizer() { return reinterpret_cast<Vulkan::Rasterizer*>(this); }
    static TrackingRasterizerStandIn* FromRasterizer(Vulkan::Rasterizer* rasterizer) {
        return reinterpret_cast<TrackingRasterizerStandIn*>(rasterizer);
    }

    // Set by the binding step for a shader that declares the fault buffer.
    void NoteFaultBufferUse() { fault_buffer_used.store(true, std::memory_order_relaxed); }
    // End of a submission: the noted fault-buffer pass, then the staging pool's tick.
    void OnSubmit();

private:
    uint64_t fault_window;
    MemoryTracker* tracker = nullptr;
    // The attached cache's fault paths.
    struct CachePaths {
        void (*invalidate)(BufferCache*, uint64_t address, uint64_t size, bool gpu_thread);
        void (*fault_window)(BufferCache*, uint64_t address);
        void (*write_fault)(BufferCache*, uint64_t address, uint64_t size, bool gpu_thread);
        bool (*gpu_modified)(BufferCache*, uint64_t address, uint64_t size);
        void (*read)(BufferCache*, uint64_t address, uint64_t size, bool gpu_thread);
        void (*unmap)(BufferCache*, uint64_t address, uint64_t size);
        void (*process_faults)(BufferCache*);
        void (*tick_staging)(BufferCache*);
        bool (*on_command_thread)(BufferCache*);
    };
    BufferCache* cache = nullptr;
    CachePaths paths{};
    PageManager* manager = nullptr;
    std::atomic<bool> fault_buffer_used{false};
    mutable std::mutex mapped_mutex;
    std::map<uint64_t, uint64_t> mapped; // start -> end, disjoint
};

} // namespace VideoCore
