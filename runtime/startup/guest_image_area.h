#pragma once

// The image area (memory image, rewrite stubs, patch page) and the page protections of guest
// code and data.

#include <cstddef>
#include <cstdint>

// Read-write memory of `size` bytes, its pages already taken: from the low guest-memory map
// when it has room, else from anywhere. An area of 2 MiB or more starts on a 2 MiB boundary
// and uses the host's huge pages where it allows them. Fails through runtime_error_exit with
// "VirtualAlloc failed".
uint8_t* alloc_guest_image_area(size_t size);

// No-access memory of `size` bytes with the same placement as alloc_guest_image_area, for pages
// that exist only to fault (the data-import pages). Nothing is committed up front.
uint8_t* alloc_guest_fault_area(size_t size);

// Segment flags: bit 0 execute, bit 1 write, bit 2 read. Execute with write is
// read-write-execute, execute alone read-execute, write alone read-write, read alone read-only,
// none no access. Fails through runtime_error_exit with "VirtualProtect failed".
void protect_guest_range(void* address, size_t size, uint64_t flags);
