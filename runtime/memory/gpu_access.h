#pragma once
// The GPU side's access to guest memory: copies through the host view of the backing
// section (so guest page protection never stops them), mapping questions, write-tracking
// protection, and the callbacks that hear every map and unmap.
#include <cstddef>
#include <cstdint>

#include "runtime/memory/gpu_memory_notices.h"

// Installs the three callbacks and replays a Mapped notice for every region already mapped,
// in address order. Starts the DUSKREND_TOGGLE_FILE watcher once when that variable is set.
void register_gpu_memory_callbacks(GpuMemoryCallback mapped, GpuMemoryCallback unmapped,
                                   GpuMemoryCallback written);

// True when all size bytes were written; a gap stops the copy (bytes before it stay written).
bool write_guest_memory(uint64_t address, const void* source, uint64_t size);
// Unmapped bytes read as zero; never fails.
void read_guest_memory_sparse(uint64_t address, void* buffer, uint64_t size);
// As read_guest_memory_sparse, and up to `ahead` mapped bytes after the range are brought
// into the cache: the next of a run of small records read one after another is then there.
void read_guest_memory_sparse_ahead(uint64_t address, void* buffer, uint64_t size,
                                    uint64_t ahead);
// True when size bytes from address equal `bytes`, unmapped ones reading as zero: a copy made
// earlier is checked against guest memory without copying it again.
bool guest_memory_equals(uint64_t address, const void* bytes, uint64_t size);
// True when size bytes from address are all mapped (contiguously, as clamp_to_mapped counts)
// and equal `bytes`: a kept copy of code checked in place, without reading it out first.
bool guest_memory_mapped_equals(uint64_t address, const void* bytes, uint64_t size);
// One read of read_guest_memory_sparse.
struct GuestSparseRead {
    uint64_t address;
    void* buffer;
    uint64_t size;
};
// The reads in order, all under one hold of the guest-memory lock.
void read_guest_memory_sparse_all(const GuestSparseRead* reads, size_t count);
// How many of size bytes from address lie in contiguously mapped guest memory.
uint64_t clamp_to_mapped(uint64_t address, uint64_t size);
// The PS4 protection bits that every byte of the range has (the AND over the regions it
// spans); false when a byte of it is not mapped. An empty range has every bit.
bool guest_range_protection(uint64_t address, uint64_t size, uint32_t* protection);
// The byte of the backing section's host view that holds the mapped guest address (writable
// whatever the game's protection); null when nothing is mapped there.
uint8_t* guest_host_view(uint64_t address);
// Host protection of the mapped parts of the range, never above what the game asked for.
void protect_guest_for_gpu(uint64_t address, uint64_t size, bool allow_read, bool allow_write);

// The toggle file's value: one decimal number, 0 when missing or unreadable.
uint64_t read_toggle_file(const char* path);
