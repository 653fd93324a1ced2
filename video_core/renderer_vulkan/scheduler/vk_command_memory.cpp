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
        ::operator delete(slab, std::align_val_t{kSlabBytes});
    }
}

// Heads every slab; a small block finds it by masking its own address.
struct CommandMemory::Slab {
    size_t live;       // small blocks cut here and not freed
    size_t after_base; // of them, those at or after base
    size_t frees;      // blocks freed here since the slab was last cut from anew or walked
    char* base;        // where cutting began the last time: only dead or live blocks before it
    char* cut_end;     // where cutting stopped, once the slab is no longer the current one
    Slab* next_free;
};

namespace {

// A small block's size class with this bit set is a freed block (slab walks step over it).
constexpr size_t kFreedBit = size_t{1} << 63;

char* FirstBlockOf(CommandMemory::Slab* slab) {
    return reinterpret_cast<char*>(slab + 1);
}

// The end of the last live block in [first block, cut_end): cutting may start again there.
char* LiveEnd(CommandMemory::Slab* slab) {
    char* live_end = FirstBlockOf(slab);
    for (char* at = live_end; at < slab->cut_end;) {
        const auto* header = reinterpret_cast<const BlockHeader*>(at);
        at += sizeof(BlockHeader) + (header->size_or_class & ~kFreedBit) * CommandMemory::kGranule;
        if ((header->size_or_class & kFreedBit) == 0) {
            live_end = at;
        }
    }
    return live_end;
}

} // namespace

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
    const size_t stride = sizeof(BlockHeader) + size_class * kGranule;
    if (static_cast<size_t>(slab_end - slab_cursor) < stride && !NextSlab(stride)) {
        return nullptr;
    }
    auto* header = reinterpret_cast<BlockHeader*>(slab_cursor);
    header->size_or_class = size_class;
    header->heap_block = nullptr;
    slab_cursor += stride;
    ++current->live;
    ++current->after_base;
    ++small_blocks;
    return header + 1;
}

bool CommandMemory::NextSlab(size_t stride) {
    static_assert(sizeof(Slab) % kGranule == 0,
                  "blocks after the slab's head keep their alignment");
    // The tail of the old slab is left unused: at most one largest block. The old slab goes back
    // to the free slabs when its last block is freed. Frees it took while current still count: a
    // long-lived block at or after its base kept cutting from rewinding, and only a walk finds
    // the dead blocks around it.
    if (current != nullptr) {
        current->cut_end = slab_cursor;
    }
    Slab* slab = free_slabs;
    char* base = nullptr;
    if (slab != nullptr) {
        free_slabs = slab->next_free;
        base = FirstBlockOf(slab);
    } else {
        // A slab that still holds a long-lived block (the command buffers' own objects, cut
        // before the first command) is cut again after its last live block, so blocks that
        // outlive the recordings around them cost no new slab. The slab being left is one of
        // them: its dead blocks may have gone while it was current.
        for (void* memory : slabs) {
            auto* held = static_cast<Slab*>(memory);
            if (held->live == 0 || held->frees == 0) {
                continue;
            }
            held->frees = 0;
            held->cut_end = LiveEnd(held);
            if (static_cast<size_t>(reinterpret_cast<char*>(held) + kSlabBytes - held->cut_end) >=
                stride) {
                slab = held;
                base = held->cut_end;
                break;
            }
        }
    }
    if (slab == nullptr) {
        void* memory = ::operator new(kSlabBytes, std::align_val_t{kSlabBytes}, std::nothrow);
        if (memory == nullptr) {
            return false;
        }
        slabs.push_back(memory);
        slab = static_cast<Slab*>(memory);
        slab->live = 0;
        base = FirstBlockOf(slab);
    }
    slab->after_base = 0;
    slab->frees = 0;
    slab->base = base;
    slab->next_free = nullptr;
    current = slab;
    slab_cursor = base;
    slab_end = reinterpret_cast<char*>(slab) + kSlabBytes;
    return true;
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
    --small_blocks;
    header->size_or_class |= kFreedBit;
    auto* slab = reinterpret_cast<Slab*>(reinterpret_cast<uintptr_t>(block) &
                                         ~uintptr_t{kSlabBytes - 1});
    ++slab->frees;
    --slab->live;
    if (static_cast<char*>(block) >= slab->base) {
        --slab->after_base;
    }
    if (slab == current) {
        // Every block cut since cutting began here is gone: cut again from there while its lines
        // are still warm.
        if (slab->live == 0) {
            slab->base = FirstBlockOf(slab);
            slab_cursor = slab->base;
        } else if (slab->after_base == 0) {
            slab_cursor = slab->base;
        }
    } else if (slab->live == 0) {
        slab->next_free = free_slabs;
        free_slabs = slab;
    }
}

CommandMemory::Usage CommandMemory::GetUsage() const {
    return {slabs.size() * kSlabBytes, small_blocks, large_blocks};
}

} // namespace Vulkan
