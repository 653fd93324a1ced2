#pragma once
// Descriptor sets built for the open command buffer, found again by what they hold: a draw whose
// descriptors (image views, samplers, buffers with their offsets and ranges, the layouts) equal
// those of a set built earlier in the same command buffer binds that set instead of building or
// pushing another. The sets come from the descriptor heap, which hands each out once and keeps it
// until the GPU has passed the tick it went out in. The kept sets are forgotten when the tick
// moves on: an image view or buffer is destroyed only after the GPU passed the last tick that
// could use it, so within one tick a handle named by a kept set is never one re-created under
// the same value, and an evicted or re-made texture's new view makes a new key.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <tsl/robin_map.h>
#include <vulkan/vulkan.hpp>

namespace Vulkan {

class KeptDescriptorSets {
public:
    struct Counters {
        uint64_t found = 0; // draws that bound a kept set
        uint64_t built = 0; // sets built and kept
        uint64_t forgotten = 0; // sets forgotten with their tick (or the cap)
    };

    // The kept set of layout `layout_id` holding `writes` in `tick`, or a null set: then the
    // caller builds one and hands it to Keep, which files it under this lookup's key.
    vk::DescriptorSet Find(uint64_t tick, uint32_t layout_id,
                           std::span<const vk::WriteDescriptorSet> writes);
    void Keep(vk::DescriptorSet set);

    size_t Size() const { return sets.size(); }
    const Counters& Counts() const { return counters; }

    // At most this many sets are kept in one tick; past it they are all forgotten (they stay
    // valid for the draws that bound them).
    static constexpr size_t kMaxKept = 4096;

private:
    void Forget();

    uint64_t tick = 0;
    std::string key;
    tsl::robin_map<std::string, vk::DescriptorSet> sets;
    Counters counters;
};

// A small number naming a set-layout binding list: layouts with the same bindings get the same
// number in this process, so that a set built for one pipeline is found for another pipeline
// whose layout is identically defined (binding it there is valid).
uint32_t DescriptorLayoutId(std::span<const vk::DescriptorSetLayoutBinding> bindings);

} // namespace Vulkan
