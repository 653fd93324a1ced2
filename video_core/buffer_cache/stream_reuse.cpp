/*
 * Remembers recent copies in a small table with one slot per hash value, where a newer copy
 * replaces the older one. Find gives a copy back only on an exact match of range, submission and
 * lap; for a new copy, Keep empties the slot and Remember fills it.
 */
#include "video_core/buffer_cache/stream_reuse.h"

#include <bit>

namespace VideoCore {

uint32_t StreamReuse::Index(uint64_t addr, Use use) {
    static_assert(std::has_single_bit(kEntries) && std::has_single_bit(kIndexEntries));
    const uint64_t hash = addr * 0x9E3779B97F4A7C15ull;
    if (use == Use::Indices) {
        // The top 2 bits pick slots 32 to 35 for index ranges, while the top 5 bits pick 0 to 31
        // for other reads.
        return kEntries + static_cast<uint32_t>(hash >> (64 - std::countr_zero(kIndexEntries)));
    }
    return static_cast<uint32_t>(hash >> (64 - std::countr_zero(kEntries)));
}

std::optional<StreamReuse::Candidate> StreamReuse::Find(uint64_t addr, uint32_t size,
                                                        uint64_t tick, uint64_t lap,
                                                        Use use) const {
    const uint32_t index = Index(addr, use);
    const Entry& entry = entries[index];
    // A later submission may find the ring space handed out again once the GPU passed it, and
    // so may a later lap.
    if (size == 0 || entry.size != size || entry.addr != addr || entry.tick != tick ||
        entry.lap != lap) {
        return std::nullopt;
    }
    return Candidate{entry.offset, keep ? bytes[index].data() : nullptr};
}

uint8_t* StreamReuse::Keep(uint64_t addr, Use use) {
    const uint32_t index = Index(addr, use);
    // Emptied before the caller overwrites the kept bytes, so the old entry cannot match them.
    entries[index].size = 0;
    return keep ? bytes[index].data() : nullptr;
}

void StreamReuse::Remember(uint64_t addr, uint32_t size, uint64_t offset, uint64_t tick,
                           uint64_t lap, Use use) {
    Entry& entry = entries[Index(addr, use)];
    if (size == 0 || size > kMaxBytes) {
        entry.size = 0;
        return;
    }
    entry = {addr, tick, lap, offset, size};
}

} // namespace VideoCore
