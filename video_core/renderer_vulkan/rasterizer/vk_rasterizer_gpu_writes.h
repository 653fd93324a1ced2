#pragma once
// Guest ranges that work queued on the draw pipe will still write. A record is done once the
// pipe's executed position has reached its sequence; the command-processor thread asks before
// it copies a buffer into the constant ring.
#include <cstdint>
#include <vector>

namespace Vulkan {

class PendingGpuWrites {
public:
    // A note whose sequence is decided later (Settle): it never reads as done until then.
    static constexpr uint64_t kUnsettled = UINT64_MAX;

    struct Record {
        uint64_t begin;
        uint64_t end; // exclusive
        uint64_t sequence;
        bool operator==(const Record&) const = default;
    };

    // The first record that overlaps or touches the range takes it in, with `sequence`.
    void Note(uint64_t address, uint64_t size, uint64_t sequence);
    // Whether a record not yet done by `executed` overlaps the range. Every 64th query that
    // passes the bounds first drops the records done by `executed`.
    bool IsPending(uint64_t address, uint64_t size, uint64_t executed);
    // Gives every unsettled record its sequence.
    void Settle(uint64_t sequence);

    const std::vector<Record>& Records() const { return records; }
    uint64_t LowestBegin() const { return lowest_begin; }
    uint64_t HighestEnd() const { return highest_end; }

private:
    void Prune(uint64_t executed);

    std::vector<Record> records;
    uint64_t lowest_begin = UINT64_MAX;
    uint64_t highest_end = 0;
    uint32_t calls = 0;
    bool unsettled = false;
};

} // namespace Vulkan
