#include "video_core/renderer_vulkan/transfer/vk_range_tracker.h"

#include <algorithm>
#include <bit>

#include "common/assert.h"

namespace Vulkan {
namespace {

using Node = RangeTracker::Node;

constexpr uint64_t kIndexMask = RangeTracker::kIndexMask;

uint64_t Bit(uint32_t tree) {
    return uint64_t{1} << (tree - 1);
}

uint64_t Link(uint32_t parent, uint32_t left, uint32_t right, uint64_t red) {
    return uint64_t{parent} << 43 | uint64_t{right} << 22 | uint64_t{left} << 1 | red;
}

void SetLeft(Node& node, uint32_t index) {
    node.link = (node.link & ~(kIndexMask << 1)) | uint64_t{index} << 1;
}

void SetRight(Node& node, uint32_t index) {
    node.link = (node.link & ~(kIndexMask << 22)) | uint64_t{index} << 22;
}

void SetParent(Node& node, uint32_t index) {
    node.link = (node.link & ~(kIndexMask << 43)) | uint64_t{index} << 43;
}

void SetRed(Node& node, bool red) {
    node.link = (node.link & ~uint64_t{1}) | uint64_t{red};
}

bool Hits(const Node& node, const RangeTracker::Range& range) {
    return node.handle == range.handle && node.last >= range.first && node.first <= range.last;
}

// Where a range that does not overlap the node lies: right of it or left.
bool GoesRight(const Node& node, const RangeTracker::Range& range) {
    return node.handle < range.handle || (node.handle == range.handle && node.first < range.first);
}

void SwapPayload(Node& a, Node& b) {
    std::swap(a.handle, b.handle);
    std::swap(a.first, b.first);
    std::swap(a.last, b.last);
}

} // namespace

RangeTracker::RangeTracker() : nodes(kTrees + 1) {}

uint32_t RangeTracker::DepthBound(size_t node_storage) {
    // One tree holds its root and at most every node past the root slots.
    const size_t most = node_storage > kTrees ? node_storage - kTrees : 1;
    return 2 * static_cast<uint32_t>(std::bit_width(most)) + 8;
}

uint32_t RangeTracker::TreeOf(uint64_t handle, Kind kind) {
    const uint32_t h = static_cast<uint32_t>(handle) * 93887u;
    return ((h ^ (h >> 16)) & 31) + (kind == Kind::Write ? 32 : 0) + 1;
}

void RangeTracker::Add(const Range& range, Kind kind) {
    const uint32_t tree = TreeOf(range.handle, kind);
    uint32_t c = InsertOrFindOverlap(range, tree);
    if (c == 0) {
        return;
    }
    Node& found = nodes[c];
    if (found.first <= range.first && found.last >= range.last) {
        return;
    }
    uint32_t other = 0;
    if (range.first < found.first) {
        other = FindOverlap({range.handle, range.first, found.first - 1}, tree);
    }
    if (other == 0 && found.last < range.last) {
        other = FindOverlap({range.handle, found.last + 1, range.last}, tree);
    }
    if (other == 0) {
        // Nothing else of this handle lies in the widened span, so the order holds.
        found.first = std::min(found.first, range.first);
        found.last = std::max(found.last, range.last);
        return;
    }
    uint64_t lo = range.first;
    uint64_t hi = range.last;
    while (c != 0) {
        lo = std::min(lo, nodes[c].first);
        hi = std::max(hi, nodes[c].last);
        Erase(c, tree);
        c = FindOverlap(range, tree);
    }
    InsertOrFindOverlap({range.handle, lo, hi}, tree);
}

bool RangeTracker::Overlaps(const Range& range, Kind kind) const {
    return FindOverlap(range, TreeOf(range.handle, kind)) != 0;
}

void RangeTracker::Clear() {
    occupied = 0;
    // Only trees that grew below their root hold nodes; their subtrees go to
    // the free list whole and are taken apart as the nodes are reused.
    for (uint64_t pending = deep; pending != 0; pending &= pending - 1) {
        Node& root = nodes[std::countr_zero(pending) + 1];
        if (root.link != 0) {
            if (root.Left() != 0) {
                free_nodes.push_back(root.Left());
            }
            if (root.Right() != 0) {
                free_nodes.push_back(root.Right());
            }
            root.link = 0;
        }
    }
    deep = 0;
}

size_t RangeTracker::Count(Kind kind) const {
    size_t count = 0;
    std::vector<uint32_t> stack;
    const uint32_t base = kind == Kind::Write ? 33 : 1;
    for (uint32_t tree = base; tree < base + 32; ++tree) {
        if (!(occupied & Bit(tree))) {
            continue;
        }
        stack.push_back(tree);
        while (!stack.empty()) {
            const Node& node = nodes[stack.back()];
            stack.pop_back();
            ++count;
            for (const uint32_t child : {node.Left(), node.Right()}) {
                if (child != 0) {
                    stack.push_back(child);
                }
            }
        }
    }
    return count;
}

uint32_t RangeTracker::FindOverlap(const Range& range, uint32_t tree) const {
    if (!(occupied & Bit(tree))) {
        return 0;
    }
    uint32_t index = tree;
    while (index != 0) {
        const Node& node = nodes[index];
        if (Hits(node, range)) {
            return index;
        }
        index = GoesRight(node, range) ? node.Right() : node.Left();
    }
    return 0;
}

uint32_t RangeTracker::InsertOrFindOverlap(const Range& range, uint32_t tree) {
    if (!(occupied & Bit(tree))) {
        occupied |= Bit(tree);
        nodes[tree] = {0, range.handle, range.first, range.last};
        return 0;
    }
    uint32_t parent = tree;
    bool right = false;
    uint32_t depth = 1; // of the parent
    for (;;) {
        const Node& node = nodes[parent];
        if (Hits(node, range)) {
            return parent;
        }
        right = GoesRight(node, range);
        const uint32_t child = right ? node.Right() : node.Left();
        if (child == 0) {
            break;
        }
        parent = child;
        ++depth;
    }
    const uint32_t added = AllocateNode();
    nodes[added] = {Link(parent, 0, 0, 1), range.handle, range.first, range.last};
    if (right) {
        SetRight(nodes[parent], added);
    } else {
        SetLeft(nodes[parent], added);
    }
    if (!nodes[tree].Red()) {
        if (parent != tree) {
            InsertFixup(added, tree);
        }
    } else if (depth + 1 > DepthBound(nodes.size())) {
        // When the lopsided subtree holds at least half of the tree,
        // rebuilding the whole tree costs at most twice as much and leaves it
        // balanced, so that later inserts rebalance again. The count stops
        // past twice the subtree, so it costs no more than the rebuild.
        uint32_t size = 0;
        const uint32_t top = Scapegoat(added, size);
        Rebuild(SubtreeSize(tree, 2 * size) <= 2 * size ? tree : top, tree);
    }
    deep |= Bit(tree);
    return 0;
}

void RangeTracker::Erase(uint32_t node, uint32_t tree) {
    uint32_t x = node;
    if (nodes[x].Left() != 0 && nodes[x].Right() != 0) {
        uint32_t next = nodes[x].Right();
        while (nodes[next].Left() != 0) {
            next = nodes[next].Left();
        }
        nodes[x].handle = nodes[next].handle;
        nodes[x].first = nodes[next].first;
        nodes[x].last = nodes[next].last;
        x = next;
    }
    Node& gone = nodes[x];
    if (x != tree && !gone.Red()) {
        // Deletions are not rebalanced: the tree stays correct, only no
        // longer guaranteed shallow, so inserts stop rebalancing it too.
        SetRed(nodes[tree], true);
    }
    const uint32_t y = gone.Left() != 0 ? gone.Left() : gone.Right();
    if (y != 0) {
        Node& child = nodes[y];
        const uint64_t red = x == tree ? gone.link & 1 : child.link & 1;
        gone.handle = child.handle;
        gone.first = child.first;
        gone.last = child.last;
        gone.link = Link(gone.Parent(), child.Left(), child.Right(), red);
        for (const uint32_t grandchild : {child.Left(), child.Right()}) {
            if (grandchild != 0) {
                SetParent(nodes[grandchild], x);
            }
        }
        child.link = 0;
        free_nodes.push_back(y);
    } else if (x == tree) {
        occupied &= ~Bit(tree);
        deep &= ~Bit(tree);
    } else {
        Node& parent = nodes[gone.Parent()];
        if (parent.Left() == x) {
            SetLeft(parent, 0);
        } else {
            SetRight(parent, 0);
        }
        gone.link = 0;
        free_nodes.push_back(x);
    }
}

uint32_t RangeTracker::AllocateNode() {
    if (free_nodes.empty()) {
        ASSERT_MSG(nodes.size() <= kMaxNodes,
                   "Range tracker: more than {} pending ranges, node indices exhausted", kMaxNodes);
        nodes.push_back({});
        return static_cast<uint32_t>(nodes.size() - 1);
    }
    const uint32_t index = free_nodes.back();
    free_nodes.pop_back();
    Node& node = nodes[index];
    if (node.Left() != 0) {
        free_nodes.push_back(node.Left());
    }
    if (node.Right() != 0) {
        free_nodes.push_back(node.Right());
    }
    node.link = 0;
    return index;
}

void RangeTracker::InsertFixup(uint32_t node, uint32_t tree) {
    // Rotations keep slots in place, so after one the same indices still name
    // the same positions: the slot of a lowered node holds the raised payload.
    uint32_t z = node;
    for (;;) {
        const uint32_t p = nodes[z].Parent();
        if (p == 0 || p == tree || !nodes[p].Red()) {
            break;
        }
        const uint32_t g = nodes[p].Parent();
        const bool parent_left = nodes[g].Left() == p;
        const uint32_t uncle = parent_left ? nodes[g].Right() : nodes[g].Left();
        if (uncle != 0 && nodes[uncle].Red()) {
            SetRed(nodes[p], false);
            SetRed(nodes[uncle], false);
            SetRed(nodes[g], true);
            z = g;
            continue;
        }
        if (parent_left) {
            if (nodes[p].Right() == z) {
                RotateLeft(p, tree);
            }
            SetRed(nodes[p], false);
            SetRed(nodes[g], true);
            RotateRight(g, tree);
        } else {
            if (nodes[p].Left() == z) {
                RotateRight(p, tree);
            }
            SetRed(nodes[p], false);
            SetRed(nodes[g], true);
            RotateLeft(g, tree);
        }
        break;
    }
    SetRed(nodes[tree], false);
}

void RangeTracker::RotateLeft(uint32_t node, uint32_t tree) {
    const uint32_t risen = nodes[node].Right();
    Node& top = nodes[node];
    Node& low = nodes[risen];
    const uint32_t a = top.Left();
    const uint32_t b = low.Left();
    const uint32_t c = low.Right();
    const uint64_t top_red = top.link & 1;
    const uint64_t risen_red = node == tree ? 0 : low.link & 1;
    SwapPayload(top, low);
    top.link = Link(top.Parent(), risen, c, risen_red);
    low.link = Link(node, a, b, top_red);
    if (a != 0) {
        SetParent(nodes[a], risen);
    }
    if (c != 0) {
        SetParent(nodes[c], node);
    }
}

void RangeTracker::RotateRight(uint32_t node, uint32_t tree) {
    const uint32_t risen = nodes[node].Left();
    Node& top = nodes[node];
    Node& low = nodes[risen];
    const uint32_t a = low.Left();
    const uint32_t b = low.Right();
    const uint32_t c = top.Right();
    const uint64_t top_red = top.link & 1;
    const uint64_t risen_red = node == tree ? 0 : low.link & 1;
    SwapPayload(top, low);
    top.link = Link(top.Parent(), a, risen, risen_red);
    low.link = Link(node, b, c, top_red);
    if (a != 0) {
        SetParent(nodes[a], node);
    }
    if (c != 0) {
        SetParent(nodes[c], risen);
    }
}

uint32_t RangeTracker::SubtreeSize(uint32_t top, uint32_t limit) const {
    uint32_t count = 0;
    std::vector<uint32_t> stack{top};
    while (!stack.empty() && count <= limit) {
        const Node& node = nodes[stack.back()];
        stack.pop_back();
        ++count;
        for (const uint32_t child : {node.Left(), node.Right()}) {
            if (child != 0) {
                stack.push_back(child);
            }
        }
    }
    return count;
}

uint32_t RangeTracker::Scapegoat(uint32_t node, uint32_t& subtree_size) const {
    // The lowest ancestor whose subtree is deeper than 2 * log2(size) + 8
    // along this path. Its child on the path then holds more than 1/sqrt(2)
    // of its nodes, so after the subtree is rebuilt it takes a number of
    // inserts proportional to its size to get this lopsided again: rebuilds
    // cost O(log n) per insert, amortised. The root always qualifies when the
    // new node lies deeper than DepthBound.
    uint32_t below = node;
    uint64_t size = 1;
    uint32_t height = 1;
    for (;;) {
        const uint32_t above = nodes[below].Parent();
        if (above == 0) {
            subtree_size = static_cast<uint32_t>(size);
            return below;
        }
        const Node& up = nodes[above];
        const uint32_t sibling = up.Left() == below ? up.Right() : up.Left();
        size += 1 + (sibling != 0 ? SubtreeSize(sibling) : 0);
        ++height;
        // height - 8 > 2 * log2(size), sizes below 2^21 so the square fits.
        if (height > 8 && (height - 8 >= 63 || (uint64_t{1} << (height - 8)) > size * size)) {
            subtree_size = static_cast<uint32_t>(size);
            return above;
        }
        below = above;
    }
}

void RangeTracker::Rebuild(uint32_t top, uint32_t tree) {
    // The subtree's slots in order, its top slot included; the slots are
    // reused for the balanced shape, so neither storage nor the free list
    // changes, and the top slot keeps its parent (a root stays in place).
    std::vector<uint32_t> slots;
    std::vector<Range> payloads;
    std::vector<uint32_t> stack;
    for (uint32_t at = top; at != 0 || !stack.empty();) {
        for (; at != 0; at = nodes[at].Left()) {
            stack.push_back(at);
        }
        at = stack.back();
        stack.pop_back();
        slots.push_back(at);
        payloads.push_back({nodes[at].handle, nodes[at].first, nodes[at].last});
        at = nodes[at].Right();
    }
    // Middle-split halves differ by at most one node, so every level but the
    // deepest is full. All black except an incomplete deepest level, which is
    // red, is then a valid red-black colouring: a whole tree rebuilt this way
    // is balanced again (its root's colour bit 0). A rebuilt subtree leaves
    // its tree marked unbalanced; colours there mean nothing until a clear.
    const size_t count = payloads.size();
    const uint32_t height = static_cast<uint32_t>(std::bit_width(count));
    const bool full = count == (size_t{1} << height) - 1;
    std::erase(slots, top);
    size_t next_slot = 0;
    struct Span {
        size_t lo, hi; // payload indices, hi exclusive, never empty
        uint32_t slot, parent, depth;
    };
    std::vector<Span> pending{{0, count, top, nodes[top].Parent(), 1}};
    while (!pending.empty()) {
        const Span s = pending.back();
        pending.pop_back();
        const size_t mid = s.lo + (s.hi - s.lo) / 2;
        const uint32_t left = mid > s.lo ? slots[next_slot++] : 0;
        const uint32_t right = mid + 1 < s.hi ? slots[next_slot++] : 0;
        const bool red = !full && s.depth == height && s.slot != tree;
        const Range& r = payloads[mid];
        nodes[s.slot] = {Link(s.parent, left, right, red), r.handle, r.first, r.last};
        if (left != 0) {
            pending.push_back({s.lo, mid, left, s.slot, s.depth + 1});
        }
        if (right != 0) {
            pending.push_back({mid + 1, s.hi, right, s.slot, s.depth + 1});
        }
    }
}

} // namespace Vulkan
