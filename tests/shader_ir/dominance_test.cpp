/*
 * Checks post order, immediate dominators and dominance frontiers, first on small graphs with
 * known answers and then on 1000 random graphs against a slow, independent computation. Graph lets
 * the tests speak of blocks by index, with block 0 as the entry. Its Analyse computes the post
 * order first, because the dominator and frontier steps both take that list. Naive derives the
 * same facts from the edges alone, using bit masks, and CheckAgainstNaive compares the two for the
 * reachable blocks. The random test also adds edges to a graph already analysed and checks it
 * again.
 */
#include <algorithm>
#include <bit>
#include <cstdint>
#include <random>
#include <set>
#include <gtest/gtest.h>
#include "shader_recompiler/ir/dominance.h"
#include "shader_recompiler/ir/post_order.h"
#include "test_util.h"

namespace Shader::IR {
namespace {

using Frontier = std::multiset<const Block*>;

// Blocks named by index, edges added in the order given.
class Graph {
public:
    // The blocks come from the caller's pool and Graph keeps only pointers, so a graph must not be
    // used once that pool has been released.
    Graph(ObjectPool<Block>& block_pool, ObjectPool<Inst>& inst_pool, size_t count) {
        for (size_t index = 0; index < count; ++index) {
            blocks.push_back(block_pool.Create(inst_pool));
        }
    }
    void Edge(size_t from, size_t to) {
        blocks[from]->AddBranch(blocks[to]);
    }
    // Lets callers avoid a repeated edge, on which AddBranch would stop the process.
    bool HasEdge(size_t from, size_t to) const {
        const auto succ = blocks[from]->ImmSuccessors();
        return std::find(succ.begin(), succ.end(), blocks[to]) != succ.end();
    }
    // Post order, dominators and frontiers, as the passes run them.
    BlockList Analyse() {
        BlockList order = PostOrder(blocks[0]);
        ComputeImmediateDominators(order);
        ComputeDominanceFrontiers(order);
        return order;
    }
    // Returns size() for a block that is not in the graph, null included. A missing dominator thus
    // shows up as a mismatch, since no real index has that value.
    size_t IndexOf(const Block* block) const {
        return std::find(blocks.begin(), blocks.end(), block) - blocks.begin();
    }
    std::vector<size_t> Indices(const BlockList& list) const {
        std::vector<size_t> out;
        for (const Block* block : list) {
            out.push_back(IndexOf(block));
        }
        return out;
    }
    Block* operator[](size_t index) const {
        return blocks[index];
    }
    size_t size() const {
        return blocks.size();
    }

private:
    BlockList blocks;
};

class IrDominance : public Test::IrFixture {};

TEST_F(IrDominance, Diamond) {
    Graph g(block_pool, inst_pool, 4); // A B C D
    g.Edge(0, 1);
    g.Edge(0, 2);
    g.Edge(1, 3);
    g.Edge(2, 3);
    const BlockList order = g.Analyse();
    // The entry's first edge leads to 1, which leads to 3, so 3 finishes first and then 1. Block 2
    // finds 3 already visited and finishes next; the entry comes last.
    EXPECT_EQ(g.Indices(order), (std::vector<size_t>{3, 1, 2, 0}));
    for (uint32_t number = 0; number < order.size(); ++number) {
        EXPECT_EQ(order[number]->PostOrderNumber(), number);
    }
    // The entry is its own immediate dominator; null is left for blocks that the analysis did not
    // reach.
    EXPECT_EQ(g[0]->ImmDominator(), g[0]);
    EXPECT_EQ(g[1]->ImmDominator(), g[0]);
    EXPECT_EQ(g[2]->ImmDominator(), g[0]);
    // Block 3 can be reached through 1 or through 2, so neither dominates it and the nearest
    // common dominator is the entry.
    EXPECT_EQ(g[3]->ImmDominator(), g[0]);
    EXPECT_EQ(g[1]->DomFrontier(), (BlockList{g[3]}));
    EXPECT_EQ(g[2]->DomFrontier(), (BlockList{g[3]}));
    EXPECT_TRUE(g[0]->DomFrontier().empty());
    EXPECT_TRUE(g[3]->DomFrontier().empty());
}

TEST_F(IrDominance, SelfLoop) {
    Graph g(block_pool, inst_pool, 3); // A B C
    g.Edge(0, 1);
    g.Edge(1, 1);
    g.Edge(1, 2);
    g.Analyse();
    EXPECT_EQ(std::vector<Block*>(g[1]->ImmPredecessors().begin(), g[1]->ImmPredecessors().end()),
              (std::vector<Block*>{g[0], g[1]}));
    EXPECT_EQ(g[1]->ImmDominator(), g[0]);
    EXPECT_EQ(g[2]->ImmDominator(), g[1]);
    // Block 1 dominates its predecessor 1 but does not strictly dominate itself, which puts it in
    // its own frontier.
    EXPECT_EQ(g[1]->DomFrontier(), (BlockList{g[1]}));
}

TEST_F(IrDominance, UnreachablePredecessorsAreSkipped) {
    // 0 -> 1 -> 3, 0 -> 2 -> 3; 4 -> 3 and 4 -> 2 while nothing reaches 4.
    Graph g(block_pool, inst_pool, 5);
    g.Edge(0, 1);
    g.Edge(0, 2);
    g.Edge(1, 3);
    // Added between the edges from 1 and 2, so the unreachable block sits in the middle of the
    // predecessor list of 3 and the ones after it must still be considered.
    g.Edge(4, 3);
    g.Edge(4, 2);
    g.Edge(2, 3);
    const BlockList order = g.Analyse();
    EXPECT_EQ(order.size(), 4u);
    EXPECT_EQ(std::find(order.begin(), order.end(), g[4]), order.end());
    EXPECT_EQ(g[3]->ImmDominator(), g[0]);
    EXPECT_EQ(g[2]->ImmDominator(), g[0]);
    // Block 4 is not in the post order, so it keeps the null dominator it was created with.
    EXPECT_EQ(g[4]->ImmDominator(), nullptr);
    EXPECT_EQ(g[1]->DomFrontier(), (BlockList{g[3]}));
    EXPECT_EQ(g[2]->DomFrontier(), (BlockList{g[3]}));
    EXPECT_TRUE(g[4]->DomFrontier().empty());
}

TEST_F(IrDominance, LoopBackToEntry) {
    // The entry is its own frontier once a later block branches back to it.
    Graph g(block_pool, inst_pool, 3);
    g.Edge(0, 1);
    g.Edge(1, 0);
    g.Edge(1, 2);
    g.Analyse();
    EXPECT_EQ(g[0]->DomFrontier(), (BlockList{g[0]}));
    EXPECT_EQ(g[1]->DomFrontier(), (BlockList{g[0]}));
    EXPECT_EQ(g[1]->ImmDominator(), g[0]);
}

// Textbook dominator sets over reachable blocks, iterated to a fixed point.
// Graphs have at most 64 blocks, so a set is one bit mask.
struct NaiveDominance {
    std::vector<bool> reachable;
    // Bit d of dom[b] is set when block d dominates block b; each reachable block dominates
    // itself.
    std::vector<uint64_t> dom;
    // SIZE_MAX marks a block that cannot be reached from the entry.
    std::vector<size_t> idom;
    // A multiset ignores the order of a frontier but still reveals a block listed twice.
    std::vector<Frontier> frontier;
};

// Works in four steps: flood from block 0, shrink the dominator sets until they are stable, pick
// each immediate dominator from those sets, then derive the frontiers. Later steps skip
// unreachable blocks, whose entries in dom mean nothing.
NaiveDominance Naive(const Graph& g) {
    const size_t n = g.size();
    NaiveDominance out;
    out.reachable.assign(n, false);
    std::vector<size_t> work{0};
    out.reachable[0] = true;
    while (!work.empty()) {
        const size_t b = work.back();
        work.pop_back();
        for (const Block* s : g[b]->ImmSuccessors()) {
            const size_t si = g.IndexOf(s);
            if (!out.reachable[si]) {
                out.reachable[si] = true;
                work.push_back(si);
            }
        }
    }
    uint64_t all = 0;
    for (size_t i = 0; i < n; ++i) {
        all |= out.reachable[i] ? uint64_t{1} << i : 0;
    }
    const auto bit = [](size_t i) { return uint64_t{1} << i; };
    // The sets start full and can only lose members. Around a loop, a predecessor not yet computed
    // then removes nothing too early, and the iteration must end.
    out.dom.assign(n, all);
    // The loop below starts at block 1, so an edge back to the entry cannot change this set.
    out.dom[0] = bit(0);
    for (bool changed = true; changed;) {
        changed = false;
        for (size_t b = 1; b < n; ++b) {
            if (!out.reachable[b]) {
                continue;
            }
            // Intersects the sets of the reachable predecessors, then adds the block itself. In
            // the diamond, block 3 gets {0, 1} & {0, 2} = {0} and ends as {0, 3}.
            uint64_t next = all;
            for (const Block* p : g[b]->ImmPredecessors()) {
                const size_t pi = g.IndexOf(p);
                if (out.reachable[pi]) {
                    next &= out.dom[pi];
                }
            }
            next |= bit(b);
            if (next != out.dom[b]) {
                out.dom[b] = next;
                changed = true;
            }
        }
    }
    // The immediate dominator is the strict dominator dominated by all others:
    // the one with the largest dominator set.
    out.idom.assign(n, SIZE_MAX);
    out.idom[0] = 0;
    for (size_t b = 1; b < n; ++b) {
        if (!out.reachable[b]) {
            continue;
        }
        size_t best = SIZE_MAX;
        for (size_t d = 0; d < n; ++d) {
            if (d == b || (out.dom[b] & bit(d)) == 0) {
                continue;
            }
            // In a chain 0 -> 1 -> 2, block 2 has the strict dominators 0 and 1 with sets of size
            // 1 and 2, so 1 is chosen.
            if (best == SIZE_MAX || std::popcount(out.dom[d]) > std::popcount(out.dom[best])) {
                best = d;
            }
        }
        out.idom[b] = best;
    }
    // Y is in DF(X) when X dominates a predecessor of Y but not strictly Y.
    out.frontier.assign(n, {});
    for (size_t y = 0; y < n; ++y) {
        if (!out.reachable[y]) {
            continue;
        }
        uint64_t in_df = 0;
        for (const Block* p : g[y]->ImmPredecessors()) {
            const size_t pi = g.IndexOf(p);
            // An unreachable predecessor still holds the full starting set, and uniting it here
            // would pull in every reachable block.
            if (out.reachable[pi]) {
                in_df |= out.dom[pi];
            }
        }
        // In the diamond, block 3 collects {0, 1, 2} from its predecessors; taking away its strict
        // dominator 0 leaves 1 and 2. The bit of y itself is kept out of this mask, so a loop
        // header can stay in its own frontier.
        const uint64_t strict_doms_of_y = out.dom[y] & ~bit(y);
        in_df &= ~strict_doms_of_y;
        for (size_t x = 0; x < n; ++x) {
            if (in_df & bit(x)) {
                out.frontier[x].insert(g[y]);
            }
        }
    }
    return out;
}

// Recursive depth-first walk with successors in edge order.
void NaivePostOrder(const Graph& g, size_t b, std::vector<bool>& seen, std::vector<size_t>& out) {
    // Marked before the successors are visited, so that cycles and self loops end.
    seen[b] = true;
    for (const Block* s : g[b]->ImmSuccessors()) {
        const size_t si = g.IndexOf(s);
        if (!seen[si]) {
            NaivePostOrder(g, si, seen, out);
        }
    }
    out.push_back(b);
}

// A failed ASSERT returns from this function only; the caller carries on with its next step, and
// the label tells which graph failed.
void CheckAgainstNaive(Graph& g, const std::string& label) {
    const BlockList order = g.Analyse();
    std::vector<bool> seen(g.size(), false);
    std::vector<size_t> expected_order;
    NaivePostOrder(g, 0, seen, expected_order);
    ASSERT_EQ(g.Indices(order), expected_order) << label;

    const NaiveDominance naive = Naive(g);
    for (size_t b = 0; b < g.size(); ++b) {
        if (!naive.reachable[b]) {
            continue;
        }
        ASSERT_EQ(g.IndexOf(g[b]->ImmDominator()), naive.idom[b]) << label << " block " << b;
        const Frontier actual(g[b]->DomFrontier().begin(), g[b]->DomFrontier().end());
        ASSERT_EQ(actual, naive.frontier[b]) << label << " block " << b;
    }
}

TEST_F(IrDominance, RandomGraphsMatchNaiveComputation) {
    // The fixed seed gives the same graphs on each run with the same standard library.
    std::mt19937 rng(0x5eed1234);
    int graphs_with_unreachable = 0;
    for (int round = 0; round < 1000; ++round) {
        // At most 40 blocks, which keeps every index within the 64-bit masks of Naive. With n = 1
        // the spine is empty and only a self loop can be added.
        const size_t n = std::uniform_int_distribution<size_t>(1, 40)(rng);
        Graph g(block_pool, inst_pool, n);
        std::uniform_int_distribution<size_t> pick(0, n - 1);
        // A spine keeps most blocks reachable; random extra edges make joins,
        // loops, self loops, back edges to the entry and unreachable islands.
        for (size_t b = 1; b < n; ++b) {
            // Eight times in ten, a block gets an edge from some lower-numbered block; the rest
            // depend on the extra edges to be reached.
            if (std::uniform_int_distribution<int>(0, 9)(rng) < 8) {
                const size_t from = std::uniform_int_distribution<size_t>(0, b - 1)(rng);
                if (!g.HasEdge(from, b)) {
                    g.Edge(from, b);
                }
            }
        }
        const size_t extra = std::uniform_int_distribution<size_t>(0, n * 2)(rng);
        for (size_t e = 0; e < extra; ++e) {
            const size_t from = pick(rng);
            const size_t to = pick(rng);
            if (!g.HasEdge(from, to)) {
                g.Edge(from, to);
            }
        }
        const std::string label = "round " + std::to_string(round);
        CheckAgainstNaive(g, label);
        if (Naive(g).reachable != std::vector<bool>(n, true)) {
            ++graphs_with_unreachable;
        }
        // Recompute after the graph changed: stale numbers and dominators of
        // blocks that fell out of (or joined) the reachable set must not leak.
        for (int e = 0; e < 3; ++e) {
            const size_t from = pick(rng);
            const size_t to = pick(rng);
            if (!g.HasEdge(from, to)) {
                g.Edge(from, to);
            }
        }
        CheckAgainstNaive(g, label + " (recomputed)");
        // g and its block pointers are dead from here on; the next round builds a new graph from
        // the emptied pool.
        block_pool.ReleaseContents();
    }
    // Guards the test itself: if the generator stopped making unreachable blocks, the skipping of
    // such predecessors would go untested.
    EXPECT_GT(graphs_with_unreachable, 100);
}

} // namespace
} // namespace Shader::IR
