#include "video_core/renderer_vulkan/vk_range_tracker.h"

#include <algorithm>

namespace Vulkan {

void RangeTracker::Add(const Range& range, Kind kind) {
    RangeMap& map = Map(kind);
    uint64_t first = range.first;
    uint64_t last = range.last;
    auto it = map.lower_bound({range.buffer, first});
    // A range starting before ours may reach into it or end right before it.
    if (it != map.begin()) {
        const auto before = std::prev(it);
        if (before->first.first == range.buffer &&
            (before->second >= first || before->second + 1 == first)) {
            it = before;
        }
    }
    // Swallow every range of the buffer that overlaps or touches [first, last].
    while (it != map.end() && it->first.first == range.buffer &&
           (last == UINT64_MAX || it->first.second <= last + 1)) {
        first = std::min(first, it->first.second);
        last = std::max(last, it->second);
        it = map.erase(it);
    }
    map.emplace(std::pair{range.buffer, first}, last);
}

bool RangeTracker::Overlaps(const Range& range, Kind kind) const {
    const RangeMap& map = Map(kind);
    auto it = map.upper_bound({range.buffer, range.last});
    if (it == map.begin()) {
        return false;
    }
    --it;
    // The last range starting at or before our end: it overlaps when it reaches our start.
    return it->first.first == range.buffer && it->second >= range.first;
}

void RangeTracker::Clear() {
    reads.clear();
    writes.clear();
}

} // namespace Vulkan
