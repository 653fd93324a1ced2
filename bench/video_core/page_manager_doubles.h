#pragma once
// The page manager's two services for benchmarks that time something else: a protection that
// changes nothing, and a rasterizer that has every page mapped and takes no fault; and the host
// protection of a page-manager permission, for the benchmarks that protect for real.
#include <cstdint>

#include "platform/virtual_memory.h"
#include "video_core/page_manager.h"
#include "video_core/page_manager_rasterizer.h"

namespace BenchDoubles {

// 0: no access, 1: read, 3: read and write (write alone is never asked for).
inline Platform::HostProtection HostProtectionOf(int permission) {
    return permission == 3   ? Platform::HostProtection::ReadWrite
           : permission == 1 ? Platform::HostProtection::ReadOnly
                             : Platform::HostProtection::NoAccess;
}

class NoProtect : public VideoCore::PageManager::Impl {
public:
    explicit NoProtect(VideoCore::TrackedRange range) : Impl(range) {}
    void Protect(uint64_t, uint64_t, int) override {}
};

class AllMapped : public VideoCore::PageManagerRasterizer {
public:
    explicit AllMapped(bool gpu_thread = true) : gpu_thread(gpu_thread) {}
    bool IsGpuThread() const override { return gpu_thread; }
    bool IsMapped(uint64_t, uint64_t) const override { return true; }
    bool OnWriteFault(uint64_t, bool) override { return false; }
    bool ReadMemory(uint64_t, uint64_t, bool) override { return false; }

private:
    bool gpu_thread;
};

} // namespace BenchDoubles
