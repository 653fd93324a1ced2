#pragma once
// Host memory below the PS4 range. The low map holds the game's image at fixed low
// addresses; the low allocator gives out the small guest-visible objects whose
// addresses the game keeps in 40-bit fields, so they must lie below 1 TiB.
#include <cstdint>

constexpr uint64_t kLowMapStart = 0x800000000ull;
constexpr uint64_t kLowMapEnd = 0xF00000000ull;
constexpr uint64_t kLowHandlesStart = 0xF00000000ull;
constexpr uint64_t kLowHandlesEnd = 0x1000000000ull;
constexpr uint64_t kOneTiB = 0x10000000000ull;

constexpr uint32_t kLowBlockTag = 0x4C4F5748; // bytes "HWOL" in memory
constexpr uint64_t kLowHeaderSize = 64;
constexpr uint32_t kLowClassOwnPlacement = 7;
constexpr uint32_t kLowClassHostHeap = 8;

struct LowBlockHeader {
    uint32_t tag;
    uint32_t block_class;
    uint8_t zero[56];
};
static_assert(sizeof(LowBlockHeader) == kLowHeaderSize);

// Committed memory of size rounded up to 16 KiB in the low-map area, with flags
// 1 read, 2 write, 4 execute; null when the area has no room.
void* low_map(uint64_t size, uint32_t flags);

// A zeroed block of at least size bytes, 64-byte aligned, below 1 TiB while the
// low-handles area has room; null only for absurd sizes or a failing host heap.
void* runtime_low_alloc(uint64_t size);
// Gives a block back; null does nothing; anything else that is not a live block stops
// the process with exit code 21.
void runtime_low_free(void* address);
