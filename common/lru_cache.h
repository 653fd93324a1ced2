#pragma once
// Values ordered by the tick of their last use, oldest first. Nodes are named
// by their index in a pool, which stays valid until Remove; removed indices
// are reused (oldest removal first) before the pool grows.
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

namespace Common {

template <typename V>
class LruCache {
public:
    static constexpr uint64_t kNone = ~uint64_t{0};

    uint64_t Add(V value, uint64_t tick) {
        uint64_t index;
        if (!free_nodes.empty()) {
            index = free_nodes.front();
            free_nodes.pop_front();
        } else {
            index = pool.size();
            pool.emplace_back();
        }
        Node& node = pool[index];
        node.value = std::move(value);
        node.tick = tick;
        node.next = kNone;
        node.prev = kNone;
        LinkLast(index);
        return index;
    }

    void Promote(uint64_t index, uint64_t tick) {
        Node& node = pool[index];
        if (node.tick >= tick) {
            return;
        }
        node.tick = tick;
        if (index == last) {
            return;
        }
        Unlink(index);
        LinkLast(index);
    }

    void Remove(uint64_t index) {
        Unlink(index);
        free_nodes.push_back(index);
    }

    // Calls f(value) from the oldest node while its tick <= tick; f may Remove
    // the node it is given.
    template <typename F>
    void ForEachUpTo(uint64_t tick, F&& f) {
        for (uint64_t index = first; index != kNone;) {
            const Node& node = pool[index];
            if (static_cast<int64_t>(node.tick) > static_cast<int64_t>(tick)) {
                break;
            }
            const uint64_t next = node.next;
            f(node.value);
            index = next;
        }
    }

    uint64_t First() const { return first; }
    uint64_t Last() const { return last; }
    uint64_t TickOf(uint64_t index) const { return pool[index].tick; }
    const V& ValueOf(uint64_t index) const { return pool[index].value; }
    uint64_t PoolSize() const { return pool.size(); }

private:
    struct Node {
        V value{};
        uint64_t tick = 0;
        uint64_t next = kNone; // newer
        uint64_t prev = kNone; // older
    };

    void LinkLast(uint64_t index) {
        Node& node = pool[index];
        node.prev = last;
        node.next = kNone;
        if (last != kNone) {
            pool[last].next = index;
        } else {
            first = index;
        }
        last = index;
    }
    void Unlink(uint64_t index) {
        Node& node = pool[index];
        if (node.prev != kNone) {
            pool[node.prev].next = node.next;
        } else {
            first = node.next;
        }
        if (node.next != kNone) {
            pool[node.next].prev = node.prev;
        } else {
            last = node.prev;
        }
        node.next = kNone;
        node.prev = kNone;
    }

    std::vector<Node> pool;
    std::deque<uint64_t> free_nodes;
    uint64_t first = kNone;
    uint64_t last = kNone;
};

} // namespace Common
