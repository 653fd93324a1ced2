#pragma once
// What the page manager needs of the rasterizer: whose thread faulted, what is GPU-mapped, and
// the fault and read-back handling.
#include <cstdint>

namespace VideoCore {

class PageManagerRasterizer {
public:
    virtual ~PageManagerRasterizer() = default;
    virtual bool IsGpuThread() const = 0;
    // Whether [address, address + size) is wholly GPU-mapped.
    virtual bool IsMapped(uint64_t address, uint64_t size) const = 0;
    // True when the fault was in a GPU-mapped range and has been dealt with.
    virtual bool OnWriteFault(uint64_t address, bool gpu_thread) = 0;
    virtual bool ReadMemory(uint64_t address, uint64_t size, bool gpu_thread) = 0;
};

} // namespace VideoCore
