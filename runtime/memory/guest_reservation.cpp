/*
 * Claims the PS4 address range in the host process before any guest mapping is made, and owns the
 * shared state object. It first tries to reserve the range in one piece. If something already
 * occupies part of it, it walks the occupied pieces, records them as in-use parts and reserves the
 * gaps between them as placeholders. Host failures other than that conflict end the process, since
 * guest code needs these exact addresses.
 */
#include <cstdio>
#include <cstdlib>
#include <string>

#include "runtime/memory/guest_memory_lock.h"
#include "runtime/memory/guest_memory_state.h"

namespace {

constexpr size_t kMaxInUseParts = 64;
constexpr size_t kTableStartCapacity = 256;

std::string describe(const Platform::OccupiedPiece& piece) {
    switch (piece.kind) {
    case Platform::PieceKind::Module:
        // An image whose file name cannot be read is described by its type.
        return piece.module_name.empty() ? "module memory" : "module " + piece.module_name;
    case Platform::PieceKind::Mapped:
        return "mapped memory";
    case Platform::PieceKind::Private:
        break;
    }
    return "private memory";
}

void add_placeholder(GuestMemoryState& s, uint64_t start, uint64_t end) {
    const uint32_t error = Platform::ReserveAddressRange(start, end - start);
    if (error != 0) {
        stop_host_failure("reserving the PS4 address range around memory already in use", start,
                          end - start, error);
    }
    s.host_regions.push_back({start, end, 0, 0});
}

void add_in_use(GuestMemoryState& s, const Platform::OccupiedPiece& piece) {
    // In-use parts are widened to whole 64 KiB granules while add_free_piece shrinks gaps inward,
    // so the two cannot overlap. A piece 0x1000003000-0x1000005000 takes up
    // 0x1000000000-0x1000010000.
    const uint64_t start = align_down(piece.start, kHostGranule);
    const uint64_t end = align_up(piece.end, kHostGranule);
    // Pieces that touch or share a granule after widening become one part, so the limit counts
    // merged parts. Comparing with the last part alone is enough only because pieces arrive in
    // ascending order.
    if (!s.in_use.empty() && s.in_use.back().end >= start) {
        if (end > s.in_use.back().end) {
            s.in_use.back().end = end;
        }
    } else {
        if (s.in_use.size() == kMaxInUseParts) {
            stop_host_failure("reserving the PS4 address range (too many parts in use)",
                              piece.start, piece.end - piece.start, 0);
        }
        s.in_use.push_back({start, end});
    }
    std::printf("Runtime: %p-%p of the PS4 address range was already in use (%s); the game's "
                "memory is placed around it\n",
                reinterpret_cast<void*>(piece.start), reinterpret_cast<void*>(piece.end),
                describe(piece).c_str());
}

void add_free_piece(GuestMemoryState& s, uint64_t start, uint64_t end) {
    start = align_up(start, kHostGranule);
    end = align_down(end, kHostGranule);
    // A gap without a whole granule vanishes: 0x1000005000-0x1000012000 rounds to an empty range
    // at 0x1000010000.
    if (start < end) {
        add_placeholder(s, start, end);
    }
}

} // namespace

GuestMemoryState& guest_memory_state() {
    static auto* state = new GuestMemoryState;
    return *state;
}

void reserve_guest_range() {
    GuestMemoryExclusive lock;
    GuestMemoryState& s = guest_memory_state();
    // A filled table marks the reservation as done, so a repeated call changes nothing.
    if (!s.host_regions.empty()) {
        return;
    }
    s.host_regions.reserve(kTableStartCapacity);
    s.regions.reserve(kTableStartCapacity);
    s.in_use.reserve(kMaxInUseParts);
    const uint64_t size = s.range_end - s.range_base;
    const uint32_t error = Platform::ReserveAddressRange(s.range_base, size);
    if (error == 0) {
        s.host_regions.push_back({s.range_base, s.range_end, 0, 0});
        return;
    }
    // Only a conflict with existing memory can be worked around; any other error would hit the
    // smaller reservations too.
    if (error != Platform::AddressInUseError()) {
        stop_host_failure("reserving the PS4 address range (link with --disable-high-entropy-va)",
                          s.range_base, size, error);
    }
    std::vector<Platform::OccupiedPiece> pieces;
    const uint32_t query_error = Platform::QueryOccupiedPieces(s.range_base, s.range_end, pieces);
    if (query_error != 0) {
        stop_host_failure("VirtualQuery", s.range_base, 0, query_error);
    }
    // position is the end of the last piece handled. What lies between it and the next piece is
    // free, and the rest up to range_end is handled after the loop.
    uint64_t position = s.range_base;
    for (const Platform::OccupiedPiece& piece : pieces) {
        if (piece.start > position) {
            add_free_piece(s, position, piece.start);
        }
        add_in_use(s, piece);
        position = piece.end;
    }
    if (position < s.range_end) {
        add_free_piece(s, position, s.range_end);
    }
    // With no placeholder at all there is nowhere to put guest memory, and an empty table would
    // also look like a reservation not yet made.
    if (s.host_regions.empty()) {
        stop_host_failure("reserving the PS4 address range (none of it is free)", s.range_base,
                          size, error);
    }
}

std::span<const HostRegion> host_regions() {
    return guest_memory_state().host_regions;
}

std::span<const InUsePart> in_use_parts() {
    return guest_memory_state().in_use;
}

uint64_t guest_range_base() {
    return guest_memory_state().range_base;
}

uint64_t guest_range_end() {
    return guest_memory_state().range_end;
}
