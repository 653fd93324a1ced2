#pragma once
// Stand-in for the rasterizer's texture-cache routes until the rasterizer lands: the page
// manager's faults go to another stand-in (the buffer cache's), and a write fault it handles also
// invalidates the texture cache over the stored bytes; the runtime's host writes and unmaps reach
// the texture cache through QueueHostWrite and UnmapMemory.
#include <atomic>
#include <cstdint>

#include "video_core/rasterizer_stand_in.h"

namespace VideoCore {

class TextureCache;

class PendingTextureFaultRoutes : public RasterizerStandIn {
public:
    // Both set before the page manager can see a fault; cache may be null.
    void Attach(RasterizerStandIn* inner_stand_in, TextureCache* texture_cache);

    bool IsGpuThread() const override;
    bool IsMapped(uint64_t address, uint64_t size) const override;
    bool OnWriteFault(uint64_t address, bool gpu_thread) override;
    bool ReadMemory(uint64_t address, uint64_t size, bool gpu_thread) override;

    // Core::RasterizerHooks' CPU writes, host writes (longer than 8 bytes) and unmaps.
    void InvalidateMemory(uint64_t address, uint64_t size);
    void QueueHostWrite(uint64_t address, uint64_t size);
    void UnmapMemory(uint64_t address, uint64_t size);
    // Makes these routes the memory manager's rasterizer hooks; DetachForTest undoes it.
    void AttachToMemoryManager();

private:
    std::atomic<RasterizerStandIn*> inner{nullptr};
    std::atomic<TextureCache*> cache{nullptr};
};

} // namespace VideoCore
