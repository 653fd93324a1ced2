#include "video_core/buffer_cache/stream_reuse.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace VideoCore {

uint32_t StreamReuse::Index(uint64_t addr) {
    constexpr uint32_t kBits = std::countr_zero(kEntries);
    return static_cast<uint32_t>((addr * 0x9E3779B97F4A7C15ull) >> (64 - kBits));
}

std::optional<uint64_t> StreamReuse::Find(uint64_t addr, std::span<const uint8_t> bytes,
                                          uint64_t tick, uint64_t lap) const {
    const Entry& entry = entries[Index(addr)];
    // A later submission may find the ring space handed out again once the GPU passed it, and
    // so may a later lap.
    if (bytes.empty() || entry.size != bytes.size() || entry.addr != addr || entry.tick != tick ||
        entry.lap != lap || std::memcmp(entry.bytes.data(), bytes.data(), bytes.size()) != 0) {
        return std::nullopt;
    }
    return entry.offset;
}

void StreamReuse::Remember(uint64_t addr, std::span<const uint8_t> bytes, uint64_t offset,
                           uint64_t tick, uint64_t lap) {
    Entry& entry = entries[Index(addr)];
    if (bytes.empty() || bytes.size() > kMaxBytes) {
        entry.size = 0;
        return;
    }
    entry.addr = addr;
    entry.tick = tick;
    entry.lap = lap;
    entry.offset = offset;
    entry.size = static_cast<uint32_t>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), entry.bytes.begin());
}

} // namespace VideoCore
