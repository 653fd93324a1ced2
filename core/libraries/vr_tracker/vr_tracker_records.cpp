/*
 * Reads the guest records at fixed byte offsets and decides whether they are acceptable.
 * query_memory hands out the area sizes and alignment that init_areas later demands exactly, so
 * both have to follow the same constants. The areas that init_areas returns are then given to
 * first_unmapped, with the memory test supplied by the caller.
 */
#include "core/libraries/vr_tracker/vr_tracker_records.h"

#include <cstring>
#include <type_traits>

namespace Libraries::VrTracker {

namespace {

// Copies byte by byte, so the offset may be unaligned. The caller must keep offset + sizeof(T)
// within N; nothing here tests it.
template <typename T, size_t N>
T field(std::span<const uint8_t, N> bytes, size_t offset) {
    static_assert(std::is_trivially_copyable_v<T>);
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

template <size_t N>
void put(std::span<uint8_t, N> bytes, size_t offset, uint32_t value) {
    std::memcpy(bytes.data() + offset, &value, sizeof(value));
}

} // namespace

std::optional<QueryResult> query_memory(std::span<const uint8_t, kQueryParamSize> p) {
    const int32_t mode = field<int32_t>(p, 4);
    // The fields at 32 to 44 are read as signed and have only an upper bound, so negative values
    // pass.
    if (field<uint32_t>(p, 0) != 64 || (mode != 0 && mode != 100) || field<int32_t>(p, 32) > 0 ||
        field<int32_t>(p, 36) > 1 || field<int32_t>(p, 40) > 1 || field<int32_t>(p, 44) > 1) {
        return std::nullopt;
    }
    // A 1 at offset 40 selects the larger onion area, 0x800000 instead of 0x400000 bytes.
    return QueryResult{
        .onion_size = field<int32_t>(p, 40) == 1 ? kLargeOnionSize : kOnionSize,
        .onion_alignment = kAreaAlignment,
        .garlic_size = kGarlicSize,
        .garlic_alignment = kAreaAlignment,
        .work_size = kWorkSize,
        .work_alignment = kAreaAlignment,
    };
}

void write_query_result(const QueryResult& r, std::span<uint8_t, kQueryResultSize> record) {
    put(record, 4, r.onion_size);
    put(record, 8, r.onion_alignment);
    put(record, 12, r.garlic_size);
    put(record, 16, r.garlic_alignment);
    put(record, 20, r.work_size);
    put(record, 24, r.work_alignment);
}

std::optional<std::array<Area, 3>> init_areas(std::span<const uint8_t, kInitParamSize> p) {
    // Plays the part that offset 40 has in the query: a game that asked with 1 there must set 1
    // here, or its onion size will not match.
    const bool large_onion = field<int32_t>(p, 48) == 1;
    const Area onion{field<uint64_t>(p, 72), field<uint32_t>(p, 80), "onion"};
    const Area garlic{field<uint64_t>(p, 88), field<uint32_t>(p, 96), "garlic"};
    const Area work{field<uint64_t>(p, 104), field<uint32_t>(p, 112), "work"};
    // Each area takes 16 bytes: address, size, then alignment, so onion has them at 72, 80 and 84.
    // Sizes must match exactly; a larger area is refused too.
    const bool refused =
        field<uint32_t>(p, 0) != 128 ||
        garlic.address == 0 || field<uint32_t>(p, 100) != kAreaAlignment || garlic.size != kGarlicSize ||
        onion.address == 0 || field<uint32_t>(p, 84) != kAreaAlignment ||
        onion.size != (large_onion ? kLargeOnionSize : kOnionSize) ||
        work.address == 0 || field<uint32_t>(p, 116) != kAreaAlignment || work.size != kWorkSize ||
        field<uint32_t>(p, 120) > 6 || field<uint32_t>(p, 124) > 7 ||
        field<int32_t>(p, 44) > 1 || field<int32_t>(p, 40) > 0 || field<int32_t>(p, 48) > 1 ||
        field<int32_t>(p, 52) > 1;
    if (refused) {
        return std::nullopt;
    }
    return std::array<Area, 3>{garlic, onion, work};
}

// The result points into the array passed in, so that array must outlive it.
const Area* first_unmapped(const std::array<Area, 3>& areas,
                           const std::function<bool(uint64_t address, uint64_t size)>& mapped) {
    for (const Area& area : areas) {
        if (!mapped(area.address, area.size)) {
            return &area;
        }
    }
    return nullptr;
}

} // namespace Libraries::VrTracker
