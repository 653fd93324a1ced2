#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <vulkan/vulkan.hpp>

namespace Vulkan {

// Host memory for one command pool. Some drivers (lavapipe among them) allocate every recorded
// command from the pool's allocator and free them one by one when the buffer is reset: with the
// general heap that is two heap calls a command, and the heap trims the freed memory and faults it
// in again the next frame. Here small blocks are cut in order from slabs aligned to their size, so
// a recording and its reset walk memory forwards. A slab counts its live blocks: it is cut again
// from its start once they are all freed, and after its last live block when only blocks that
// outlived a reset are left (the command buffers' own objects), so those cost no slab of their
// own. Larger or over-aligned blocks go to the heap.
// Unlocked: every use of a pool and of its buffers is externally synchronised, and the driver calls
// the pool's allocator only inside those uses (the pool tests check that for lavapipe).
class CommandMemory {
public:
    struct Slab;
    static constexpr size_t kGranule = 16;
    static constexpr size_t kLargestSmall = 4096;
    static constexpr size_t kSlabBytes = 64 * 1024;

    struct Usage {
        size_t slab_bytes;   // held for small blocks, used or free
        size_t small_blocks; // small blocks handed out and not freed
        size_t large_blocks; // heap blocks handed out and not freed
    };

    CommandMemory();
    ~CommandMemory();
    CommandMemory(const CommandMemory&) = delete;
    CommandMemory& operator=(const CommandMemory&) = delete;

    // Pass to the pool's create and destroy; valid as long as this object.
    const vk::AllocationCallbacks& Callbacks() const {
        return callbacks;
    }

    void* Allocate(size_t size, size_t alignment);
    // Vulkan's rules: a null block allocates, size 0 frees and returns null, contents kept up to
    // the smaller size; on failure the old block stays valid.
    void* Reallocate(void* block, size_t size, size_t alignment);
    void Free(void* block);

    Usage GetUsage() const;

private:
    void* AllocateSmall(size_t size_class);
    bool NextSlab(size_t stride);
    static void* AllocateLarge(size_t size, size_t alignment);
    static size_t BlockBytes(const void* block);

    Slab* current = nullptr; // the slab blocks are cut from
    char* slab_cursor = nullptr;
    char* slab_end = nullptr;
    Slab* free_slabs = nullptr; // slabs with no live block, other than the current one
    std::vector<void*> slabs;
    size_t small_blocks = 0;
    size_t large_blocks = 0;
    vk::AllocationCallbacks callbacks;
};

// Drivers that write commands into command streams of their own gain nothing from it.
inline bool CommandMemoryPays(vk::DriverId driver) {
    return driver == vk::DriverId::eMesaLlvmpipe;
}

} // namespace Vulkan
