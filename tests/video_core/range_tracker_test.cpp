#include <vector>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/vk_range_tracker.h"

namespace {

using Vulkan::RangeTracker;
using Kind = RangeTracker::Kind;

struct Added {
    uint64_t buffer, first, last;
    Kind kind = Kind::Write;
};
struct Asked {
    uint64_t buffer, first, last;
    Kind kind;
    bool overlaps;
};

TEST(RangeTracker, MergesAndAnswersOverlaps) {
    struct Case {
        const char* name;
        std::vector<Added> added;
        size_t merged_writes;
        std::vector<Asked> asked;
    };
    const Case cases[] = {
        {"disjoint ranges stay apart", {{1, 0, 9}, {1, 20, 29}}, 2,
         {{1, 10, 19, Kind::Write, false}, {1, 9, 9, Kind::Write, true}, {1, 19, 20, Kind::Write, true}}},
        {"touching ranges merge", {{1, 0, 9}, {1, 10, 19}}, 1, {{1, 5, 15, Kind::Write, true}}},
        {"a bridge merges three", {{1, 0, 9}, {1, 20, 29}, {1, 5, 25}}, 1,
         {{1, 12, 12, Kind::Write, true}}},
        {"a range inside another changes nothing", {{1, 0, 99}, {1, 10, 19}}, 1,
         {{1, 99, 200, Kind::Write, true}, {1, 100, 200, Kind::Write, false}}},
        {"buffers and kinds are kept apart", {{1, 0, 9}, {2, 10, 19, Kind::Read}}, 1,
         {{2, 0, 9, Kind::Write, false}, {1, 0, 9, Kind::Read, false}, {2, 15, 15, Kind::Read, true}}},
        {"a range up to the last byte", {{1, 100, UINT64_MAX}, {1, 0, 99}}, 1,
         {{1, 50, 60, Kind::Write, true}, {1, UINT64_MAX, UINT64_MAX, Kind::Write, true}}},
        {"an earlier range ending before a later start", {{1, 0, 9}, {1, 50, 59}}, 2,
         {{1, 10, 49, Kind::Write, false}, {1, 40, 50, Kind::Write, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RangeTracker tracker;
        for (const Added& a : c.added) {
            tracker.Add({a.buffer, a.first, a.last}, a.kind);
        }
        EXPECT_EQ(tracker.Count(Kind::Write), c.merged_writes);
        for (const Asked& q : c.asked) {
            EXPECT_EQ(tracker.Overlaps({q.buffer, q.first, q.last}, q.kind), q.overlaps)
                << q.buffer << " [" << q.first << ", " << q.last << "]";
        }
        tracker.Clear();
        EXPECT_FALSE(tracker.Overlaps({1, 0, UINT64_MAX}, Kind::Write));
    }
}

} // namespace
