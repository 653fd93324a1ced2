#pragma once
// The GPU side's one door to guest memory. It forwards to the runtime's guest-memory
// module and, in the other direction, passes every map and unmap to the attached
// rasterizer. The rasterizer and the copy pool live in video_core, which the runtime does
// not link: the GPU side hands in their entry points when it attaches.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace Vulkan {
class Rasterizer;
}

namespace Core {

// What the memory manager calls on the rasterizer (and its texture cache).
struct RasterizerHooks {
    bool (*invalidate_memory)(Vulkan::Rasterizer* rasterizer, uint64_t address, uint64_t size,
                              int flag);
    void (*map_memory)(Vulkan::Rasterizer* rasterizer, uint64_t address, uint64_t size);
    void (*notify_page_manager_map)(Vulkan::Rasterizer* rasterizer, uint64_t address,
                                    uint64_t size);
    void (*unmap_memory)(Vulkan::Rasterizer* rasterizer, uint64_t address, uint64_t size);
    void (*queue_host_write)(Vulkan::Rasterizer* rasterizer, uint64_t address, uint64_t size);
};

// The copy pool's switch and parallel loop; without them large copies run as one.
struct CopyPoolHooks {
    bool (*enabled)();
    void (*parallel_for)(uint64_t count, const std::function<void(uint64_t)>& job);
};
void SetCopyPoolHooks(const CopyPoolHooks& hooks);

// From this size on, sparse copies run in parallel chunks of kCopyChunk bytes.
inline constexpr uint64_t kParallelCopyThreshold = 0x200000;
inline constexpr uint64_t kCopyChunk = 0x80000;

// Read by the frame statistics.
struct ProtectCounters {
    std::atomic<uint64_t> calls{0};
    std::atomic<uint64_t> pages{0};
    std::atomic<uint64_t> write_protect_calls{0};
    std::atomic<uint64_t> write_protect_pages{0};
    std::atomic<uint64_t> nanoseconds{0};
};
ProtectCounters& protect_counters();

class MemoryManager {
public:
    static MemoryManager& Instance();

    // Stores the rasterizer, then registers the three callbacks, which hear every
    // existing mapping at once.
    void AttachRasterizer(Vulkan::Rasterizer* rasterizer, const RasterizerHooks& hooks);
    void InvalidateMemory(uint64_t address, uint64_t size);
    uint64_t ClampToMapped(uint64_t address, uint64_t size);
    void CopySparseMemory(uint64_t address, uint8_t* buffer, uint64_t size);
    // A copy below the parallel threshold that also brings up to `ahead` mapped bytes after
    // it into the cache.
    void CopySmallMemoryAhead(uint64_t address, uint8_t* buffer, uint64_t size, uint64_t ahead);
    // True when guest memory still holds `bytes` at address (unmapped bytes read as zero).
    bool EqualsGuestMemory(uint64_t address, const uint8_t* bytes, uint64_t size);
    // Small copies (each below the parallel threshold) under one hold of the guest-memory lock.
    struct SparseCopy {
        uint64_t address;
        uint8_t* buffer;
        uint64_t size;
    };
    void CopySparseMemoryAll(const SparseCopy* copies, size_t count);
    bool WriteMemory(uint64_t address, const void* data, uint64_t size);
    // flags: bit 0 read allowed, bit 1 write allowed.
    void Protect(uint64_t address, uint64_t size, uint32_t flags);

    Vulkan::Rasterizer* rasterizer() const { return rasterizer_; }
    const RasterizerHooks& hooks() const { return hooks_; }

    // Forgets the rasterizer and the callbacks (tests only).
    void DetachForTest();

private:
    Vulkan::Rasterizer* rasterizer_ = nullptr;
    RasterizerHooks hooks_{};
};

// Hands MemoryManager::Protect to the GPU side's page manager (before the GPU start).
void ConnectGpuPageProtection();

// The rasterizer for the GPU side's hang report.
Vulkan::Rasterizer* hang_report_rasterizer();

} // namespace Core

// The callbacks AttachRasterizer registers with the guest-memory module.
void on_guest_memory_mapped(uint64_t address, uint64_t size);
void on_guest_memory_unmapped(uint64_t address, uint64_t size);
void on_guest_memory_written(uint64_t address, uint64_t size);
