// Flexible memory, the unmap calls and POSIX mmap (anonymous, or a copy of a file).
#include <cerrno>
#include <cstdio>

#include "common/alignment.h"
#include "runtime/kernel/files/guest_files.h"
#include "runtime/kernel/memory/memory_state.h"
#include "runtime/kernel/process/host_errno.h"
#include "runtime/kernel/threads/guest_thread.h"
#include "runtime/memory/gpu_memory_notices.h"
#include "runtime/memory/guest_memory_lock.h"
#include "runtime/memory/guest_memory_state.h"

namespace {

constexpr int32_t kConsoleEinval = 22;
constexpr int32_t kConsoleEnomem = 12;

// Ends a failed guest_mmap in the POSIX manner: the guest's errno is set and the result is the
// all-ones pointer, not null.
void* fail_errno(int32_t console_errno) {
    *errno_location() = console_errno;
    return reinterpret_cast<void*>(-1);
}

// Tells the GPU side first (outside the lock), then unmaps with the notices dropped.
uint32_t unmap_told(uint64_t address, uint64_t length) {
    const GpuMemoryCallback on_unmapped = gpu_memory_callback(GpuNoticeKind::Unmapped);
    // A misaligned or empty request is not announced; unmap_guest_range still decides what the
    // caller gets back.
    if (on_unmapped && address % kGuestPage == 0 && length != 0) {
        const uint64_t rounded = align_up(length, kGuestPage);
        // Rounding up can wrap for a length near 2^64; the callback is then skipped rather than
        // given a tiny range.
        if (rounded >= length) {
            on_unmapped(address, rounded);
        }
    }
    GuestMemoryExclusive lock;
    // The callback has already told the GPU side, so notices queued by this unmap would repeat it.
    // Remembering the queue length drops those and keeps the ones queued earlier by others.
    const size_t keep = queued_gpu_memory_notifications();
    const uint32_t result = unmap_guest_range(address, length);
    drop_gpu_memory_notifications_after(keep);
    return result;
}

// Changes the protection of the file copy at [address, address + size); false changes
// nothing the caller has to keep.
bool protect_file_copy(uint64_t address, uint64_t size, uint32_t protection) {
    // The caller holds the exclusive lock and delivers the queued notice after releasing it.
    if ((protection & ~kProtValidMask) != 0) {
        return false;
    }
    const std::span<const GuestRegion> regions = guest_regions();
    uint64_t position = address;
    // Walks from region end to region end to prove that the range has no hole before anything
    // changes.
    for (size_t i = find_guest_region(address); position < address + size; ++i) {
        if (i >= regions.size() || regions[i].start > position) {
            return false;
        }
        position = regions[i].end;
    }
    // Splitting at both ends gives the copy regions of its own, so the new protection is not
    // recorded for neighbours that had been part of the same region. A failure midway can leave
    // some of this done, which is why guest_mmap unmaps the copy on false.
    if (protect_host_range(address, size, access_mask_of_protection(protection)) != 0 ||
        split_guest_region(address) != 0 || split_guest_region(address + size) != 0) {
        return false;
    }
    GuestMemoryState& s = guest_memory_state();
    // The index is looked up again because the splits may have inserted regions and shifted the
    // table.
    for (size_t i = find_guest_region(address);
         i < s.regions.size() && s.regions[i].start < address + size; ++i) {
        s.regions[i].protection = protection;
    }
    queue_gpu_memory_notification(GpuNoticeKind::Written, address, size);
    ++memory_natives_state().protects;
    return true;
}

} // namespace

namespace libkernel {

// Hands back the kernel error code itself, whereas guest_munmap reports the same failures as -1
// with errno.
int32_t sceKernelMunmap(void* address, uint64_t length) {
    return static_cast<int32_t>(unmap_told(reinterpret_cast<uint64_t>(address), length));
}

int32_t guest_munmap(void* address, uint64_t length) {
    if (unmap_told(reinterpret_cast<uint64_t>(address), length) != 0) {
        *errno_location() = kConsoleEinval;
        return -1;
    }
    return 0;
}

int32_t sceKernelMapFlexibleMemory(void** address, uint64_t length, int32_t protection,
                                   int32_t flags) {
    const uint64_t hint = address ? reinterpret_cast<uint64_t>(*address) : 0;
    // Evaluated once from the arguments alone, so it needs no lock and holds for both passes
    // below.
    const bool valid = address && length != 0 && length % kGuestPage == 0 &&
                       (static_cast<uint32_t>(protection) & ~kProtValidMask) == 0;
    bool notified = false;
    if (valid) {
        bool within = false;
        {
            GuestMemoryShared lock;
            // Capping the used bytes at the budget keeps the subtraction from wrapping, so an
            // exceeded budget leaves zero room. This is only a forecast: another thread may take
            // pages before the exclusive lock is held, hence the second test.
            within = length <= kFlexibleBudget - std::min(flexible_bytes_in_use(), kFlexibleBudget);
        }
        // A request already known to exceed the budget is not announced, since it would overwrite
        // nothing.
        if (within) {
            notified = notify_fixed_overwrite(hint, length, static_cast<uint32_t>(flags));
        }
    }
    lock_guest_memory_exclusive();
    uint32_t result = 0;
    if (!valid) {
        result = kErrorInvalid;
    } else if (length > kFlexibleBudget - std::min(flexible_bytes_in_use(), kFlexibleBudget)) {
        result = kErrorNoMemory;
    } else {
        ensure_direct_memory_pool();
        // Takes the pages before mapping; a negative result means that no suitable pages were
        // available, even though the byte budget allowed the request.
        const int64_t page = take_flexible_pages(length / kGuestPage);
        if (page < 0) {
            result = kErrorNoMemory;
        } else {
            // Flexible pages lie behind the direct pool in section offsets: page 3 is at
            // direct_memory_budget() plus three guest pages.
            const uint64_t offset = direct_memory_budget() + static_cast<uint64_t>(page) * kGuestPage;
            result = map_guest_range(reinterpret_cast<uint64_t*>(address), length,
                                     static_cast<uint32_t>(protection),
                                     static_cast<uint32_t>(flags), kGuestPage,
                                     RegionKind::Flexible, 0, offset);
            // Without this the pages would stay taken although nothing maps them, and the budget
            // would shrink with each failed call.
            if (result != 0) {
                release_flexible_pages(offset, length);
            }
        }
    }
    if (result == 0) {
        ++memory_natives_state().flexible_maps;
    } else if (notified) {
        // The overwrite was announced but the map failed, so whatever is still mapped there is
        // reported again.
        requeue_mapped_after_failed_map(hint, length);
    }
    // Read before unlocking so that the failure message shows the usage this call left behind.
    const uint64_t in_use = flexible_bytes_in_use();
    unlock_guest_memory_exclusive();
    deliver_gpu_memory_notifications();
    if (result != 0) {
        std::fprintf(stderr, "Runtime: flexible map of %llu bytes failed (0x%x), in use=%llu\n",
                     static_cast<unsigned long long>(length), result,
                     static_cast<unsigned long long>(in_use));
    } else {
        std::printf("Runtime: mapped flexible memory %p, size=%llu, prot=0x%x\n", *address,
                    static_cast<unsigned long long>(length), static_cast<unsigned>(protection));
    }
    return static_cast<int32_t>(result);
}

int32_t sceKernelMapNamedFlexibleMemory(void** address, uint64_t length, int32_t protection,
                                        int32_t flags, const char* /*name*/) {
    return sceKernelMapFlexibleMemory(address, length, protection, flags);
}

// Both kinds of mapping rest on flexible memory. A file mapping is filled by reading the file
// once, so later changes on either side do not reach the other.
void* guest_mmap(void* address, uint64_t length, int32_t protection, int32_t flags,
                 int32_t descriptor, int64_t offset) {
    const uint64_t mapped = align_up(length, kGuestPage);
    // Rounding a length near 2^64 up to a page wraps to a small value, which would map far less
    // than was asked for.
    if (mapped < length) {
        return fail_errno(kConsoleEnomem);
    }
    // Passes on the fixed flag alone; the remaining POSIX flags do not reach the flexible map
    // call.
    const int32_t fixed = flags & kPosixMapFixed;
    void* placed = address;
    if ((flags & kPosixMapAnonymous) != 0) {
        // An anonymous mapping has no file behind it, so a descriptor or offset marks a malformed
        // call.
        if (descriptor != -1 || offset != 0) {
            return fail_errno(kConsoleEinval);
        }
        if (sceKernelMapFlexibleMemory(&placed, mapped, protection, fixed) != 0) {
            return fail_errno(kConsoleEnomem);
        }
        return placed;
    }
    if (length == 0 || offset < 0 || static_cast<uint64_t>(offset) % kGuestPage != 0) {
        return fail_errno(kConsoleEinval);
    }
    // Mapped readable and writable at first, whatever the caller asked for, because the file bytes
    // must be copied in. The requested protection follows after the copy.
    if (sceKernelMapFlexibleMemory(&placed, mapped, kProtCpuRead | kProtCpuWrite, fixed) != 0) {
        return fail_errno(kConsoleEnomem);
    }
    const uint64_t base = reinterpret_cast<uint64_t>(placed);
    uint64_t done = 0;
    // A read may return fewer bytes than requested, so the loop continues from `done`. It stops at
    // `length`, not `mapped`, leaving the remainder of the last page untouched.
    while (done < length) {
        const int64_t got = guest_file_pread(descriptor, reinterpret_cast<uint8_t*>(base + done),
                                             length - done, offset + static_cast<int64_t>(done));
        if (got < 0) {
            // Unmaps before storing the error, so nothing done during the cleanup can replace the
            // errno the guest sees. The negative read result carries the error number.
            unmap_told(base, mapped);
            *errno_location() = static_cast<int32_t>(-got);
            return reinterpret_cast<void*>(-1);
        }
        if (got == 0) {
            break; // end of file: the rest stays zero
        }
        done += static_cast<uint64_t>(got);
    }
    const uint32_t wanted = static_cast<uint32_t>(protection);
    // The copy already has read and write access, so the common case needs no second pass over the
    // regions.
    if (wanted != (kProtCpuRead | kProtCpuWrite)) {
        lock_guest_memory_exclusive();
        const bool changed = protect_file_copy(base, mapped, wanted);
        unlock_guest_memory_exclusive();
        deliver_gpu_memory_notifications();
        if (!changed) {
            // Called after the lock is released, since unmapping takes it again. The copy goes
            // away entirely because its protection may be half changed.
            sceKernelMunmap(placed, mapped);
            return fail_errno(kConsoleEinval);
        }
    }
    {
        // The counters share the state guarded by this lock. Bytes are counted in whole pages, as
        // mapped, not as requested.
        GuestMemoryExclusive lock;
        MemoryNativesState& m = memory_natives_state();
        ++m.file_maps;
        m.file_map_bytes += mapped;
    }
    std::printf("Runtime: mapped fd %d (offset %lld, %llu bytes) as a copy at %p\n", descriptor,
                static_cast<long long>(offset), static_cast<unsigned long long>(length), placed);
    return placed;
}

int32_t guest_msync(void* /*address*/, uint64_t /*length*/, int32_t /*flags*/) {
    return 0; // mappings of files are copies: there is nothing to write back
}

} // namespace libkernel

void print_memory_statistics() {
    // Holding the lock across all the lines makes the figures describe a single moment.
    GuestMemoryShared lock;
    const MemoryNativesState& m = memory_natives_state();
    std::printf("Runtime: direct memory allocations=%zu, maps=%zu, live=%llu, budget=%llu\n",
                m.direct_allocations, m.direct_maps,
                static_cast<unsigned long long>(m.live_direct_bytes),
                static_cast<unsigned long long>(direct_memory_budget()));
    std::printf("Runtime: flexible maps=%zu, in use=%llu, protects=%zu, queries=%zu, regions=%zu\n",
                m.flexible_maps, static_cast<unsigned long long>(flexible_bytes_in_use()),
                m.protects, size_t{0}, guest_regions().size());
    std::printf("Runtime: fixed maps over mapped memory=%zu, file maps=%llu (%llu bytes)\n",
                static_cast<size_t>(fixed_maps_over_mapped()),
                static_cast<unsigned long long>(m.file_maps),
                static_cast<unsigned long long>(m.file_map_bytes));
}
