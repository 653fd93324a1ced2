#pragma once
// Small stream reads whose guest bytes did not change since the last copy of the same range in
// the same submission: the copy is still in the ring, so the read gets its offset again. A draw
// that reads the same vertices as the one before then copies nothing and binds what is bound.
#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace VideoCore {

class StreamReuse {
public:
    // Copies of at most this many bytes are remembered, with their bytes.
    static constexpr uint32_t kMaxBytes = 256;
    static constexpr uint32_t kEntries = 32;

    // Where the ring holds `bytes` of `addr` for this submission (`tick`) and ring lap: the
    // offset of an earlier copy whose bytes equal them, else none.
    std::optional<uint64_t> Find(uint64_t addr, std::span<const uint8_t> bytes, uint64_t tick,
                                 uint64_t lap) const;
    // The copy of `bytes` of `addr` now at `offset` of the ring.
    void Remember(uint64_t addr, std::span<const uint8_t> bytes, uint64_t offset, uint64_t tick,
                  uint64_t lap);

private:
    struct Entry {
        uint64_t addr = 0;
        uint64_t tick = 0;
        uint64_t lap = 0;
        uint64_t offset = 0;
        uint32_t size = 0; // 0: empty
        std::array<uint8_t, kMaxBytes> bytes;
    };
    static uint32_t Index(uint64_t addr);

    std::array<Entry, kEntries> entries{};
};

} // namespace VideoCore
