/*
 * Maintains the table of guest regions, which is sorted by address and free of overlaps, and
 * carries out map and unmap on it. Both operations check their arguments and reserve table space
 * first, then change the host placeholders and views, and bring the table into line last. They
 * also queue the notices that the GPU side receives later. The searches rely on the sort order,
 * and the caller's exclusive lock keeps the table, the flexible page count and the host entries in
 * step.
 */
#include <algorithm>
#include <new>

#include "runtime/memory/gpu_memory_notices.h"
#include "runtime/memory/guest_memory_state.h"

namespace {

bool overlaps_in_use(const GuestMemoryState& s, uint64_t start, uint64_t end,
                     const InUsePart** hit) {
    for (const InUsePart& part : s.in_use) {
        // Ends are exclusive, so ranges that merely touch do not overlap.
        if (part.start < end && start < part.end) {
            *hit = &part;
            return true;
        }
    }
    return false;
}

size_t count_overlapping_regions(uint64_t start, uint64_t end) {
    const std::vector<GuestRegion>& regions = guest_memory_state().regions;
    size_t count = 0;
    for (size_t i = find_guest_region(start); i < regions.size() && regions[i].start < end; ++i) {
        ++count;
    }
    return count;
}

// The lowest free candidate at or above hint, or 0 when none fits below the range end.
uint64_t find_free_range(const GuestMemoryState& s, uint64_t hint, uint64_t size,
                         uint64_t alignment) {
    uint64_t start = align_up(std::max(hint, s.range_base), alignment);
    for (;;) {
        // start is compared with range_end first so that the subtraction cannot wrap; a start of 0
        // is refused because 0 is the failure result.
        if (start == 0 || start > s.range_end || size > s.range_end - start) {
            return 0;
        }
        const uint64_t end = start + size;
        const InUsePart* part = nullptr;
        if (overlaps_in_use(s, start, end, &part)) {
            start = align_up(part->end, alignment);
            continue;
        }
        const size_t next = find_guest_region(start);
        if (next == s.regions.size() || s.regions[next].start >= end) {
            return start;
        }
        // Each obstacle ends above start, so the candidate keeps rising and the loop ends. For
        // size 0x8000 at 0x1000000000 and a region 0x1000004000-0x100000C000, the next try is
        // 0x100000C000 with 0x4000 alignment.
        start = align_up(s.regions[next].end, alignment);
    }
}

// 1 when a region strictly contains address, so removing from there splits it.
size_t splits_needed_at(uint64_t address) {
    const std::vector<GuestRegion>& regions = guest_memory_state().regions;
    const size_t i = find_guest_region(address);
    return i < regions.size() && regions[i].start < address ? 1 : 0;
}

} // namespace

// Ends ascend along with starts because regions do not overlap, which makes the binary search on
// end valid. An address in a gap gives the region after the gap, so callers must also check that
// region's start.
size_t find_guest_region(uint64_t address) {
    const std::vector<GuestRegion>& regions = guest_memory_state().regions;
    const auto it = std::upper_bound(
        regions.begin(), regions.end(), address,
        [](uint64_t value, const GuestRegion& region) { return value < region.end; });
    return static_cast<size_t>(it - regions.begin());
}

int split_guest_region(uint64_t address) {
    std::vector<GuestRegion>& regions = guest_memory_state().regions;
    const size_t i = find_guest_region(address);
    if (i == regions.size() || regions[i].start >= address) {
        return 0;
    }
    // The right half keeps pointing at the same bytes: splitting a region at 0x1000000000 with
    // offset 0x8000 at 0x1000004000 gives the right half offset 0xC000.
    GuestRegion right = regions[i];
    right.start = address;
    right.section_offset += address - regions[i].start;
    try {
        // Inserted before the left half is shortened, so a failed allocation leaves the region
        // whole. The insert may move the table, hence the access by index afterwards.
        regions.insert(regions.begin() + static_cast<ptrdiff_t>(i) + 1, right);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    regions[i].end = address;
    return 0;
}

int remove_guest_regions(uint64_t start, uint64_t end) {
    // A failed split keeps that region whole, but the regions lying wholly inside
    // still go: their views are already gone.
    const int result = split_guest_region(start) == 0 && split_guest_region(end) == 0 ? 0 : -1;
    GuestMemoryState& s = guest_memory_state();
    size_t first = find_guest_region(start);
    if (first < s.regions.size() && s.regions[first].start < start) {
        ++first; // the region the failed split left whole
    }
    size_t last = first;
    // After the splits every region in the range ends at or before end. If the split at end did
    // not happen, the straddling region ends above it and stops the loop.
    while (last < s.regions.size() && s.regions[last].end <= end) {
        const GuestRegion& region = s.regions[last];
        if (region.kind == RegionKind::Flexible) {
            // The split has already adjusted offset and bounds, so only the removed part's pages
            // are released and subtracted.
            s.flexible_bytes -= region.end - region.start;
            release_flexible_pages(region.section_offset, region.end - region.start);
        }
        ++last;
    }
    s.regions.erase(s.regions.begin() + static_cast<ptrdiff_t>(first),
                    s.regions.begin() + static_cast<ptrdiff_t>(last));
    return result;
}

uint32_t map_guest_range(uint64_t* address, uint64_t size, uint32_t protection, uint32_t flags,
                         uint64_t alignment, RegionKind kind, uint32_t memory_type,
                         uint64_t section_offset) {
    ensure_direct_memory_pool();
    GuestMemoryState& s = guest_memory_state();
    // Sizes and offsets come from the memory natives already rounded; anything else, or
    // a view past the section's end, would fault on first access instead of failing here.
    if (size == 0 || size % kGuestPage != 0 || section_offset % kGuestPage != 0 ||
        section_offset > s.section.size || size > s.section.size - section_offset) {
        return kErrorInvalid;
    }
    alignment = std::max<uint64_t>(alignment, kGuestPage);
    const uint64_t requested = *address;
    // A fixed request at address 0 is treated as an ordinary search from the start of the range.
    const bool fixed = (flags & kMapFixed) && requested != 0;
    uint64_t start = 0;
    if (!fixed) {
        start = find_free_range(s, requested, size, alignment);
        if (start == 0) {
            return kErrorNoMemory;
        }
    } else {
        // A fixed address needs only page alignment; the alignment argument applies to the search
        // alone.
        if (requested % kGuestPage != 0 || requested + size < requested) {
            return kErrorInvalid;
        }
        start = requested;
        if ((flags & kMapNoOverwrite) && count_overlapping_regions(start, start + size) != 0) {
            return kErrorNoMemory;
        }
        const InUsePart* part = nullptr;
        if (overlaps_in_use(s, start, start + size, &part)) {
            return kErrorNoMemory;
        }
    }
    const uint64_t end = start + size;
    // Room for two splits and the new entry up front, so a table that cannot grow
    // fails the map before anything has changed.
    try {
        if (s.regions.capacity() < s.regions.size() + 3) {
            s.regions.reserve(std::max(s.regions.capacity() * 2, s.regions.size() + 3));
        }
    } catch (const std::bad_alloc&) {
        return kErrorNoMemory;
    }
    const size_t entry = carve_placeholder(start, end);
    // map_host_view is given only the entry index and the protection, so the offset must be in the
    // table before the call.
    s.host_regions[entry].section_offset = section_offset;
    s.host_regions[entry].mapped = 1;
    map_host_view(entry, host_protection_of_mask(access_mask_of_protection(protection)));
    if (fixed) {
        // Counted before the removal empties the range; it adds the number of regions hit, so one
        // map over three regions adds 3.
        s.fixed_overwrites += count_overlapping_regions(start, end);
    }
    remove_guest_regions(start, end);
    const GuestRegion region{start, end, kind, protection, memory_type, 0, section_offset};
    s.regions.insert(s.regions.begin() + static_cast<ptrdiff_t>(find_guest_region(start)),
                     region);
    if (kind == RegionKind::Flexible) {
        s.flexible_bytes += size;
    }
    // Only the new mapping is queued here; the loss of what lay there is announced by
    // notify_fixed_overwrite.
    queue_gpu_memory_notification(GpuNoticeKind::Mapped, start, size);
    *address = start;
    return 0;
}

uint32_t unmap_guest_range(uint64_t address, uint64_t size) {
    if (address % kGuestPage != 0 || size == 0 || address + size < address) {
        return kErrorInvalid;
    }
    // A partial last page goes as a whole: size 0x4001 unmaps 0x8000 bytes. Rounding up can wrap
    // past the top, which the next test catches.
    const uint64_t end = align_up(address + size, kGuestPage);
    if (end < address) {
        return kErrorInvalid;
    }
    GuestMemoryState& s = guest_memory_state();
    // Room for the splits up front: once the views are gone the table must follow, so a
    // table that cannot grow fails the unmap before anything has changed (as the host's
    // munmap does when a split would exceed its map count).
    const size_t splits = splits_needed_at(address) + splits_needed_at(end);
    try {
        if (s.regions.capacity() < s.regions.size() + splits) {
            s.regions.reserve(std::max(s.regions.capacity() * 2, s.regions.size() + splits));
        }
    } catch (const std::bad_alloc&) {
        return kErrorNoMemory;
    }
    const size_t first = find_guest_region(address);
    size_t last = first;
    // Notices and carving are clipped to the mapped parts, so gaps are skipped and a range with
    // nothing mapped still succeeds. The table must stay unchanged until both loops are done,
    // because they share the indices first and last.
    for (; last < s.regions.size() && s.regions[last].start < end; ++last) {
        const uint64_t lo = std::max(address, s.regions[last].start);
        const uint64_t hi = std::min(end, s.regions[last].end);
        queue_gpu_memory_notification(GpuNoticeKind::Unmapped, lo, hi - lo);
    }
    for (size_t i = first; i < last; ++i) {
        const uint64_t lo = std::max(address, s.regions[i].start);
        const uint64_t hi = std::min(end, s.regions[i].end);
        carve_placeholder(lo, hi);
    }
    remove_guest_regions(address, end);
    return 0;
}

std::span<const GuestRegion> guest_regions() {
    // The span points into the vector, so a later map or unmap can leave it dangling; it must not
    // outlive the lock hold.
    return guest_memory_state().regions;
}

uint64_t flexible_bytes_in_use() {
    return guest_memory_state().flexible_bytes;
}

uint64_t fixed_maps_over_mapped() {
    return guest_memory_state().fixed_overwrites;
}
