#include "runtime/startup/guest_image_area.h"

#include "platform/virtual_memory.h"
#include "runtime/loader/boot_image.h"
#include "runtime/memory/guest_address_space.h"
#include "runtime/memory/low_alloc.h"
#include "runtime/startup/pending_steps.h"
#include "runtime/startup/runtime_error.h"

namespace {

uint64_t address_of(const void* pointer) {
    return reinterpret_cast<uint64_t>(pointer);
}

uint8_t* area_or_exit(void* area, size_t size) {
    if (size == 0 || area == nullptr) {
        runtime_error_exit("VirtualAlloc failed");
    }
    return static_cast<uint8_t*>(area);
}

Platform::HostProtection guest_protection(uint64_t flags) {
    using Platform::HostProtection;
    const bool x = (flags & kSegmentExecute) != 0;
    const bool w = (flags & kSegmentWrite) != 0;
    const bool r = (flags & kSegmentRead) != 0;
    if (x) {
        return w ? HostProtection::ExecuteReadWrite : HostProtection::ExecuteRead;
    }
    if (w) {
        return HostProtection::ReadWrite;
    }
    return r ? HostProtection::ReadOnly : HostProtection::NoAccess;
}

} // namespace

uint8_t* alloc_guest_image_area(size_t size) {
    // The image read fills nearly all of the area at once: taking the pages up front costs one
    // call instead of a fault per page.
    if (void* low = low_map(size, kAccessRead | kAccessWrite)) {
        Platform::PrefaultWritable(address_of(low), size);
        return static_cast<uint8_t*>(low);
    }
    return area_or_exit(
        Platform::AllocateAnywhere(size, Platform::HostProtection::ReadWrite, /*prefault=*/true),
        size);
}

uint8_t* alloc_guest_fault_area(size_t size) {
    if (void* low = low_map(size, kAccessRead | kAccessWrite)) {
        protect_guest_range(low, size, 0);
        return static_cast<uint8_t*>(low);
    }
    return area_or_exit(Platform::ReserveAnywhere(size), size);
}

// x86-64 keeps instruction fetch coherent with stores, so no cache flush follows.
void protect_guest_range(void* address, size_t size, uint64_t flags) {
    if (size == 0) {
        return;
    }
    if (Platform::ProtectRange(address_of(address), size, guest_protection(flags)) != 0) {
        runtime_error_exit("VirtualProtect failed");
    }
}
