#include "video_core/renderer_vulkan/scheduler/vk_command_memory.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>

namespace Vulkan {

namespace {

// Sits just before every block. A small block keeps its size class and no heap pointer; a large
// one keeps its size and the pointer the heap returned.
struct BlockHeader {
    size_t size_or_class;
    void* heap_block;
};
static_assert(sizeof(BlockHeader) == CommandMemory::kGranule);

BlockHeader* HeaderOf(void* block) {
    return reinterpret_cast<BlockHeader*>(static_cast<char*>(block) - sizeof(BlockHeader));
}

const BlockHeader* HeaderOf(const void* block) {
    return reinterpret_cast<const BlockHeader*>(static_cast<const char*>(block) - sizeof(BlockHeader));
}

VKAPI_ATTR void* VKAPI_CALL AllocateCallback(void* user, size_t size, size_t alignment,
                                             VkSystemAllocationScope) {
    return static_cast<CommandMemory*>(user)->Allocate(size, alignment);
}

VKAPI_ATTR void* VKAPI_CALL ReallocateCallback(void* user, void* block, size_t size, size_t alignment,
                                               VkSystemAllocationScope) {
    return static_cast<CommandMemory*>(user)->Reallocate(block, size, alignment);
}

VKAPI_ATTR void VKAPI_CALL FreeCallback(void* user, void* block) {
    static_cast<CommandMemory*>(user)->Free(block);
}

} // namespace

CommandMemory::CommandMemory()
    : callbacks(std::bit_cast<vk::AllocationCallbacks>(
          VkAllocationCallbacks{.pUserData = this,
                                .pfnAllocation = AllocateCallback,
                                .pfnReallocation = ReallocateCallback,
                                .pfnFree = FreeCallback})) {}

CommandMemory::~CommandMemory() {
    for (void* slab : slabs) {
        ::operator delete(slab, std::align_val_t{kGranule});
    }
}

void* CommandMemory::Allocate(size_t size, size_t alignment) {
    if (size > kLargestSmall || alignment > kGranule) {
        void* block = AllocateLarge(size, alignment);
        if (block != nullptr) {
            ++large_blocks;
        }
        return block;
    }
    return AllocateSmall(std::max<size_t>(1, (size + kGranule - 1) / kGranule));
}

void* CommandMemory::AllocateSmall(size_t size_class) {
    void*& head = free_lists[size_class];
    if (head != nullptr) {
        void* block = head;
        std::memcpy(&head, block, sizeof(void*));
        ++small_blocks;
        return block;
    }
    const size_t stride = sizeof(BlockHeader) + size_class * kGranule;
    if (slab_left < stride) {
        // The tail of the old slab is left unused: at most one largest block.
        void* slab = ::operator new(kSlabBytes, std::align_val_t{kGranule}, std::nothrow);
        if (slab == nullptr) {
            return nullptr;
        }
        slabs.push_back(slab);
        slab_cursor = static_cast<char*>(slab);
        slab_left = kSlabBytes;
    }
    auto* header = reinterpret_cast<BlockHeader*>(slab_cursor);
    header->size_or_class = size_class;
    header->heap_block = nullptr;
    slab_cursor += stride;
    slab_left -= stride;
    ++small_blocks;
    return header + 1;
}

void* CommandMemory::AllocateLarge(size_t size, size_t alignment) {
    alignment = std::max(alignment, kGranule);
    if (size > SIZE_MAX - alignment - sizeof(BlockHeader)) {
        return nullptr;
    }
    void* heap_block = std::malloc(size + alignment + sizeof(BlockHeader));
    if (heap_block == nullptr) {
        return nullptr;
    }
    const uintptr_t first = reinterpret_cast<uintptr_t>(heap_block) + sizeof(BlockHeader);
    void* block = reinterpret_cast<void*>((first + alignment - 1) & ~(uintptr_t{alignment} - 1));
    *HeaderOf(block) = BlockHeader{size, heap_block};
    return block;
}

size_t CommandMemory::BlockBytes(const void* block) {
    const BlockHeader* header = HeaderOf(block);
    return header->heap_block != nullptr ? header->size_or_class : header->size_or_class * kGranule;
}

void* CommandMemory::Reallocate(void* block, size_t size, size_t alignment) {
    if (block == nullptr) {
        return Allocate(size, alignment);
    }
    if (size == 0) {
        Free(block);
        return nullptr;
    }
    void* moved = Allocate(size, alignment);
    if (moved != nullptr) {
        std::memcpy(moved, block, std::min(size, BlockBytes(block)));
        Free(block);
    }
    return moved;
}

void CommandMemory::Free(void* block) {
    if (block == nullptr) {
        return;
    }
    BlockHeader* header = HeaderOf(block);
    if (header->heap_block != nullptr) {
        std::free(header->heap_block);
        --large_blocks;
        return;
    }
    void*& head = free_lists[header->size_or_class];
    std::memcpy(block, &head, sizeof(void*));
    head = block;
    --small_blocks;
}

CommandMemory::Usage CommandMemory::GetUsage() const {
    return {slabs.size() * kSlabBytes, small_blocks, large_blocks};
}

} // namespace Vulkan
