/*
 * Hands out zeroed blocks with a 64-byte header in front, from the low-handles area or, failing
 * that, from the host heap. Requests of up to 8192 bytes, header included, are rounded to one of
 * seven power-of-two classes and served from that class's free list, then from the current 1 MiB
 * chunk; larger ones get a placement of their own. The header's block_class records the source,
 * and runtime_low_free uses it to decide what happens to the block. One mutex guards the lists,
 * the chunk and the switches.
 */
#include "runtime/memory/low_alloc.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unistd.h>

#include "common/alignment.h"
#include "runtime/crt/process_natives.h"
#include "runtime/memory/low_memory_state.h"

namespace {

// Classes 0 to 6 index free_lists; 7 and 8 are taken by kLowClassOwnPlacement and
// kLowClassHostHeap, so another small class would mean moving those.
constexpr uint32_t kSmallClasses = 7;
constexpr uint64_t kSmallestBlock = 128;
constexpr uint64_t kLargestSmallBlock = 8192;
constexpr uint64_t kChunkSize = 1ull << 20;
constexpr uint64_t kOwnPlacementGranule = 0x4000;

// A free block's header holds the next free block in its first 8 bytes, where the tag
// was. Blocks are 128-byte aligned, so a link can never read as the tag.
struct FreeBlock {
    FreeBlock* next;
};

struct LowAllocator {
    std::mutex mutex;
    FreeBlock* free_lists[kSmallClasses] = {};
    // Bounds of the chunk's unused part. Both zero means no chunk yet, which sends the first small
    // request to new_chunk.
    uint64_t chunk_next = 0;
    uint64_t chunk_end = 0;
    bool switch_read = false;
    bool enabled = true;
    // Once set, later requests go straight to the host heap until low_memory_reset_for_test clears
    // it.
    bool exhausted = false;
    bool first_chunk_reported = false;
};

// Never destroyed, so blocks can still be given back while static destructors run.
LowAllocator& allocator() {
    static auto* state = new LowAllocator;
    return *state;
}

std::atomic<bool> g_above_tib_reported{false};

// Class 0 is 128 bytes, class 6 is 128 << 6 = 8192.
uint64_t class_block_size(uint32_t block_class) {
    return kSmallestBlock << block_class;
}

// aligned_alloc wants a multiple of the alignment; the caller has already rounded block_size to
// 64.
void* from_host_heap(uint64_t block_size) {
    return std::aligned_alloc(kLowHeaderSize, block_size);
}

// Runs with the allocator's mutex held, and place_at_cursor then takes the guest-memory lock, so
// the lock order is allocator first, guest memory second.
uint64_t new_chunk(LowAllocator& a) {
    const uint64_t chunk =
        place_at_cursor(low_areas().handles, kChunkSize, Platform::HostProtection::ReadWrite);
    if (chunk != 0 && !a.first_chunk_reported) {
        a.first_chunk_reported = true;
        if (verbose_enabled()) {
            std::printf("Runtime: guest thread and lock handles below 1 TiB at %p "
                        "(DUSKREND_LOW_HANDLES=0 turns this off)\n",
                        reinterpret_cast<void*>(chunk));
        }
    }
    return chunk;
}

} // namespace

void* runtime_low_alloc(uint64_t size) {
    // Keeps size + 64 + 63 below from wrapping.
    if (size > ~0ull - 128) {
        return nullptr;
    }
    // Size 100 gives 164 with the header and 192 after rounding, which lands in class 1 (256
    // bytes).
    const uint64_t block_size = (size + kLowHeaderSize + 63) / 64 * 64;
    uint32_t block_class = kLowClassHostHeap;
    uint64_t fill_size = block_size;
    void* block = nullptr;
    LowAllocator& a = allocator();
    {
        std::lock_guard lock(a.mutex);
        if (!a.switch_read) {
            a.switch_read = true;
            const char* value = std::getenv("DUSKREND_LOW_HANDLES");
            // Only a leading '0' turns the low area off; an unset variable leaves it on.
            a.enabled = !(value && value[0] == '0');
            if (!a.enabled) {
                std::printf("Runtime: guest thread and lock handles from the host heap "
                            "(DUSKREND_LOW_HANDLES=0)\n");
            }
        }
        if (a.enabled && !a.exhausted) {
            if (block_size > kLargestSmallBlock) {
                const uint64_t own = align_up(size + kLowHeaderSize, kOwnPlacementGranule);
                // For sizes near the top of the range align_up wraps, own comes out below
                // block_size, and no placement is tried.
                const uint64_t address = own >= block_size
                                             ? place_at_cursor(low_areas().handles, own,
                                                               Platform::HostProtection::ReadWrite)
                                             : 0;
                if (address != 0) {
                    block = reinterpret_cast<void*>(address);
                    block_class = kLowClassOwnPlacement;
                    fill_size = own;
                } else {
                    a.exhausted = true;
                }
            } else {
                uint32_t c = 0;
                // Stops at class 6 at the latest, because block_size is at most 8192 here.
                while (class_block_size(c) < block_size) {
                    ++c;
                }
                const uint64_t class_size = class_block_size(c);
                if (FreeBlock* head = a.free_lists[c]) {
                    a.free_lists[c] = head->next;
                    block = head;
                } else {
                    // What is left of the old chunk is dropped when a new one replaces it. If
                    // new_chunk fails, the old bounds stay and the next test fails as well.
                    if (a.chunk_end - a.chunk_next < class_size) {
                        const uint64_t chunk = new_chunk(a);
                        if (chunk != 0) {
                            a.chunk_next = chunk;
                            a.chunk_end = chunk + kChunkSize;
                        }
                    }
                    if (a.chunk_end - a.chunk_next >= class_size) {
                        block = reinterpret_cast<void*>(a.chunk_next);
                        a.chunk_next += class_size;
                    } else {
                        a.exhausted = true;
                        std::fflush(stdout);
                        std::fputs("Runtime: no room left below 1 TiB for guest handles; using "
                                   "the host heap\n",
                                   stderr);
                    }
                }
                if (block) {
                    block_class = c;
                    fill_size = class_size;
                }
            }
        }
    }
    if (!block) {
        block = from_host_heap(block_size);
        if (!block) {
            return nullptr;
        }
    }
    // Clears the whole block, not just size bytes, since a reused one still holds old contents and
    // its free-list link. No lock is needed: the block is already off the lists.
    std::memset(block, 0, fill_size);
    auto* header = static_cast<LowBlockHeader*>(block);
    header->tag = kLowBlockTag;
    header->block_class = block_class;
    auto* result = static_cast<uint8_t*>(block) + kLowHeaderSize;
    const uint64_t end = reinterpret_cast<uint64_t>(result) + size;
    // The exchange runs only for a block ending above 1 TiB, so the first such block prints and
    // later ones stay quiet.
    if (end > kOneTiB && !g_above_tib_reported.exchange(true)) {
        std::fflush(stdout);
        std::fprintf(stderr,
                     "Runtime: guest handle %p is above 1 TiB; the game's 40-bit lock owners "
                     "cannot hold it\n",
                     static_cast<void*>(result));
    }
    return result;
}

void runtime_low_free(void* address) {
    if (!address) {
        return;
    }
    auto* header = reinterpret_cast<LowBlockHeader*>(static_cast<uint8_t*>(address) -
                                                     kLowHeaderSize);
    // The class is checked too, because it indexes free_lists further down.
    if (header->tag != kLowBlockTag || header->block_class > kLowClassHostHeap) {
        std::fflush(stdout);
        std::fprintf(stderr, "STOP: runtime_low_free(%p): not a low block\n", address);
        std::fflush(stderr);
        _exit(21);
    }
    // With the tag cleared, a second free of an own placement stops at the check above.
    header->tag = 0;
    const uint32_t block_class = header->block_class;
    // Own placements are not recycled; their address range stays allocated.
    if (block_class == kLowClassOwnPlacement) {
        return;
    }
    if (block_class == kLowClassHostHeap) {
        std::free(header);
        return;
    }
    LowAllocator& a = allocator();
    std::lock_guard lock(a.mutex);
    auto* block = reinterpret_cast<FreeBlock*>(header);
    // The link overwrites tag and block_class, so block_class was read beforehand. The block freed
    // last is reused first.
    block->next = a.free_lists[block_class];
    a.free_lists[block_class] = block;
}

// Test hook: fresh allocator state over the given areas.
void low_memory_reset_for_test(uint64_t map_start, uint64_t map_end, uint64_t handles_start,
                               uint64_t handles_end) {
    LowAllocator& a = allocator();
    std::lock_guard lock(a.mutex);
    for (FreeBlock*& list : a.free_lists) {
        list = nullptr;
    }
    // Equal bounds make the next small request take a chunk from the new area.
    a.chunk_next = a.chunk_end = 0;
    a.switch_read = false;
    a.enabled = true;
    a.exhausted = false;
    a.first_chunk_reported = false;
    g_above_tib_reported.store(false);
    low_areas().map = {map_start, map_end, map_start};
    low_areas().handles = {handles_start, handles_end, handles_start};
}
