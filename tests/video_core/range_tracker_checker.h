/*
 * Walks a range tracker's node array from outside and reports whether its trees, occupancy bits
 * and free list agree. Trees are numbered from 1, with 1 to 32 for reads and 33 to 64 for writes;
 * the root of tree n is node n, its occupancy bit is n - 1, and index 0 stands for no node.
 * TreeRanges and TreeHeight each walk one tree, StoredRanges joins the trees of one kind, and
 * CheckStructure tests the links first and then uses TreeRanges to test the order. The functions
 * only read, and the tracker must not change during a call.
 */
#pragma once
// Reads a range tracker's nodes and checks the structure they must keep.
#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "video_core/renderer_vulkan/transfer/vk_range_tracker.h"

namespace range_tracker_test {

using Vulkan::RangeTracker;

// Tree 32 is the last read tree and 33 the first write tree, matching the bases in StoredRanges.
inline RangeTracker::Kind KindOfTree(uint32_t tree) {
    return tree > 32 ? RangeTracker::Kind::Write : RangeTracker::Kind::Read;
}

// Stored ranges of one tree in order (empty when the tree is unused).
inline std::vector<RangeTracker::Range> TreeRanges(const RangeTracker& tracker, uint32_t tree) {
    std::vector<RangeTracker::Range> out;
    // A root slot exists even when its tree is empty, so only this bit tells whether it holds a
    // range. The 64-bit one is needed for shifts up to 63, and tree must be at least 1 or the
    // shift count wraps.
    if (!(tracker.Occupied() & (uint64_t{1} << (tree - 1)))) {
        return out;
    }
    const auto nodes = tracker.Nodes();
    std::vector<uint32_t> stack;
    uint32_t at = tree;
    // Bounded so that a cycle shows as a failure instead of a hang.
    while (at != 0 || !stack.empty()) {
        while (at != 0) {
            // A node is either already output or waiting on the stack, so in a proper tree the sum
            // stays below the node count. On a cycle the list is cut off here and returned as it
            // is.
            if (out.size() + stack.size() > nodes.size()) {
                return out;
            }
            stack.push_back(at);
            at = nodes[at].Left();
        }
        // With no left child remaining, the top of the stack is the next range in order; its right
        // subtree follows it.
        at = stack.back();
        stack.pop_back();
        out.push_back({nodes[at].handle, nodes[at].first, nodes[at].last});
        at = nodes[at].Right();
    }
    return out;
}

// Nodes on the longest path from a tree's root (0 for an empty tree).
inline uint32_t TreeHeight(const RangeTracker& tracker, uint32_t tree) {
    if (!(tracker.Occupied() & (uint64_t{1} << (tree - 1)))) {
        return 0;
    }
    const auto nodes = tracker.Nodes();
    uint32_t height = 0;
    size_t visits = 0; // bounded so that a cycle ends the walk
    // The root starts at depth 1, so a tree with only its root has height 1.
    std::vector<std::pair<uint32_t, uint32_t>> stack{{tree, 1}};
    while (!stack.empty() && visits++ < nodes.size()) {
        const auto [at, depth] = stack.back();
        stack.pop_back();
        height = std::max(height, depth);
        for (const uint32_t child : {nodes[at].Left(), nodes[at].Right()}) {
            if (child != 0) {
                stack.push_back({child, depth + 1});
            }
        }
    }
    return height;
}

// Stored ranges of one kind, tree by tree.
inline std::vector<RangeTracker::Range> StoredRanges(const RangeTracker& tracker,
                                                     RangeTracker::Kind kind) {
    std::vector<RangeTracker::Range> out;
    const uint32_t base = kind == RangeTracker::Kind::Write ? 33 : 1;
    // Order holds inside each tree only; the trees are simply joined one after another, so a
    // caller comparing with a sorted list has to sort first.
    for (uint32_t tree = base; tree < base + 32; ++tree) {
        for (const auto& range : TreeRanges(tracker, tree)) {
            out.push_back(range);
        }
    }
    return out;
}

// The first broken rule, or an empty string.
inline std::string CheckStructure(const RangeTracker& tracker) {
    const auto nodes = tracker.Nodes();
    // The size is tested first so that reading node 0 is valid. A link written to the null node
    // would show up here.
    if (nodes.size() < RangeTracker::kTrees + 1 || nodes[0].link != 0) {
        return "the null node or a root slot is missing or linked";
    }
    // 0 unseen, 1 live in a tree, 2 waiting on the free list.
    std::vector<uint8_t> seen(nodes.size(), 0);
    for (uint32_t tree = 1; tree <= RangeTracker::kTrees; ++tree) {
        const uint64_t bit = uint64_t{1} << (tree - 1);
        if (!(tracker.Occupied() & bit)) {
            if (nodes[tree].Left() != 0 || nodes[tree].Right() != 0) {
                return fmt::format("empty tree {} still links children", tree);
            }
            continue;
        }
        const RangeTracker::Node& root = nodes[tree];
        if (root.Parent() != 0) {
            return fmt::format("root {} has a parent", tree);
        }
        // Checked in one direction only: a deep bit may stay set on a tree that has shrunk to its
        // root, but nodes below a root without the bit are an error.
        if ((root.Left() != 0 || root.Right() != 0) && !(tracker.Deep() & bit)) {
            return fmt::format("tree {} has nodes below its root but no deep bit", tree);
        }
        // A red root marks a tree that is exempt from the colour rules. Its links, order and
        // overlaps are still checked.
        const bool balanced = !root.Red();
        // -1 means not measured yet; the first missing child sets it and later ones must match. A
        // black root with a single black child fails, since its paths count 1 and 2 black nodes.
        int black_height = -1;
        struct Visit {
            uint32_t index;
            int blacks; // black nodes above, root counted
        };
        std::vector<Visit> stack{{tree, 0}};
        while (!stack.empty()) {
            const Visit v = stack.back();
            stack.pop_back();
            const RangeTracker::Node& node = nodes[v.index];
            // The marks carry over from tree to tree, so this catches a node shared by two trees
            // as well as a cycle, and it also keeps the walk finite.
            if (seen[v.index] != 0) {
                return fmt::format("node {} is reached twice", v.index);
            }
            seen[v.index] = 1;
            // A range stored in a tree other than the one its handle and kind map to would not be
            // found by looking in the mapped tree.
            if (RangeTracker::TreeOf(node.handle, KindOfTree(tree)) != tree) {
                return fmt::format("node {} of handle {:#x} is in tree {}", v.index, node.handle,
                                   tree);
            }
            // Both ends are inclusive, so first == last is a valid range of one unit.
            if (node.first > node.last) {
                return fmt::format("node {} holds an empty range", v.index);
            }
            const bool black = v.index == tree || !node.Red();
            const int blacks = v.blacks + (black ? 1 : 0);
            for (const uint32_t child : {node.Left(), node.Right()}) {
                if (child == 0) {
                    if (balanced && black_height < 0) {
                        black_height = blacks;
                    } else if (balanced && black_height != blacks) {
                        return fmt::format("tree {} has paths of {} and {} black nodes", tree,
                                           black_height, blacks);
                    }
                    continue;
                }
                // Tested before the child is used as an index. Root slots are fixed, so none of
                // them may appear as a child.
                if (child <= RangeTracker::kTrees || child >= nodes.size()) {
                    return fmt::format("node {} has child {} out of range", v.index, child);
                }
                if (nodes[child].Parent() != v.index) {
                    return fmt::format("node {}'s parent link is {}, not {}", child,
                                       nodes[child].Parent(), v.index);
                }
                if (balanced && !black && nodes[child].Red()) {
                    return fmt::format("red node {} has red child {} in tree {}", v.index, child,
                                       tree);
                }
                stack.push_back({child, blacks});
            }
        }
        // TreeRanges follows links without testing their range, so it comes after the walk that
        // has checked them.
        const auto ranges = TreeRanges(tracker, tree);
        for (size_t i = 1; i < ranges.size(); ++i) {
            const auto& a = ranges[i - 1];
            const auto& b = ranges[i];
            if (a.handle > b.handle || (a.handle == b.handle && a.first >= b.first)) {
                return fmt::format("tree {} is out of order at {:#x} [{}, {}]", tree, b.handle,
                                   b.first, b.last);
            }
            // Inclusive ends make [0, 9] and [9, 12] overlap, while [0, 9] and [10, 12] merely
            // touch and are accepted. Comparing neighbours is enough because the list is sorted.
            if (a.handle == b.handle && a.last >= b.first) {
                return fmt::format("tree {} stores overlapping [{}, {}] and [{}, {}]", tree,
                                   a.first, a.last, b.first, b.last);
            }
        }
    }
    if (tracker.Deep() & ~tracker.Occupied()) {
        return "a deep bit is set on an empty tree";
    }
    // Freed subtrees are released lazily: every node past the roots is either
    // live or reachable from the free list, never both and never twice.
    std::vector<uint32_t> pending(tracker.FreeNodes().begin(), tracker.FreeNodes().end());
    while (!pending.empty()) {
        const uint32_t index = pending.back();
        pending.pop_back();
        if (index <= RangeTracker::kTrees || index >= nodes.size()) {
            return fmt::format("free node {} is out of range", index);
        }
        // The mark is 1 for a node still in a tree and 2 for one already met on this walk.
        // Stopping here also ends a cycle among free nodes.
        if (seen[index] != 0) {
            return fmt::format("node {} is free and {}", index,
                               seen[index] == 1 ? "live" : "freed twice");
        }
        seen[index] = 2;
        for (const uint32_t child : {nodes[index].Left(), nodes[index].Right()}) {
            if (child != 0) {
                pending.push_back(child);
            }
        }
    }
    // Starts past the null node and the root slots, which never enter the free list. A node
    // without a mark has been lost: no tree uses it and it cannot be reused.
    for (size_t i = RangeTracker::kTrees + 1; i < nodes.size(); ++i) {
        if (seen[i] == 0) {
            return fmt::format("node {} is neither live nor free", i);
        }
    }
    return {};
}

} // namespace range_tracker_test
