/*
 * Keeps a table of address ranges in step with what the host has mapped there. The table is sorted
 * by address, and an entry is either a mapped view of the shared section or an unmapped
 * placeholder. carve_placeholder turns a range into one placeholder entry and returns its index,
 * map_host_view maps the section over one entry, and protect_host_range changes protections
 * without touching the table. Host failures in the first two end the process; the last reports
 * them to its caller.
 */
#include <algorithm>
#include <cstdio>
#include <new>
#include <unistd.h>

#include "runtime/memory/guest_memory_state.h"

namespace {

// The flushes are explicit because _exit does no stdio cleanup.
[[noreturn]] void host_regions_out_of_memory() {
    std::fflush(stdout);
    std::fputs("Out of memory (host regions)\n", stderr);
    std::fflush(stderr);
    _exit(1);
}

// Binary search on the end addresses, so the table must be sorted and free of overlaps. An entry
// ending exactly at address is passed over: with [0x0, 0x4000) and [0x4000, 0x8000), address
// 0x4000 gives index 1. The result is table.size() when nothing ends above address.
size_t first_host_region_ending_above(const std::vector<HostRegion>& table, uint64_t address) {
    const auto it = std::upper_bound(
        table.begin(), table.end(), address,
        [](uint64_t value, const HostRegion& entry) { return value < entry.end; });
    return static_cast<size_t>(it - table.begin());
}

} // namespace

uint32_t access_mask_of_protection(uint32_t ps4_protection) {
    uint32_t mask = 0;
    if (ps4_protection & (kProtCpuRead | kProtGpuRead)) {
        mask |= kAccessRead;
    }
    // Write brings read with it, since the host protections used below have no write-only form.
    if (ps4_protection & (kProtCpuWrite | kProtGpuWrite)) {
        mask |= kAccessRead | kAccessWrite;
    }
    if (ps4_protection & kProtCpuExec) {
        mask |= kAccessRead | kAccessExecute;
    }
    return mask;
}

Platform::HostProtection host_protection_of_mask(uint32_t mask) {
    using P = Platform::HostProtection;
    const bool read = mask & kAccessRead;
    const bool write = mask & kAccessWrite;
    if (mask & kAccessExecute) {
        return write ? P::ExecuteReadWrite : read ? P::ExecuteRead : P::Execute;
    }
    return write ? P::ReadWrite : read ? P::ReadOnly : P::NoAccess;
}

size_t carve_placeholder(uint64_t start, uint64_t end) {
    std::vector<HostRegion>& table = guest_memory_state().host_regions;
    const size_t first = first_host_region_ending_above(table, start);
    size_t last = first; // one past the run
    while (last < table.size() && table[last].start < end) {
        ++last;
    }
    // Both ends must lie inside the run; the loop then rejects a gap between neighbours.
    bool covered = first < last && table[first].start <= start && table[last - 1].end >= end;
    for (size_t i = first + 1; covered && i < last; ++i) {
        covered = table[i - 1].end == table[i].start; // an in-use part is not ours to carve
    }
    if (!covered) {
        stop_host_failure("guest range outside the reservation", start, end - start, 0);
    }
    // The range already is one placeholder entry, so neither the host nor the table needs a
    // change.
    if (last - first == 1 && !table[first].mapped && table[first].start == start &&
        table[first].end == end) {
        return first;
    }
    // Only the views inside [start, end) go; the parts of the first and last entries
    // outside it stay mapped with their contents and protections untouched.
    for (size_t i = first; i < last; ++i) {
        if (!table[i].mapped) {
            continue;
        }
        const uint64_t lo = std::max(start, table[i].start);
        const uint64_t hi = std::min(end, table[i].end);
        if (const uint32_t error = Platform::ResetToReserved(lo, hi - lo); error != 0) {
            stop_host_failure("UnmapViewOfFile2", lo, hi - lo, error);
        }
    }
    // Copied out because the insert, erase and copy below overwrite these slots.
    const HostRegion head = table[first];
    const HostRegion tail = table[last - 1];
    HostRegion pieces[3];
    size_t count = 0;
    if (head.start < start) {
        pieces[count++] = {head.start, start, head.section_offset, head.mapped};
    }
    const size_t middle = first + count;
    pieces[count++] = {start, end, 0, 0};
    if (tail.end > end) {
        // The tail moves on in the section by the distance cut off: a view [0x0, 0x30000) at
        // offset 0x100000, carved at [0x10000, 0x20000), leaves a tail at 0x20000 with offset
        // 0x120000.
        const uint64_t offset = tail.mapped ? tail.section_offset + (end - tail.start) : 0;
        pieces[count++] = {end, tail.end, offset, tail.mapped};
    }
    try {
        // The run's slots are made to match the pieces: one entry split in three inserts two
        // slots, three entries merged into one erase two.
        const size_t old_count = last - first;
        if (count > old_count) {
            table.insert(table.begin() + static_cast<ptrdiff_t>(last), count - old_count,
                         HostRegion{});
        } else if (count < old_count) {
            table.erase(table.begin() + static_cast<ptrdiff_t>(first + count),
                        table.begin() + static_cast<ptrdiff_t>(last));
        }
    } catch (const std::bad_alloc&) {
        // Views may already be gone from the host here, so going on with the old table is not an
        // option.
        host_regions_out_of_memory();
    }
    std::copy(pieces, pieces + count, table.begin() + static_cast<ptrdiff_t>(first));
    return middle;
}

// Maps the whole entry, so it must have its final bounds and section_offset before the call; the
// entry's mapped field is not changed here.
void map_host_view(size_t entry, Platform::HostProtection protection) {
    GuestMemoryState& s = guest_memory_state();
    const HostRegion region = s.host_regions[entry];
    const uint64_t size = region.end - region.start;
    if (s.commit_on_map) {
        if (const uint32_t error =
                Platform::CommitSectionRange(s.section, region.section_offset, size);
            error != 0) {
            std::fflush(stdout);
            std::fprintf(stderr,
                         "Runtime: cannot commit %llu MiB of guest memory (error %lu); is the "
                         "page file large enough? Let Windows manage its size, or use a lower "
                         "output resolution\n",
                         static_cast<unsigned long long>(size / kMiB),
                         static_cast<unsigned long>(error));
            stop_host_failure("committing guest memory", region.start, size, error);
        }
    }
    if (const uint32_t error = Platform::MapSectionFixed(s.section, region.start,
                                                         region.section_offset, size, protection);
        error != 0) {
        stop_host_failure("MapViewOfFile3", region.start, size, error);
    }
}

// Placeholders are skipped without an error. On -1, mapped entries before the failing one already
// have the new protection.
int protect_host_range(uint64_t start, uint64_t size, uint32_t access_mask) {
    const std::vector<HostRegion>& table = guest_memory_state().host_regions;
    const uint64_t end = start + size;
    const Platform::HostProtection protection = host_protection_of_mask(access_mask);
    for (size_t i = first_host_region_ending_above(table, start);
         i < table.size() && table[i].start < end; ++i) {
        if (!table[i].mapped) {
            continue;
        }
        const uint64_t lo = std::max(start, table[i].start);
        const uint64_t hi = std::min(end, table[i].end);
        if (Platform::ProtectRange(lo, hi - lo, protection) != 0) {
            return -1;
        }
    }
    return 0;
}
