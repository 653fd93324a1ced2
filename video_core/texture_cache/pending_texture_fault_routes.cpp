#include "video_core/texture_cache/pending_texture_fault_routes.h"

#include "common/assert.h"
#include "runtime/gpu_services/memory_manager.h"
#include "video_core/texture_cache/texture_cache.h"

namespace VideoCore {

void PendingTextureFaultRoutes::Attach(RasterizerStandIn* inner_stand_in,
                                       TextureCache* texture_cache) {
    ASSERT_MSG(inner_stand_in != nullptr, "Texture fault routes need a rasterizer stand-in");
    // The release stores pair with the acquire loads in the other methods: a thread that sees a
    // pointer also sees what was written to the object before Attach.
    inner.store(inner_stand_in, std::memory_order_release);
    cache.store(texture_cache, std::memory_order_release);
}

bool PendingTextureFaultRoutes::IsGpuThread() const {
    return inner.load(std::memory_order_acquire)->IsGpuThread();
}

bool PendingTextureFaultRoutes::IsMapped(uint64_t address, uint64_t size) const {
    return inner.load(std::memory_order_acquire)->IsMapped(address, size);
}

bool PendingTextureFaultRoutes::OnWriteFault(uint64_t address, bool gpu_thread) {
    // inner decides whether the fault is handled. On false the texture cache stays untouched and
    // the caller gets the same false.
    if (!inner.load(std::memory_order_acquire)->OnWriteFault(address, gpu_thread)) {
        return false;
    }
    if (TextureCache* texture_cache = cache.load(std::memory_order_acquire)) {
        texture_cache->InvalidateMemory(address, 8);
    }
    return true;
}

bool PendingTextureFaultRoutes::ReadMemory(uint64_t address, uint64_t size, bool gpu_thread) {
    return inner.load(std::memory_order_acquire)->ReadMemory(address, size, gpu_thread);
}

void PendingTextureFaultRoutes::InvalidateMemory(uint64_t address, uint64_t size) {
    if (TextureCache* texture_cache = cache.load(std::memory_order_acquire)) {
        texture_cache->InvalidateMemory(address, size);
    }
}

void PendingTextureFaultRoutes::AttachToMemoryManager() {
    // The memory manager passes its rasterizer pointer back untouched: these routes stand in.
    static constexpr Core::RasterizerHooks kHooks{
        .invalidate_memory =
            [](Vulkan::Rasterizer* self, uint64_t address, uint64_t size, int) {
                reinterpret_cast<PendingTextureFaultRoutes*>(self)->InvalidateMemory(address,
                                                                                     size);
                return true;
            },
        .map_memory = nullptr,
        .notify_page_manager_map = nullptr,
        .unmap_memory =
            [](Vulkan::Rasterizer* self, uint64_t address, uint64_t size) {
                reinterpret_cast<PendingTextureFaultRoutes*>(self)->UnmapMemory(address, size);
            },
        .queue_host_write =
            [](Vulkan::Rasterizer* self, uint64_t address, uint64_t size) {
                reinterpret_cast<PendingTextureFaultRoutes*>(self)->QueueHostWrite(address, size);
            },
    };
    // The cast makes no real rasterizer, so the pointer is only good for the lambdas above, which
    // cast it back. This object has to outlive the attachment.
    Core::MemoryManager::Instance().AttachRasterizer(reinterpret_cast<Vulkan::Rasterizer*>(this),
                                                     kHooks);
}

void PendingTextureFaultRoutes::QueueHostWrite(uint64_t address, uint64_t size) {
    // With a cache attached, a write of 8 bytes is dropped below and one of 9 bytes is queued.
    TextureCache* texture_cache = cache.load(std::memory_order_acquire);
    // Short writes are the caller's filter: they never hold a whole texel row worth reloading.
    if (texture_cache != nullptr && size > 8) {
        texture_cache->QueueHostWrite(address, size);
    }
}

void PendingTextureFaultRoutes::UnmapMemory(uint64_t address, uint64_t size) {
    if (TextureCache* texture_cache = cache.load(std::memory_order_acquire)) {
        texture_cache->UnmapMemory(address, size);
    }
}

} // namespace VideoCore
