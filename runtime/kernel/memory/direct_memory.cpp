// The direct-memory block table: allocation, mapping and release of pool offsets.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "common/alignment.h"
#include "platform/shared_memory.h"
#include "runtime/crt/process_natives.h"
#include "runtime/kernel/memory/memory_state.h"
#include "runtime/memory/direct_memory_counters.h"
#include "runtime/memory/gpu_memory_notices.h"
#include "runtime/memory/guest_memory_lock.h"
#include "runtime/memory/guest_memory_state.h"

namespace {

// Shared by all callers of memory_failure_message_allowed, so different kinds of failure use up
// one common allowance.
std::atomic<uint64_t> failure_messages{0};

// Clearing the lowest set bit leaves zero for a single-bit value: 0x4000 & 0x3fff is 0. Zero would
// pass that test too, hence the separate check.
bool is_power_of_two(uint64_t value) {
    return value != 0 && (value & (value - 1)) == 0;
}

// True when [start, end) is covered by blocks in use, walking from block end to block end.
bool covered_by_blocks(const MemoryNativesState& m, uint64_t start, uint64_t end) {
    // The range may span several adjacent blocks, and the table needs no sorting. With blocks [0,
    // 0x4000) and [0x4000, 0x8000), the range [0, 0x8000) takes two hops. An empty range counts as
    // covered.
    uint64_t position = start;
    while (position < end) {
        const DirectBlock* hit = nullptr;
        for (const DirectBlock& block : m.blocks) {
            if (block.in_use && block.start <= position && position < block.start + block.size) {
                hit = &block;
                break;
            }
        }
        if (!hit) {
            return false;
        }
        // A hit contains `position`, so its end lies beyond it and the walk moves forward.
        position = hit->start + hit->size;
    }
    return true;
}

// 0 when the map request is well formed and its pool range is allocated.
uint32_t validate_direct_map(void** address, uint64_t length, int32_t protection, int64_t offset,
                             uint64_t alignment) {
    // The caller holds the guest memory lock, shared or exclusive, because the block table is read
    // below.
    const uint64_t start = static_cast<uint64_t>(offset);
    if (offset >= 0 && start + length < start) {
        return kErrorInvalid; // the range wraps past 2^64
    }
    if (alignment == 0) {
        alignment = kGuestPage;
    }
    if (!address || offset < 0 || length == 0 || length % kGuestPage != 0 ||
        start % kGuestPage != 0 || alignment < kGuestPage ||
        alignment > direct_memory_budget() || !is_power_of_two(alignment) ||
        (static_cast<uint32_t>(protection) & ~kProtValidMask) != 0) {
        return kErrorInvalid;
    }
    // The sum cannot wrap here: negative offsets and wrapping ranges have been turned away above.
    return covered_by_blocks(memory_natives_state(), start, start + length) ? 0 : kErrorInvalid;
}

// Must be called with the exclusive lock held, and releases it, so callers return its result at
// once. The live figure is read before unlocking and the message is printed afterwards, which
// keeps slow output outside the lock.
int32_t allocation_failed(const char* reason, uint64_t length) {
    const uint64_t live = memory_natives_state().live_direct_bytes;
    unlock_guest_memory_exclusive();
    if (memory_failure_message_allowed()) {
        std::fprintf(stderr, "Runtime: %s of %llu bytes failed (0x%x), direct memory in use=%llu\n",
                     reason, static_cast<unsigned long long>(length), kErrorAgain,
                     static_cast<unsigned long long>(live));
    }
    return static_cast<int32_t>(kErrorAgain);
}

} // namespace

MemoryNativesState& memory_natives_state() {
    // Created on first use and not destroyed at exit, so code running during shutdown can still
    // reach it. The guest memory lock guards the contents.
    static auto* state = new MemoryNativesState;
    return *state;
}

uint64_t memory_live_direct_bytes() {
    return memory_natives_state().live_direct_bytes;
}

bool memory_failure_message_allowed() {
    // fetch_add returns the old count, so values 0 to 15 let sixteen messages through before the
    // rest are dropped.
    return failure_messages.fetch_add(1) <= 15;
}

// Called when a fixed map failed after notify_fixed_overwrite had reported its range: whatever is
// still mapped there is announced as mapped again. The caller holds the exclusive lock and
// delivers the queued notices after releasing it.
void requeue_mapped_after_failed_map(uint64_t hint, uint64_t size) {
    const uint64_t rounded = align_up(size, kGuestPage);
    if (rounded < size || hint + rounded < hint) {
        return;
    }
    const uint64_t end = hint + rounded;
    const std::span<const GuestRegion> regions = guest_regions();
    for (size_t i = find_guest_region(hint); i < regions.size() && regions[i].start < end; ++i) {
        // Clips the region to the requested range. For hint 0x10000 and size 0x8000, a region
        // [0x14000, 0x20000) yields a notice for 0x4000 bytes at 0x14000.
        const uint64_t from = std::max(regions[i].start, hint);
        const uint64_t to = std::min(regions[i].end, end);
        queue_gpu_memory_notification(GpuNoticeKind::Mapped, from, to - from);
    }
}

// Returns copies, so the caller can use the list after the lock is gone, though the table may have
// moved on by then.
std::vector<DirectBlock> direct_blocks_in_use() {
    GuestMemoryShared lock;
    std::vector<DirectBlock> blocks;
    for (const DirectBlock& block : memory_natives_state().blocks) {
        if (block.in_use) {
            blocks.push_back(block);
        }
    }
    return blocks;
}

void reset_direct_memory_for_test() {
    GuestMemoryExclusive lock;
    memory_natives_state() = MemoryNativesState{};
    failure_messages = 0;
}

namespace libkernel {

uint64_t sceKernelGetDirectMemorySize() {
    GuestMemoryExclusive lock;
    ensure_direct_memory_pool();
    return direct_memory_budget();
}

// Takes the lowest aligned gap inside the search window. `*out_offset` is written on success only.
int32_t sceKernelAllocateDirectMemory(int64_t search_start, int64_t search_end, uint64_t length,
                                      uint64_t alignment, int32_t memory_type,
                                      int64_t* out_offset) {
    if (alignment == 0) {
        alignment = kGuestPage;
    }
    // The cast makes a negative memory type huge, so one comparison rejects both ends of the
    // range.
    if (alignment < kGuestPage || length == 0 || length % kGuestPage != 0 || search_start < 0 ||
        search_end < 0 || !out_offset || alignment > direct_memory_budget() ||
        static_cast<uint32_t>(memory_type) > kMaxMemoryType || !is_power_of_two(alignment)) {
        return static_cast<int32_t>(kErrorInvalid);
    }
    lock_guest_memory_exclusive();
    ensure_direct_memory_pool();
    MemoryNativesState& m = memory_natives_state();
    const uint64_t start = static_cast<uint64_t>(search_start);
    // A search end beyond the pool is clamped rather than refused, so a caller can pass a very
    // large value to mean the whole pool.
    const uint64_t end = std::min(static_cast<uint64_t>(search_end), direct_memory_budget());
    // `end <= start` is tested first, because the unsigned subtraction would otherwise wrap to a
    // huge room.
    if (end <= start || length > end - start) {
        return allocation_failed("direct allocation (outside the pool)", length);
    }
    DirectBlock* slot = nullptr;
    for (DirectBlock& block : m.blocks) {
        if (!block.in_use) {
            slot = &block;
            break;
        }
    }
    if (!slot) {
        return allocation_failed("direct allocation (block table full)", length);
    }
    // First fit by hopping over obstacles: with a block at [0, 0x8000) and alignment 0x10000,
    // candidate 0 collides and moves to 0x10000. The table is not sorted by offset, so the scan
    // restarts after a move; it ends because the candidate only grows.
    uint64_t candidate = align_up(start, alignment);
    for (bool moved = true; moved;) {
        // `candidate < start` catches an align_up that wrapped. The test against `end` must come
        // before the subtraction, which would wrap for a candidate beyond it.
        if (candidate < start || candidate > end || length > end - candidate) {
            return allocation_failed("direct allocation (no room)", length);
        }
        moved = false;
        for (const DirectBlock& block : m.blocks) {
            if (block.in_use && block.start < candidate + length &&
                candidate < block.start + block.size) {
                candidate = align_up(block.start + block.size, alignment);
                moved = true;
                break;
            }
        }
    }
    *slot = {candidate, length, static_cast<uint32_t>(memory_type), 1};
    *out_offset = static_cast<int64_t>(candidate);
    ++m.direct_allocations;
    // Release subtracts the same bytes piece by piece, so the total must change under the same
    // lock as the table.
    m.live_direct_bytes += length;
    unlock_guest_memory_exclusive();
    if (verbose_enabled()) {
        std::printf("Runtime: direct allocation offset=0x%llx, size=%llu bytes, type=%d\n",
                    static_cast<unsigned long long>(candidate),
                    static_cast<unsigned long long>(length), memory_type);
    }
    return 0;
}

int32_t sceKernelMapDirectMemory(void** address, uint64_t length, int32_t protection,
                                 int32_t flags, int64_t direct_offset, uint64_t alignment) {
    const uint64_t hint = address ? reinterpret_cast<uint64_t>(*address) : 0;
    bool notified = false;
    bool valid = false;
    {
        // A first check under the shared lock decides whether to announce an overwrite. The
        // announcement is made with no lock held, so the table may change in between and the check
        // is repeated below under the exclusive lock.
        GuestMemoryShared lock;
        valid = validate_direct_map(address, length, protection, direct_offset, alignment) == 0;
    }
    if (valid) {
        notified = notify_fixed_overwrite(hint, length, static_cast<uint32_t>(flags));
    }
    lock_guest_memory_exclusive();
    // Compared with the counter after the map while the exclusive lock is still held, so a rise
    // belongs to this call. It affects only the verbose message.
    const uint64_t overwrites_before = fixed_maps_over_mapped();
    uint32_t result = validate_direct_map(address, length, protection, direct_offset, alignment);
    if (result == 0) {
        MemoryNativesState& m = memory_natives_state();
        const uint64_t offset = static_cast<uint64_t>(direct_offset);
        uint32_t memory_type = 0;
        // The type comes from the block that holds the first byte, even when the range continues
        // into blocks of another type.
        for (const DirectBlock& block : m.blocks) {
            if (block.in_use && block.start <= offset && offset < block.start + block.size) {
                memory_type = block.memory_type;
                break;
            }
        }
        // The pool offset is recorded with the region; sceKernelReleaseDirectMemory later finds
        // the mappings of released memory by it.
        result = map_guest_range(reinterpret_cast<uint64_t*>(address), length,
                                 static_cast<uint32_t>(protection), static_cast<uint32_t>(flags),
                                 alignment ? alignment : kGuestPage, RegionKind::Direct,
                                 memory_type, offset);
        if (result == 0) {
            ++m.direct_maps;
        }
    }
    // The overwrite was announced but did not succeed, so the surviving mappings are reported
    // again before the notices go out.
    if (result != 0 && notified) {
        requeue_mapped_after_failed_map(hint, length);
    }
    const bool over_mapping = fixed_maps_over_mapped() > overwrites_before;
    unlock_guest_memory_exclusive();
    // Delivered after unlocking, so receivers do not run under the exclusive lock.
    deliver_gpu_memory_notifications();
    if (result == 0 && verbose_enabled()) {
        std::printf("Runtime: mapped direct memory %p, size=%llu, prot=0x%x%s\n", *address,
                    static_cast<unsigned long long>(length), static_cast<unsigned>(protection),
                    over_mapping ? " (over a mapping)" : "");
    }
    return static_cast<int32_t>(result);
}

// The order matters: every check that refuses the call comes first, then the unmapping, the table
// edit and the clearing of the bytes, all under one hold of the lock.
int32_t sceKernelReleaseDirectMemory(int64_t start_offset, uint64_t length) {
    const uint64_t start = static_cast<uint64_t>(start_offset);
    if (start + length < start) {
        return static_cast<int32_t>(kErrorInvalid); // the range wraps past 2^64
    }
    if (start % kGuestPage != 0 || length % kGuestPage != 0) {
        return static_cast<int32_t>(kErrorInvalid);
    }
    if (length == 0) {
        return 0;
    }
    const uint64_t end = start + length;
    lock_guest_memory_exclusive();
    MemoryNativesState& m = memory_natives_state();
    // The whole range must be allocated, though it may span blocks; a partly free range is refused
    // unchanged. A negative offset has become a huge one and finds no block.
    if (!covered_by_blocks(m, start, end)) {
        unlock_guest_memory_exclusive();
        return static_cast<int32_t>(kErrorInvalid);
    }
    // A split whose tail needs a slot while the table is full fails before any change, so
    // the tail never silently becomes free while the game still holds it.
    size_t tails = 0;
    size_t free_slots = 0;
    // A tail arises when one block extends past the range on both sides: releasing [0x4000,
    // 0x8000) from [0, 0x10000) leaves two pieces. Blocks do not overlap, so `tails` is at most 1.
    for (const DirectBlock& block : m.blocks) {
        free_slots += block.in_use ? 0 : 1;
        tails += block.in_use && block.start < start && block.start + block.size > end ? 1 : 0;
    }
    if (tails > free_slots) {
        unlock_guest_memory_exclusive();
        return static_cast<int32_t>(kErrorAgain);
    }
    // Unmap every mapping of the released memory; the table shifts under each unmap.
    for (bool again = true; again;) {
        again = false;
        // The same offsets can be mapped at several guest addresses, so the search goes on until a
        // full pass unmaps nothing.
        for (const GuestRegion& region : guest_regions()) {
            const uint64_t region_end = region.section_offset + (region.end - region.start);
            if (region.kind != RegionKind::Direct || region.section_offset >= end ||
                region_end <= start) {
                continue;
            }
            const uint64_t from = std::max(region.section_offset, start);
            const uint64_t to = std::min(region_end, end);
            // Turns the pool offset back into a guest address. For a region whose section offset
            // is 0x10000, releasing from 0x14000 starts unmapping 0x4000 bytes past the region's
            // start.
            const uint64_t guest = region.start + (from - region.section_offset);
            if (unmap_guest_range(guest, to - from) == 0) {
                again = true;
                break;
            }
        }
    }
    for (DirectBlock& block : m.blocks) {
        const uint64_t block_end = block.start + block.size;
        if (!block.in_use || block.start >= end || block_end <= start) {
            continue;
        }
        // Subtracts just the overlap: releasing [0x4000, 0x8000) from [0, 0x10000) takes 0x4000
        // bytes off the total.
        m.live_direct_bytes -= std::min(block_end, end) - std::max(block.start, start);
        if (block.start >= start) {
            // The head goes: the tail, if any, stays in this slot, so no slot is needed.
            block = block_end > end ? DirectBlock{end, block_end - end, block.memory_type, 1}
                                    : DirectBlock{};
            continue;
        }
        // The earlier count guarantees a free slot here. If this loop later reaches the new tail,
        // it skips it, because the tail starts at `end`.
        if (block_end > end) {
            for (DirectBlock& tail : m.blocks) {
                if (!tail.in_use) {
                    tail = {end, block_end - end, block.memory_type, 1};
                    break;
                }
            }
        }
        // Shrinks the block last, after the tail has been cut from its old extent.
        block.size = start - block.start;
    }
    GuestMemoryState& s = guest_memory_state();
    // Clears the old bytes so they do not show up in a later allocation; memset stands in when
    // discarding is not used or fails. This must precede the unlock, or another thread could be
    // given these offsets and have its fresh data wiped.
    if (s.commit_on_map || Platform::DiscardSectionRange(s.section, start, length) != 0) {
        std::memset(s.host_view + start, 0, length);
    }
    unlock_guest_memory_exclusive();
    deliver_gpu_memory_notifications();
    return 0;
}

} // namespace libkernel
