/*
 * Keeps a ring of memory change notices and one callback slot per notice kind, guarded by the
 * guest memory lock. Notices are added under the lock; deliver_gpu_memory_notifications later
 * takes them out oldest first and calls the matching slot after releasing its hold.
 * notify_fixed_overwrite bypasses the ring and calls the Unmapped slot directly, since that news
 * must arrive before the new map is made. A notice whose slot is empty is dropped, both on
 * queueing and on delivery.
 */
#include "runtime/memory/gpu_memory_notices.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "common/alignment.h"
#include "runtime/memory/guest_address_space.h"
#include "runtime/memory/guest_memory_lock.h"

namespace {

constexpr size_t kStartCapacity = 64;
// A count past which the byte size of a doubled array no longer fits 64 bits.
constexpr uint64_t kCapacityLimit = 0x555555555555556ull;

// A ring of notices, oldest at head; guarded by guest_memory_lock.
struct NoticeQueue {
    GpuMemoryNotice* items = nullptr;
    size_t capacity = 0;
    size_t head = 0;
    size_t count = 0;
    GpuMemoryCallback slots[3] = {};
};

NoticeQueue& queue() {
    static auto* q = new NoticeQueue;
    return *q;
}

// _exit flushes no stdio buffers and runs no exit handlers, so both streams are flushed by hand.
[[noreturn]] void notice_stop(const char* line) {
    std::fflush(stdout);
    std::fputs(line, stderr);
    std::fflush(stderr);
    _exit(21);
}

void grow(NoticeQueue& q) {
    const size_t capacity = q.capacity ? q.capacity * 2 : kStartCapacity;
    if (capacity >= kCapacityLimit) {
        notice_stop("STOP: GPU notification capacity overflow\n");
    }
    auto* items = static_cast<GpuMemoryNotice*>(std::malloc(capacity * sizeof(GpuMemoryNotice)));
    if (!items) {
        notice_stop("STOP: GPU notification allocation failed\n");
    }
    // Unrolls the ring so the oldest notice lands at index 0: with head 3 and capacity 64, i = 61
    // reads old index 0. On the first growth count is 0, so the modulo by a zero capacity is not
    // reached.
    for (size_t i = 0; i < q.count; ++i) {
        items[i] = q.items[(q.head + i) % q.capacity];
    }
    std::free(q.items);
    q.items = items;
    q.capacity = capacity;
    q.head = 0;
}

} // namespace

void set_gpu_memory_callback(GpuNoticeKind kind, GpuMemoryCallback callback) {
    GuestMemoryExclusive lock;
    queue().slots[static_cast<uint32_t>(kind)] = callback;
}

GpuMemoryCallback gpu_memory_callback(GpuNoticeKind kind) {
    GuestMemoryShared lock;
    return queue().slots[static_cast<uint32_t>(kind)];
}

size_t queued_gpu_memory_notifications() {
    return queue().count;
}

void drop_gpu_memory_notifications_after(size_t keep) {
    NoticeQueue& q = queue();
    // Lowering count cuts from the newest end; head and the oldest notices stay as they are.
    if (q.count > keep) {
        q.count = keep;
    }
}

void queue_gpu_memory_notification(GpuNoticeKind kind, uint64_t start, uint64_t size) {
    GuestMemoryExclusive lock;
    NoticeQueue& q = queue();
    if (!q.slots[static_cast<uint32_t>(kind)]) {
        return;
    }
    // Also true for the first notice (0 == 0), so the ring exists before the modulo below divides
    // by its capacity.
    if (q.count == q.capacity) {
        grow(q);
    }
    q.items[(q.head + q.count) % q.capacity] = {kind, 0, start, size};
    ++q.count;
}

void deliver_gpu_memory_notifications() {
    for (;;) {
        lock_guest_memory_exclusive();
        NoticeQueue& q = queue();
        if (q.count == 0) {
            unlock_guest_memory_exclusive();
            return;
        }
        // Copied and popped before the unlock, so the callback may queue more notices, even if
        // that reallocates the ring; the loop then delivers those too.
        const GpuMemoryNotice notice = q.items[q.head];
        q.head = (q.head + 1) % q.capacity;
        --q.count;
        const GpuMemoryCallback callback = q.slots[static_cast<uint32_t>(notice.kind)];
        unlock_guest_memory_exclusive();
        if (callback) {
            callback(notice.start, notice.size);
        }
    }
}

bool notify_fixed_overwrite(uint64_t address, uint64_t size, uint32_t flags) {
    // Only a fixed map that may overwrite passes: flags 0x10 do, 0x90 do not.
    if ((flags & (kMapFixed | kMapNoOverwrite)) != kMapFixed || address == 0 ||
        address % kGuestPage != 0 || size == 0) {
        return false;
    }
    GpuMemoryCallback on_unmapped = nullptr;
    bool overlaps = false;
    const uint64_t rounded = align_up(size, kGuestPage);
    if (rounded < size || address + rounded < address) {
        return false; // a range past the top of the address space: the map fails anyway
    }
    {
        GuestMemoryShared lock;
        on_unmapped = queue().slots[static_cast<uint32_t>(GpuNoticeKind::Unmapped)];
        if (!on_unmapped) {
            return false;
        }
        const uint64_t end = address + rounded;
        // map_guest_range refuses a range that touches an in-use part, so nothing would be
        // replaced and no notice is due.
        const auto parts = in_use_parts();
        const bool in_use = std::any_of(parts.begin(), parts.end(), [&](const InUsePart& part) {
            return part.start < end && address < part.end;
        });
        if (!in_use) {
            const std::span<const GuestRegion> regions = guest_regions();
            const size_t i = find_guest_region(address);
            overlaps = i < regions.size() && regions[i].start < end;
        }
    }
    // Called after the shared hold ends, because a thread holding the lock shared must not ask for
    // it exclusively.
    if (overlaps) {
        on_unmapped(address, rounded);
    }
    return overlaps;
}

void reset_gpu_memory_notices() {
    GuestMemoryExclusive lock;
    NoticeQueue& q = queue();
    q.head = 0;
    q.count = 0;
    for (GpuMemoryCallback& slot : q.slots) {
        slot = nullptr;
    }
}
