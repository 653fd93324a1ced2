#pragma once
// Descriptor sets built for the open command buffer, found again by what they hold: a draw whose
// descriptors (image views, samplers, buffers with their offsets and ranges, the layouts) equal
// those of a set built earlier in the same command buffer binds that set instead of building or
// pushing another. The kept sets are forgotten when the tick moves on: an image view or buffer
// is destroyed only after the GPU passed the last tick that could use it, so within one tick a
// handle named by a kept set is never one re-created under the same value, and an evicted or
// re-made texture's new view makes a new key. A forgotten set is spent until the GPU passes its
// tick, then it is filled again for another key rather than allocated anew (lavapipe allocates
// and clears each new set). The sets come from the descriptor heap, which drops them all when it
// retires their pool (DropAll): the pool is reset once the GPU passed that tick.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <deque>
#include <vector>

#include <tsl/robin_map.h>
#include <vulkan/vulkan.hpp>

namespace Vulkan {

class KeptDescriptorSets {
public:
    struct Counters {
        uint64_t found = 0; // draws that bound a kept set
        uint64_t built = 0; // sets built and kept
        uint64_t forgotten = 0; // sets forgotten with their tick (or the cap)
        uint64_t reused = 0;    // built sets that were spent ones filled again
        uint64_t repeated = 0;  // of `found`: the set of the Find before, known without a lookup
        uint64_t followed = 0;  // of `found`: the set that followed the one before last time
    };

    // The kept set of layout `layout_id` holding `writes` in `tick`, or a null set: then the
    // caller builds one and hands it to Keep, which files it under this lookup's key.
    vk::DescriptorSet Find(uint64_t tick, uint32_t layout_id,
                           std::span<const vk::WriteDescriptorSet> writes);
    void Keep(vk::DescriptorSet set);
    // A spent set of layout `layout_id` whose tick the GPU has passed (`gpu_tick`), to be filled
    // for the key of the last Find, or a null set.
    vk::DescriptorSet Reuse(uint32_t layout_id, uint64_t gpu_tick);
    // Forgets every kept, spent and free set (their pool is retired).
    void DropAll();

    size_t Size() const { return sets.size(); }

    using HashFunction = uint64_t (*)(std::span<const uint64_t> words);
    // Tests: keys hashed by `function` instead (null: the real hash), to force collisions.
    void SetHashFunctionForTest(HashFunction function) { hash_function = function; }
    const Counters& Counts() const { return counters; }

    // At most this many sets are kept in one tick; past it they are all forgotten (they stay
    // valid for the draws that bound them).
    static constexpr size_t kMaxKept = 4096;

private:
    struct KeptSet {
        vk::DescriptorSet set;
        uint32_t layout_id;
        // The key's words in `key_words`.
        uint32_t first_word;
        uint32_t word_count;
        // The set answered right after this one the last time (kNoSet: none yet).
        uint32_t next;
    };
    static constexpr uint32_t kNoSet = UINT32_MAX;
    struct SpentSet {
        vk::DescriptorSet set;
        uint32_t layout_id;
        uint64_t tick;
    };

    void Forget();
    bool HoldsKey(const KeptSet& kept, std::span<const uint64_t> now_key) const;
    // Notes `index` as answered after the set answered before it.
    void Follow(uint32_t index);

    uint64_t tick = 0;
    // The last Find's key: the layout and every descriptor as 64-bit words, and their hash.
    std::vector<uint64_t> key;
    size_t key_size = 0; // words of `key` the last Find wrote
    uint64_t key_hash = 0;
    uint32_t key_layout_id = 0;
    // The set kept or found for that key (null when none was, or it was forgotten since).
    vk::DescriptorSet last_set{};
    // The index of the set the last Find answered or Keep filed, also after a miss: a frame
    // asks for its sets in the same order each time, so the one that came next before is
    // tried first. It is compared by its whole key, so it may still answer for a key whose
    // hash entry a later set took: a set of the same descriptors in the same tick.
    uint32_t previous = kNoSet;
    // The kept sets of this tick, found by their key's hash (one set a hash: a later one with
    // another key under the same hash takes its place) and told apart by the key itself.
    std::vector<KeptSet> sets;
    tsl::robin_map<uint64_t, uint32_t> by_hash;
    std::vector<uint64_t> key_words;
    HashFunction hash_function = nullptr;
    std::deque<SpentSet> spent;                                          // oldest tick first
    tsl::robin_map<uint32_t, std::vector<vk::DescriptorSet>> free_sets; // by layout number
    Counters counters;
};

// A small number naming a set-layout binding list: layouts with the same bindings get the same
// number in this process, so that a set built for one pipeline is found for another pipeline
// whose layout is identically defined (binding it there is valid).
uint32_t DescriptorLayoutId(std::span<const vk::DescriptorSetLayoutBinding> bindings);

} // namespace Vulkan
