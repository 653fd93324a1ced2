#include "runtime/startup/guest_image_area.h"

#include "common/alignment.h"
#include "platform/virtual_memory.h"
#include "runtime/loader/boot_image.h"
#include "runtime/memory/guest_address_space.h"
#include "runtime/memory/low_alloc.h"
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

namespace {

// Cuts [start, start + mapped) down to the huge-page-aligned `size` bytes inside it and hands
// the rest back. `mapped` is at least size + one huge page.
uint8_t* keep_aligned_part(uint64_t start, uint64_t mapped, uint64_t size) {
    const uint64_t aligned = align_up(start, Platform::kHugePageSize);
    const uint64_t end = start + mapped;
    if (aligned > start) {
        Platform::ReleaseAddressRange(start, aligned - start);
    }
    if (end > aligned + size) {
        Platform::ReleaseAddressRange(aligned + size, end - (aligned + size));
    }
    return reinterpret_cast<uint8_t*>(aligned);
}

} // namespace

uint8_t* alloc_guest_image_area(size_t size) {
    const uint64_t rounded = align_up(size, kGuestPage);
    // The image read fills nearly all of the area at once: taking the pages up front costs one
    // call instead of a fault per page.
    if (size < Platform::kHugePageSize) {
        if (void* low = low_map(rounded, kAccessRead | kAccessWrite)) {
            Platform::PrefaultWritable(address_of(low), rounded);
            return static_cast<uint8_t*>(low);
        }
        return area_or_exit(
            Platform::AllocateAnywhere(size, Platform::HostProtection::ReadWrite, /*prefault=*/true),
            size);
    }
    // An image of megabytes starts on a huge-page boundary and asks for huge pages before its
    // first touch: each fault then brings in 2 MiB instead of 4 KiB.
    const uint64_t mapped = rounded + Platform::kHugePageSize;
    void* start = low_map(mapped, kAccessRead | kAccessWrite);
    if (start == nullptr) {
        start = area_or_exit(
            Platform::AllocateAnywhere(mapped, Platform::HostProtection::ReadWrite, /*prefault=*/false),
            size);
    }
    uint8_t* area = keep_aligned_part(address_of(start), mapped, rounded);
    Platform::AdviseHugePages(address_of(area), rounded);
    Platform::PrefaultWritable(address_of(area), rounded);
    return area;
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
