#pragma once
// Stand-in for what the page manager needs of the rasterizer, until the rasterizer exists.
#include <cstdint>

namespace VideoCore {

class RasterizerStandIn {
public:
    virtual ~RasterizerStandIn() = default;
    virtual bool IsGpuThread() const = 0;
    // Whether [address, address + size) is wholly GPU-mapped.
    virtual bool IsMapped(uint64_t address, uint64_t size) const = 0;
    // True when the fault was in a GPU-mapped range and has been dealt with.
    virtual bool OnWriteFault(uint64_t address, bool gpu_thread) = 0;
    virtual bool ReadMemory(uint64_t address, uint64_t size, bool gpu_thread) = 0;
};

} // namespace VideoCore
