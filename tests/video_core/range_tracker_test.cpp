/*
 * Drives the range tracker with fixed cases and compares what it stores, answers and counts with
 * expected values. Table rows or loops feed ranges through Add; the stored ranges are then read
 * back in tree order and queries are asked inside the ranges, in their gaps and past their ends.
 * Bounds are inclusive on both sides throughout. The larger tests also look at node storage, the
 * occupied and deep masks and the root's colour, to see when nodes are reused and when an
 * unbalanced tree is rebuilt. A small map-based model supplies the expected ranges where a merge
 * history is too long to write out.
 */
#include <algorithm>
#include <bit>
#include <cstdint>
#include <iterator>
#include <map>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include "tests/video_core/range_tracker_checker.h"
#include "video_core/renderer_vulkan/transfer/vk_range_tracker.h"

namespace {

using namespace range_tracker_test;
using Kind = RangeTracker::Kind;

// Differs from handle 1 only above bit 31, so both share every tree.
constexpr uint64_t kTwin = 0x8000'0000'0000'0001ull;

// Kind defaults to Write, so a table row names it only when it adds a read range.
struct Added {
    uint64_t handle, first, last;
    Kind kind = Kind::Write;
};
struct Asked {
    uint64_t handle, first, last;
    Kind kind;
    bool overlaps;
};
// Carries no kind because only write ranges are collected into it. The defaulted comparison is
// what lets whole vectors be compared in one expectation.
struct Stored {
    uint64_t handle, first, last;
    bool operator==(const Stored&) const = default;
};

std::vector<Stored> StoredWrites(const RangeTracker& tracker) {
    std::vector<Stored> out;
    for (const RangeTracker::Range& r : StoredRanges(tracker, Kind::Write)) {
        out.push_back({r.handle, r.first, r.last});
    }
    return out;
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// Stored. The switch back to std::dec matters because std::hex sticks to the stream and would
// print the bounds in hex too.
void PrintTo(const Stored& s, std::ostream* os) {
    *os << std::hex << s.handle << std::dec << " [" << s.first << ", " << s.last << "]";
}

TEST(RangeTracker, MergesAndAnswersOverlaps) {
    struct Case {
        const char* name;
        std::vector<Added> added;
        std::vector<Stored> stored_writes; // in tree order
        std::vector<Asked> asked;
    };
    // A range merges only with ranges it shares a byte with: 0-9 and 10-19 touch but stay two
    // entries. In the merge across many ranges, 25-85 meets 20-29, 40-49, 60-69 and 80-89, so the
    // result runs from 20 to 89, while 0-9 and 100-109 are left as they were.
    const Case cases[] = {
        {"nothing added", {}, {},
         {{1, 0, UINT64_MAX, Kind::Write, false}, {1, 0, UINT64_MAX, Kind::Read, false},
          {0, 0, 0, Kind::Write, false}}},
        {"disjoint ranges stay apart", {{1, 0, 9}, {1, 20, 29}}, {{1, 0, 9}, {1, 20, 29}},
         {{1, 10, 19, Kind::Write, false}, {1, 9, 9, Kind::Write, true}, {1, 19, 20, Kind::Write, true}}},
        {"touching ranges stay apart", {{1, 0, 9}, {1, 10, 19}}, {{1, 0, 9}, {1, 10, 19}},
         {{1, 5, 15, Kind::Write, true}, {1, 10, 10, Kind::Write, true}}},
        {"a bridge merges three", {{1, 0, 9}, {1, 20, 29}, {1, 5, 25}}, {{1, 0, 29}},
         {{1, 12, 12, Kind::Write, true}}},
        {"a bridge over touching ranges merges them", {{1, 0, 99}, {1, 100, 199}, {1, 50, 150}},
         {{1, 0, 199}}, {{1, 199, 199, Kind::Write, true}, {1, 200, 300, Kind::Write, false}}},
        {"a merge across many ranges keeps those beyond it",
         {{1, 0, 9}, {1, 20, 29}, {1, 40, 49}, {1, 60, 69}, {1, 80, 89}, {1, 100, 109},
          {1, 25, 85}},
         {{1, 0, 9}, {1, 20, 89}, {1, 100, 109}},
         {{1, 10, 19, Kind::Write, false}, {1, 90, 99, Kind::Write, false}}},
        {"a range widening one stored range on both sides", {{1, 10, 19}, {1, 40, 49}, {1, 5, 25}},
         {{1, 5, 25}, {1, 40, 49}}, {{1, 26, 39, Kind::Write, false}}},
        {"a range inside another changes nothing", {{1, 0, 99}, {1, 10, 19}}, {{1, 0, 99}},
         {{1, 99, 200, Kind::Write, true}, {1, 100, 200, Kind::Write, false},
          {1, 0, 99, Kind::Read, false}}},
        {"handles and kinds are kept apart", {{1, 0, 9}, {2, 10, 19, Kind::Read}}, {{1, 0, 9}},
         {{2, 0, 9, Kind::Write, false}, {1, 0, 9, Kind::Read, false}, {2, 15, 15, Kind::Read, true}}},
        {"handles sharing a tree never merge", {{1, 0, 99}, {kTwin, 50, 150}, {1, 100, 120}},
         {{1, 0, 99}, {1, 100, 120}, {kTwin, 50, 150}},
         {{1, 121, 200, Kind::Write, false}, {kTwin, 0, 49, Kind::Write, false},
          {kTwin, 150, 150, Kind::Write, true}}},
        {"a range up to the last byte", {{1, 100, UINT64_MAX}, {1, 0, 99}, {1, 50, UINT64_MAX}},
         {{1, 0, UINT64_MAX}},
         {{1, 50, 60, Kind::Write, true}, {1, UINT64_MAX, UINT64_MAX, Kind::Write, true}}},
        {"an earlier range ending before a later start", {{1, 0, 9}, {1, 50, 59}},
         {{1, 0, 9}, {1, 50, 59}}, {{1, 10, 49, Kind::Write, false}, {1, 40, 50, Kind::Write, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RangeTracker tracker;
        for (const Added& a : c.added) {
            tracker.Add({a.handle, a.first, a.last}, a.kind);
            // Checked after each Add, so a failure points at the insert that broke the tree. A
            // failed ASSERT leaves the whole test, so later rows do not run.
            ASSERT_EQ(CheckStructure(tracker), "");
        }
        EXPECT_EQ(StoredWrites(tracker), c.stored_writes);
        // Read ranges must not be counted here: the row that adds a read range for handle 2 still
        // expects one write.
        EXPECT_EQ(tracker.Count(Kind::Write), c.stored_writes.size());
        for (const Asked& q : c.asked) {
            EXPECT_EQ(tracker.Overlaps({q.handle, q.first, q.last}, q.kind), q.overlaps)
                << q.handle << " [" << q.first << ", " << q.last << "]";
        }
        tracker.Clear();
        EXPECT_FALSE(tracker.Overlaps({1, 0, UINT64_MAX}, Kind::Write));
        EXPECT_EQ(CheckStructure(tracker), "");
    }
}

// Disjoint ranges of one handle, enough to give every tree some depth.
void FillBuckets(RangeTracker& tracker, uint64_t handles, uint64_t per_handle) {
    // Each range covers 8 bytes and leaves 8 free, as in 0-7, 16-23, 32-39, so nothing merges and
    // the stored count equals the number of Adds. Going through the handles in the inner loop
    // interleaves the inserts of different trees. Odd handles write and even ones read.
    for (uint64_t i = 0; i < per_handle; ++i) {
        for (uint64_t h = 1; h <= handles; ++h) {
            tracker.Add({h, i * 16, i * 16 + 7}, h % 2 ? Kind::Write : Kind::Read);
        }
    }
}

TEST(RangeTracker, ClearEmptiesEveryTreeAndReusesItsNodes) {
    RangeTracker tracker;
    FillBuckets(tracker, 200, 20);
    ASSERT_EQ(CheckStructure(tracker), "");
    EXPECT_NE(tracker.Deep(), 0u);
    // Storage size after the first fill, the mark that the second fill must hit exactly.
    const size_t grown = tracker.Nodes().size();

    tracker.Clear();
    EXPECT_EQ(tracker.Occupied(), 0u);
    EXPECT_EQ(tracker.Deep(), 0u);
    EXPECT_EQ(tracker.Count(Kind::Read) + tracker.Count(Kind::Write), 0u);
    // Asks for both kinds although each handle was filled with only one, so a range left behind
    // under the wrong kind would show as well.
    for (uint64_t h = 1; h <= 200; ++h) {
        EXPECT_FALSE(tracker.Overlaps({h, 0, UINT64_MAX}, Kind::Read));
        EXPECT_FALSE(tracker.Overlaps({h, 0, UINT64_MAX}, Kind::Write));
    }
    ASSERT_EQ(CheckStructure(tracker), "");

    // A bucket's first range goes into its root slot, nothing is allocated.
    const size_t free_before = tracker.FreeNodes().size();
    const uint32_t tree = RangeTracker::TreeOf(7, Kind::Write);
    tracker.Add({7, 100, 200}, Kind::Write);
    // Tree numbers start at 1, so tree n owns bit n - 1. The 64-bit one is needed because write
    // trees lie above the 32 read trees: tree 33 is bit 32, which a 32-bit shift cannot reach.
    EXPECT_EQ(tracker.Occupied(), uint64_t{1} << (tree - 1));
    EXPECT_EQ(tracker.Deep(), 0u);
    // A tree's number is also the node index of its root, so the first range can be read there
    // directly.
    EXPECT_EQ(tracker.Nodes()[tree].first, 100u);
    EXPECT_EQ(tracker.Nodes()[tree].link, 0u);
    EXPECT_EQ(tracker.FreeNodes().size(), free_before);

    // Filling again takes the released nodes instead of growing the storage.
    tracker.Clear();
    FillBuckets(tracker, 200, 20);
    ASSERT_EQ(CheckStructure(tracker), "");
    // The same inserts in the same order need as many nodes as before; any growth would mean that
    // Clear had lost some.
    EXPECT_EQ(tracker.Nodes().size(), grown);
    EXPECT_EQ(tracker.Count(Kind::Read) + tracker.Count(Kind::Write), 200u * 20u);
}

TEST(RangeTracker, InsertsAfterAnUnbalancingMergeStayCorrect) {
    RangeTracker tracker;
    const uint32_t tree = RangeTracker::TreeOf(1, Kind::Write);
    // Stores 0-4, 10-14 and so on up to 2550-2554. The five free bytes after each range leave room
    // for the inserts further down.
    for (uint64_t i = 0; i < 256; ++i) {
        tracker.Add({1, i * 10, i * 10 + 4}, Kind::Write);
    }
    ASSERT_EQ(CheckStructure(tracker), "");
    // A balanced red-black tree has a black root, which leaves a red root free to serve as the
    // mark for an unbalanced one.
    ASSERT_FALSE(tracker.Nodes()[tree].Red()) << "inserts alone keep the tree balanced";

    // Swallowing 50 stored ranges erases black nodes, which is not rebalanced.
    tracker.Add({1, 1000, 1499}, Kind::Write);
    ASSERT_TRUE(tracker.Nodes()[tree].Red()) << "the root marks the tree unbalanced";
    ASSERT_EQ(CheckStructure(tracker), "");
    // 1000-1499 covers the ranges for i = 100 to 149; number 99 ends at 994 and number 150 starts
    // at 1500, so both stay. The 50 covered ranges become one, which leaves 207.
    EXPECT_EQ(tracker.Count(Kind::Write), 256u - 50u + 1u);

    // Both in the gaps and far beyond the stored ranges, in ascending order
    // (the worst case for an unbalanced tree). The spine this grows gets the
    // tree rebuilt, balanced again.
    for (uint64_t i = 0; i < 2000; ++i) {
        // For i below 256 this falls into a gap, as 6-8 does between 0-4 and 10-14. For i = 100 to
        // 149 it lies inside the merged range and changes nothing, and from i = 256 on it lies
        // beyond the earlier ranges.
        tracker.Add({1, i * 10 + 6, i * 10 + 8}, Kind::Write);
    }
    ASSERT_EQ(CheckStructure(tracker), "");
    EXPECT_FALSE(tracker.Nodes()[tree].Red());
    for (uint64_t i = 0; i < 2000; ++i) {
        // Byte i * 10 + 5 sits between the two series of ranges, so only the big merge can cover
        // it: 1005 is covered, 995 and 1505 are not.
        const bool swallowed = i * 10 >= 1000 && i * 10 < 1500;
        ASSERT_EQ(tracker.Overlaps({1, i * 10 + 5, i * 10 + 5}, Kind::Write), swallowed) << i;
        ASSERT_TRUE(tracker.Overlaps({1, i * 10 + 7, i * 10 + 7}, Kind::Write)) << i;
    }

    // A clear makes the tree balanced again.
    RangeTracker cleared = tracker;
    cleared.Clear();
    cleared.Add({1, 0, 9}, Kind::Write);
    cleared.Add({1, 20, 29}, Kind::Write);
    cleared.Add({1, 40, 49}, Kind::Write);
    EXPECT_FALSE(cleared.Nodes()[tree].Red());
    EXPECT_EQ(CheckStructure(cleared), "");

    // So does a merge that erases every node: the tree empties and its root is
    // written anew.
    tracker.Add({1, 0, UINT64_MAX}, Kind::Write);
    // The extra parentheses keep the commas in the braces from splitting the macro's arguments.
    EXPECT_EQ(StoredWrites(tracker), (std::vector<Stored>{{1, 0, UINT64_MAX}}));
    EXPECT_FALSE(tracker.Nodes()[tree].Red());
    EXPECT_EQ(tracker.Deep(), 0u);
    EXPECT_EQ(CheckStructure(tracker), "");
}

// One handle's ranges, merged as the tracker must merge them.
class ModelRanges {
public:
    void Add(uint64_t first, uint64_t last) {
        // Finds the first range starting after the new one. Stored ranges are disjoint, so just
        // one earlier range can reach into it, and the step back takes that in, including one with
        // the same start. Adding 5-25 to 0-9 and 20-29 lands on 20, steps back to 0 since 9 >= 5,
        // absorbs both and stores 0-29.
        auto it = ranges.upper_bound(first);
        if (it != ranges.begin() && std::prev(it)->second >= first) {
            --it;
        }
        while (it != ranges.end() && it->first <= last) {
            first = std::min(first, it->first);
            last = std::max(last, it->second);
            it = ranges.erase(it);
        }
        // The key is free by now, since a range with this start was erased in the loop; emplace
        // would otherwise keep the old entry and drop the new one.
        ranges.emplace(first, last);
    }
    std::vector<Stored> Of(uint64_t handle) const {
        std::vector<Stored> out;
        for (const auto& [first, last] : ranges) {
            out.push_back({handle, first, last});
        }
        return out;
    }

private:
    // Maps first byte to last byte, both inclusive. The ranges never overlap, so order by start is
    // also order by end.
    std::map<uint64_t, uint64_t> ranges;
};

TEST(RangeTracker, DeepInsertsRebuildAnUnbalancedTree) {
    enum class Order { Ascending, Descending, AscendingWithBridges };
    struct Case {
        const char* name;
        uint64_t prefill; // ranges stored before the unbalancing merge
        Order order;
        int whole_rebuilds;   // at least this many times balanced again
        int subtree_rebuilds; // at least this many times shallower, still unbalanced
    };
    const Case cases[] = {
        {"ascending after one merge", 16, Order::Ascending, 1, 0},
        {"descending after one merge", 16, Order::Descending, 1, 0},
        // Every 100th write bridges the two before it, so merges keep erasing
        // nodes and the tree keeps going unbalanced between rebuilds.
        {"ascending with a bridging merge every 100 writes", 16, Order::AscendingWithBridges, 2, 1},
        // The spine is small beside the rest of the tree: only it is rebuilt
        // at first, the whole tree once the spine's share has grown.
        {"ascending after one merge in a large tree", 4000, Order::Ascending, 1, 1},
    };
    constexpr uint64_t kWrites = 10000;
    // Leaves room for the descending case to count down without wrapping: its last write starts at
    // kBase - 10000 * 16, which is 16.
    constexpr uint64_t kBase = (kWrites + 1) * 16;
    const uint32_t tree = RangeTracker::TreeOf(1, Kind::Write);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RangeTracker tracker;
        ModelRanges model;
        // Feeds tracker and model from one place so the two cannot drift apart.
        const auto add = [&](uint64_t first, uint64_t last) {
            tracker.Add({1, first, last}, Kind::Write);
            model.Add(first, last);
        };
        for (uint64_t i = 0; i < c.prefill; ++i) {
            add(kBase + i * 16, kBase + i * 16 + 7);
        }
        // The last byte is the first byte of prefilled range 4, so ranges 0 to 4 collapse into one
        // ending at kBase + 71. Erasing those nodes is what unbalances the tree.
        add(kBase, kBase + 4 * 16);
        ASSERT_TRUE(tracker.Nodes()[tree].Red()) << "the merge left the tree unbalanced";

        int whole = 0;
        int subtree = 0;
        uint32_t height = TreeHeight(tracker, tree);
        for (uint64_t i = 0; i < kWrites; ++i) {
            // Read before the write, because the write itself may rebuild the tree and clear the
            // mark.
            const bool was_unbalanced = tracker.Nodes()[tree].Red();
            // Ascending writes start right behind the prefill and descending ones just below
            // kBase, both 16 bytes apart, so a plain write never meets a stored range.
            const uint64_t at = c.order == Order::Descending ? kBase - (i + 1) * 16
                                                             : kBase + (c.prefill + i) * 16;
            const bool bridge = c.order == Order::AscendingWithBridges && i % 100 == 99;
            if (bridge) {
                // Spans exactly the two writes before it: at i = 99 it runs from the first byte of
                // write 97 to the last byte of write 98. Nothing is stored at this step's own
                // position.
                add(at - 2 * 16, at - 16 + 7);
            } else {
                add(at, at + 7);
            }
            const uint32_t previous = height;
            height = TreeHeight(tracker, tree);
            if (was_unbalanced) {
                // An unbalanced insert that merges nothing never lowers the
                // tree; only a rebuild does.
                whole += !tracker.Nodes()[tree].Red();
                // Bridges are left out because erasing nodes can lower the tree without any
                // rebuild.
                subtree += !bridge && tracker.Nodes()[tree].Red() && height < previous;
            }
            ASSERT_LE(height, RangeTracker::DepthBound(tracker.Nodes().size()))
                << "after write " << i;
            // This is the same step as the bridge, so in the bridging case the structure is
            // checked right after each merge.
            if (i % 100 == 99) {
                ASSERT_EQ(CheckStructure(tracker), "") << "after write " << i;
            }
        }
        EXPECT_GE(whole, c.whole_rebuilds);
        EXPECT_GE(subtree, c.subtree_rebuilds);
        ASSERT_EQ(CheckStructure(tracker), "");
        const std::vector<Stored> expected = model.Of(1);
        ASSERT_EQ(StoredWrites(tracker), expected);
        EXPECT_EQ(tracker.Count(Kind::Write), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            const Stored& s = expected[i];
            ASSERT_TRUE(tracker.Overlaps({1, s.last, s.last}, Kind::Write)) << s.last;
            // Asks about the whole gap to the next range, such as 24-31 between 16-23 and 32-39.
            // Without the condition, touching ranges would give a query whose first byte lies
            // after its last.
            if (i + 1 < expected.size() && s.last + 1 < expected[i + 1].first) {
                ASSERT_FALSE(tracker.Overlaps({1, s.last + 1, expected[i + 1].first - 1},
                                              Kind::Write))
                    << s.last + 1;
            }
        }
        if (!tracker.Nodes()[tree].Red()) {
            // Balanced again, so red-black inserts hold it to 2 * log2(n + 1).
            EXPECT_LE(height, 2 * std::bit_width(expected.size()));
        }
    }
}

TEST(RangeTracker, StopsWhenNodeIndicesRunOut) {
    // One handle's tree takes every node index there is.
    RangeTracker tracker;
    // The root slots take kTrees of the indices, and this tree can use just one of them, its own
    // root. With 100 nodes and 64 trees, 100 - 64 + 1 = 37 ranges would fit.
    const uint64_t fits = RangeTracker::kMaxNodes - RangeTracker::kTrees + 1;
    for (uint64_t i = 0; i < fits; ++i) {
        // One-byte ranges with a free byte between them, so none merge and each takes a node.
        tracker.Add({1, i * 2, i * 2}, Kind::Write);
    }
    // One more than kMaxNodes because entry 0 exists too, while tree numbers start at 1.
    ASSERT_EQ(tracker.Nodes().size(), size_t{RangeTracker::kMaxNodes} + 1);
    EXPECT_TRUE(tracker.Overlaps({1, (fits - 1) * 2, (fits - 1) * 2}, Kind::Write));
    // Growth in place and another bucket's root slot need no new node; a
    // merge of two ranges frees one, which the next new range takes.
    tracker.Add({1, (fits - 1) * 2, (fits - 1) * 2 + 1}, Kind::Write);
    tracker.Add({1, 0, 0}, Kind::Read);
    // Joins the ranges at 0 and 2 into one, which releases the node that the next Add needs.
    tracker.Add({1, 0, 2}, Kind::Write);
    tracker.Add({1, fits * 2 + 10, fits * 2 + 10}, Kind::Write);
    ASSERT_EQ(tracker.Nodes().size(), size_t{RangeTracker::kMaxNodes} + 1);
    // The statement runs in a child process, so its exit leaves this tracker unchanged for the
    // steps below. The text is matched against what the child writes to stderr.
    EXPECT_EXIT(tracker.Add({1, fits * 2 + 20, fits * 2 + 20}, Kind::Write),
                testing::ExitedWithCode(23), "node indices exhausted");
    // Clearing gives the indices back.
    tracker.Clear();
    for (uint64_t i = 0; i < fits; ++i) {
        // Handle 2 hashes to a different tree than handle 1, so nodes released by one tree must be
        // usable by another.
        tracker.Add({2, i * 2, i * 2}, Kind::Write);
    }
    EXPECT_EQ(tracker.Nodes().size(), size_t{RangeTracker::kMaxNodes} + 1);
}

} // namespace
