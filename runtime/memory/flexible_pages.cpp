/*
 * Hands out and takes back pages of the flexible area, tracked by a bitmap with one bit per page,
 * set while in use. Taking finds the first free run that is long enough and returns its page
 * index; releasing works from section offsets, so it subtracts the direct budget first. Neither
 * function locks, so callers must serialise access.
 */
#include <cstring>

#include "runtime/memory/guest_memory_state.h"

namespace {

bool page_used(const GuestMemoryState& s, uint64_t page) {
    return (s.flexible_used[page / 64] >> (page % 64)) & 1;
}

} // namespace

int64_t take_flexible_pages(uint64_t count) {
    GuestMemoryState& s = guest_memory_state();
    if (count == 0 || count > kFlexiblePageCount) {
        return -1;
    }
    uint64_t run_start = 0;
    uint64_t run_length = 0;
    uint64_t page = 0;
    while (page < kFlexiblePageCount) {
        const uint64_t word = s.flexible_used[page / 64];
        // Whole words at once: a full word breaks any run, an empty one extends it.
        if (page % 64 == 0 && word == ~0ull) {
            run_length = 0;
            page += 64;
            continue;
        }
        // The skip needs more than 64 pages still missing, so a run is only ever completed in the
        // page-by-page branch. For 100 pages, one empty word brings the run to 64 and the last 36
        // are counted singly.
        if (page % 64 == 0 && word == 0 && count - run_length > 64) {
            if (run_length == 0) {
                run_start = page;
            }
            run_length += 64;
            page += 64;
            continue;
        }
        if (page_used(s, page)) {
            run_length = 0;
        } else {
            if (run_length == 0) {
                run_start = page;
            }
            if (++run_length == count) {
                for (uint64_t p = run_start; p < run_start + count; ++p) {
                    s.flexible_used[p / 64] |= 1ull << (p % 64);
                }
                return static_cast<int64_t>(run_start);
            }
        }
        ++page;
    }
    return -1;
}

void release_flexible_pages(uint64_t section_offset, uint64_t size) {
    GuestMemoryState& s = guest_memory_state();
    const uint64_t budget = direct_memory_budget();
    // Offsets below the budget lie in direct memory, which has no bits here.
    if (section_offset < budget) {
        return;
    }
    const uint64_t first = (section_offset - budget) / kGuestPage;
    const uint64_t count = size / kGuestPage;
    for (uint64_t p = first; p < first + count && p < kFlexiblePageCount; ++p) {
        s.flexible_used[p / 64] &= ~(1ull << (p % 64));
    }
    if (!s.host_view) {
        return;
    }
    // Without commit_on_map, dropping the pages zeroes them and gives the memory back.
    // With it, pages stay committed, so they are cleared in place.
    if (s.commit_on_map ||
        Platform::DiscardSectionRange(s.section, section_offset, size) != 0) {
        std::memset(s.host_view + section_offset, 0, size);
    }
}
