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

    // What says, without reading them, that the guest bytes are still those of the copy: the
    // range's clean stamp (MemoryTracker::CleanStamp) and the image-readback count taken before
    // the bytes were read.
    struct Unchanged {
        uint64_t stamp = 0;
        uint64_t readbacks = 0;
        bool operator==(const Unchanged&) const = default;
    };
    // Marks the remembered copy of [addr, addr + size) with the facts taken before its bytes
    // were last read (none: it must be read again).
    void Stamp(uint64_t addr, uint32_t size, std::optional<Unchanged> facts);
    // The offset of the copy of [addr, addr + size) for this submission and lap when it was
    // stamped with these facts: the bytes are the copy's without reading them.
    std::optional<uint64_t> FindUnchanged(uint64_t addr, uint32_t size, const Unchanged& facts,
                                          uint64_t tick, uint64_t lap) const;
    // Unstamped reuses of one copy after which its range is worth watching: the stages of one
    // draw often read one record twice, a buffer that later draws read again goes past that.
    static constexpr uint32_t kWatchAfterReuses = 2;
    // Counts an unstamped reuse of the copy of [addr, addr + size); true exactly when it makes
    // kWatchAfterReuses.
    bool ReusedEnoughToWatch(uint64_t addr, uint32_t size);

private:
    struct Entry {
        uint64_t addr = 0;
        uint64_t tick = 0;
        uint64_t lap = 0;
        uint64_t offset = 0;
        uint32_t size = 0; // 0: empty
        bool stamped = false;
        uint32_t unstamped_reuses = 0;
        Unchanged facts;
        std::array<uint8_t, kMaxBytes> bytes;
    };
    static uint32_t Index(uint64_t addr);

    std::array<Entry, kEntries> entries{};
};

} // namespace VideoCore
