#include "video_core/buffer_cache/stream_reuse.h"

#include <bit>

namespace VideoCore {

uint32_t StreamReuse::Index(uint64_t addr) {
    constexpr uint32_t kBits = std::countr_zero(kEntries);
    return static_cast<uint32_t>((addr * 0x9E3779B97F4A7C15ull) >> (64 - kBits));
}

std::optional<StreamReuse::Candidate> StreamReuse::Find(uint64_t addr, uint32_t size,
                                                        uint64_t tick, uint64_t lap) const {
    const uint32_t index = Index(addr);
    const Entry& entry = entries[index];
    // A later submission may find the ring space handed out again once the GPU passed it, and
    // so may a later lap.
    if (size == 0 || entry.size != size || entry.addr != addr || entry.tick != tick ||
        entry.lap != lap) {
        return std::nullopt;
    }
    return Candidate{entry.offset, keep ? bytes[index].data() : nullptr};
}

uint8_t* StreamReuse::Keep(uint64_t addr) {
    const uint32_t index = Index(addr);
    entries[index].size = 0;
    return keep ? bytes[index].data() : nullptr;
}

void StreamReuse::Remember(uint64_t addr, uint32_t size, uint64_t offset, uint64_t tick,
                           uint64_t lap) {
    Entry& entry = entries[Index(addr)];
    if (size == 0 || size > kMaxBytes) {
        entry.size = 0;
        return;
    }
    entry = {addr, tick, lap, offset, size};
}

} // namespace VideoCore
