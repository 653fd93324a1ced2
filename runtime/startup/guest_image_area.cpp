#include "runtime/startup/guest_image_area.h"

#include <sys/mman.h>

#include "runtime/loader/boot_image.h"
#include "runtime/memory/guest_address_space.h"
#include "runtime/memory/low_alloc.h"
#include "runtime/startup/pending_steps.h"
#include "runtime/startup/runtime_error.h"

uint8_t* alloc_guest_image_area(size_t size) {
    // The image read fills nearly all of the area at once: taking the pages up front costs one
    // call instead of a fault per page.
    if (void* low = low_map(size, kAccessRead | kAccessWrite)) {
        madvise(low, size, MADV_POPULATE_WRITE); // only a speed-up; older kernels refuse it
        return static_cast<uint8_t*>(low);
    }
    void* area = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (size == 0 || area == MAP_FAILED) {
        runtime_error_exit("VirtualAlloc failed");
    }
    return static_cast<uint8_t*>(area);
}

uint8_t* alloc_guest_fault_area(size_t size) {
    if (void* low = low_map(size, kAccessRead | kAccessWrite)) {
        protect_guest_range(low, size, 0);
        return static_cast<uint8_t*>(low);
    }
    void* area = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (size == 0 || area == MAP_FAILED) {
        runtime_error_exit("VirtualAlloc failed");
    }
    return static_cast<uint8_t*>(area);
}

int guest_protection_bits(uint64_t flags) {
    const bool x = (flags & kSegmentExecute) != 0;
    const bool w = (flags & kSegmentWrite) != 0;
    const bool r = (flags & kSegmentRead) != 0;
    if (x) {
        return w ? PROT_READ | PROT_WRITE | PROT_EXEC : PROT_READ | PROT_EXEC;
    }
    if (w) {
        return PROT_READ | PROT_WRITE;
    }
    return r ? PROT_READ : PROT_NONE;
}

// x86-64 keeps instruction fetch coherent with stores, so no cache flush follows.
void protect_guest_range(void* address, size_t size, uint64_t flags) {
    if (size == 0) {
        return;
    }
    if (mprotect(address, size, guest_protection_bits(flags)) != 0) {
        runtime_error_exit("VirtualProtect failed");
    }
}
