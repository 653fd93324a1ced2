#pragma once
// Buffer byte ranges accessed since the last barrier, per buffer and kind,
// merged where they overlap or touch.
#include <cstdint>
#include <map>
#include <utility>

namespace Vulkan {

class RangeTracker {
public:
    enum class Kind : uint32_t { Read = 1, Write = 2 };
    struct Range {
        uint64_t buffer; // the buffer's identity
        uint64_t first;  // inclusive
        uint64_t last;   // inclusive
    };

    void Add(const Range& range, Kind kind);
    bool Overlaps(const Range& range, Kind kind) const;
    void Clear();
    // Merged ranges of one kind, for tests.
    size_t Count(Kind kind) const { return Map(kind).size(); }

private:
    // (buffer, first) -> last
    using RangeMap = std::map<std::pair<uint64_t, uint64_t>, uint64_t>;
    RangeMap& Map(Kind kind) { return kind == Kind::Read ? reads : writes; }
    const RangeMap& Map(Kind kind) const { return kind == Kind::Read ? reads : writes; }

    RangeMap reads;
    RangeMap writes;
};

} // namespace Vulkan
