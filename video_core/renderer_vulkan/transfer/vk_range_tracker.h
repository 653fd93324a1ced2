#pragma once
// Buffer byte ranges accessed since the last barrier, per buffer and kind.
// Overlapping ranges of one buffer merge; touching ones stay apart.
//
// Nodes live in one vector and link by 21-bit indices packed into a single
// word, so a node is four words. Each kind has 32 red-black trees chosen by a
// hash of the handle, and every tree's root sits in a fixed slot (1..64):
// rotations swap payloads instead of moving the root, so a buffer's first
// range in a bucket needs no allocation.
//
// Erases are not rebalanced; they only mark the tree unbalanced, after which
// inserts stop rebalancing too. So that ascending writes after a merge cannot
// grow a long spine, an insert that lands too deep in such a tree rebuilds the
// lopsided subtree above it balanced in place, or the whole tree, marked
// balanced again, when that subtree holds half of the tree or more.
#include <cstdint>
#include <span>
#include <vector>

namespace Vulkan {

class RangeTracker {
public:
    enum class Kind : uint32_t { Read = 1, Write = 2 };
    struct Range {
        uint64_t handle; // the buffer's identity
        uint64_t first;  // inclusive
        uint64_t last;   // inclusive
    };

    // link: bit 0 colour (1 red), bits 1-21 left, 22-42 right, 43-63 parent.
    // Index 0 is the null node. A root's colour bit instead marks its tree
    // unbalanced after a black node was erased without rebalancing.
    struct Node {
        uint64_t link;
        uint64_t handle;
        uint64_t first;
        uint64_t last;

        bool Red() const { return link & 1; }
        uint32_t Left() const { return static_cast<uint32_t>(link >> 1) & kIndexMask; }
        uint32_t Right() const { return static_cast<uint32_t>(link >> 22) & kIndexMask; }
        uint32_t Parent() const { return static_cast<uint32_t>(link >> 43) & kIndexMask; }
    };

    static constexpr uint32_t kIndexBits = 21;
    static constexpr uint32_t kIndexMask = (1u << kIndexBits) - 1;
    // Index 0 is reserved, so this is also the highest usable index.
    static constexpr uint32_t kMaxNodes = kIndexMask;
    static constexpr uint32_t kTrees = 64;

    RangeTracker();

    void Add(const Range& range, Kind kind);
    bool Overlaps(const Range& range, Kind kind) const;
    void Clear();

    // The tree (1..64) that holds a handle's ranges of one kind.
    static uint32_t TreeOf(uint64_t handle, Kind kind);
    // How deep (root = 1) a new node may land in an unbalanced tree before the
    // tree is rebuilt: 2 * ceil(log2(n + 1)) + 8 for the most nodes one tree can hold.
    static uint32_t DepthBound(size_t node_storage);

    // Read-only views for tests and statistics.
    size_t Count(Kind kind) const; // stored ranges of one kind
    std::span<const Node> Nodes() const { return nodes; }
    std::span<const uint32_t> FreeNodes() const { return free_nodes; }
    uint64_t Occupied() const { return occupied; }
    uint64_t Deep() const { return deep; }

private:
    uint32_t FindOverlap(const Range& range, uint32_t tree) const;
    uint32_t InsertOrFindOverlap(const Range& range, uint32_t tree);
    void Erase(uint32_t node, uint32_t tree);
    uint32_t AllocateNode();
    void InsertFixup(uint32_t node, uint32_t tree);
    void RotateLeft(uint32_t node, uint32_t tree);
    void RotateRight(uint32_t node, uint32_t tree);
    // Nodes below and at top, counting stops once past limit.
    uint32_t SubtreeSize(uint32_t top, uint32_t limit = kMaxNodes) const;
    uint32_t Scapegoat(uint32_t node, uint32_t& subtree_size) const;
    void Rebuild(uint32_t top, uint32_t tree);

    uint64_t occupied = 0;
    uint64_t deep = 0;
    std::vector<Node> nodes;
    std::vector<uint32_t> free_nodes;
};

static_assert(sizeof(RangeTracker::Node) == 4 * sizeof(uint64_t));

} // namespace Vulkan
