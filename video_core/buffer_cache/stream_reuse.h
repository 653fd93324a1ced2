#pragma once
// Small stream reads whose guest bytes did not change since the last copy of the same range in
// the same submission: the copy is still in the ring, so the read gets its offset again. A draw
// that reads the same vertices as the one before then copies nothing and binds what is bound.
// The caller compares guest memory with the earlier copy in place: with the ring itself where
// its memory is cheap to read back, else with the bytes this memo keeps.
// Index ranges have entries of their own: a draw's index range is read again by every draw
// while each draw's constants come at new addresses, which would otherwise push it out every
// few dozen draws and have it copied and bound again.
#include <array>
#include <cstdint>
#include <optional>

namespace VideoCore {

class StreamReuse {
public:
    // Copies of at most this many bytes are remembered.
    static constexpr uint32_t kMaxBytes = 256;
    static constexpr uint32_t kEntries = 32;
    static constexpr uint32_t kIndexEntries = 4;

    // What the range is read as: index ranges never share entries with other reads.
    enum class Use : uint8_t { Data, Indices };

    // An earlier copy of the range: its ring offset, and the bytes it holds when the memo keeps
    // them (null: compare with the ring at that offset).
    struct Candidate {
        uint64_t offset;
        const uint8_t* kept;
    };

    // keep_bytes: keep each copy's bytes here, for a ring in memory that is slow to read.
    explicit StreamReuse(bool keep_bytes = false) : keep(keep_bytes) {}

    bool KeepsBytes() const { return keep; }
    void SetKeepsBytes(bool keep_bytes) {
        keep = keep_bytes;
        entries = {};
    }
    // The copy of `size` bytes of `addr` made for this submission (`tick`) and ring lap, if any.
    // The caller still checks that guest memory holds its bytes.
    std::optional<Candidate> Find(uint64_t addr, uint32_t size, uint64_t tick, uint64_t lap,
                                  Use use = Use::Data) const;
    // Where a new copy of `addr` is read first when the memo keeps bytes (null otherwise); it
    // forgets the range's last copy. Remember follows with the same address.
    uint8_t* Keep(uint64_t addr, Use use = Use::Data);
    // The copy of `size` bytes of `addr` now at `offset` of the ring (read into Keep's bytes
    // when the memo keeps them).
    void Remember(uint64_t addr, uint32_t size, uint64_t offset, uint64_t tick, uint64_t lap,
                  Use use = Use::Data);

private:
    struct Entry {
        uint64_t addr = 0;
        uint64_t tick = 0;
        uint64_t lap = 0;
        uint64_t offset = 0;
        uint32_t size = 0; // 0: empty
    };
    static constexpr uint32_t kAllEntries = kEntries + kIndexEntries;
    static uint32_t Index(uint64_t addr, Use use);

    bool keep;
    std::array<Entry, kAllEntries> entries{};
    std::array<std::array<uint8_t, kMaxBytes>, kAllEntries> bytes{};
};

} // namespace VideoCore
