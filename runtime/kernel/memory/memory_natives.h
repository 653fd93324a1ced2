#pragma once
// The libkernel memory natives (System V): the direct-memory block table, flexible memory,
// POSIX mmap/munmap/msync, and their statistics. sce-named natives return kernel codes; the
// POSIX-named ones set the caller's errno cell and return -1.
#include <cstdint>
#include <vector>

constexpr uint32_t kErrorAgain = 0x80020023; // EAGAIN
constexpr uint64_t kFlexibleBudget = 0x1C000000; // 448 MiB of the 1 GiB area
constexpr size_t kDirectBlockSlots = 4096;
constexpr uint32_t kMaxMemoryType = 10;

// POSIX mmap flags; other bits are ignored.
constexpr int32_t kPosixMapAnonymous = 0x1000;
constexpr int32_t kPosixMapFixed = 0x10;

struct DirectBlock {
    uint64_t start;
    uint64_t size;
    uint32_t memory_type;
    uint32_t in_use;

    bool operator==(const DirectBlock&) const = default;
};

namespace libkernel {

uint64_t sceKernelGetDirectMemorySize();
int32_t sceKernelAllocateDirectMemory(int64_t search_start, int64_t search_end, uint64_t length,
                                      uint64_t alignment, int32_t memory_type,
                                      int64_t* out_offset);
int32_t sceKernelMapDirectMemory(void** address, uint64_t length, int32_t protection,
                                 int32_t flags, int64_t direct_offset, uint64_t alignment);
int32_t sceKernelReleaseDirectMemory(int64_t start, uint64_t length);
int32_t sceKernelMunmap(void* address, uint64_t length);
int32_t guest_munmap(void* address, uint64_t length);
int32_t sceKernelMapFlexibleMemory(void** address, uint64_t length, int32_t protection,
                                   int32_t flags);
int32_t sceKernelMapNamedFlexibleMemory(void** address, uint64_t length, int32_t protection,
                                        int32_t flags, const char* name);
void* guest_mmap(void* address, uint64_t length, int32_t protection, int32_t flags,
                 int32_t descriptor, int64_t offset);
int32_t guest_msync(void* address, uint64_t length, int32_t flags);

} // namespace libkernel

// Three lines of direct, flexible and file-map counters on stdout.
void print_memory_statistics();

// The binder's lookup of the ten memory natives; null for any other import name.
void* lookup_memory_natives(const char* import_name);

// The blocks in use, in slot order (tests and statistics).
std::vector<DirectBlock> direct_blocks_in_use();
// Empties the block table and zeroes the counters and the message limiter (tests only).
void reset_direct_memory_for_test();
