#include "video_core/renderer_vulkan/scheduler/vk_kept_descriptor_sets.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace Vulkan {

namespace {

template <typename T>
void Append(std::string& key, const T& value) {
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    key.append(bytes, sizeof(T));
}

} // namespace

vk::DescriptorSet KeptDescriptorSets::Find(uint64_t now, uint32_t layout_id,
                                           std::span<const vk::WriteDescriptorSet> writes) {
    if (now != tick) {
        Forget();
        tick = now;
    }
    // The key is written over the last Find's in place, noting whether any word differs: a
    // draw that asks for the set of the draw before it is answered without a hash or a lookup.
    // A write may carry info pointers its type does not read: each one present adds its words
    // (3 image, 3 buffer, 1 texel view an element).
    size_t most = 1;
    for (const vk::WriteDescriptorSet& write : writes) {
        most += 4 + size_t{write.descriptorCount} * 7;
    }
    // The vector only grows, so a draw neither shrinks nor zero-fills it. Words past the last
    // key's end are stale: they only feed the compare with that key, which its size guards.
    const size_t last_size = key_size;
    if (key.size() < most) {
        key.resize(most);
    }
    uint64_t* const words = key.data();
    size_t used = 0;
    uint64_t differ = 0;
    const auto put = [&](uint64_t word) {
        differ |= words[used] ^ word;
        words[used++] = word;
    };
    key_layout_id = layout_id;
    put(layout_id);
    for (const vk::WriteDescriptorSet& write : writes) {
        // The layout gives each binding its type, so the type is not in the key. One word for
        // binding, count and first element while they fit; else a marker no packed word equals
        // and the three in full.
        constexpr uint64_t kBindingBits = 24;
        constexpr uint64_t kCountBits = 20;
        constexpr uint64_t kFullHeader = ~uint64_t{0};
        if (write.dstBinding < (1u << kBindingBits) - 1 &&
            write.descriptorCount < (1u << kCountBits) - 1 &&
            write.dstArrayElement < (1u << kCountBits) - 1) {
            put(uint64_t{write.dstBinding} | uint64_t{write.descriptorCount} << kBindingBits |
                uint64_t{write.dstArrayElement} << (kBindingBits + kCountBits));
        } else {
            put(kFullHeader);
            put(write.dstBinding);
            put(write.descriptorCount);
            put(write.dstArrayElement);
        }
        // Only what the type reads: a sampled image's sampler and a sampler's view and layout
        // are ignored by the device, so they neither make nor break a match.
        const vk::DescriptorType type = write.descriptorType;
        const bool sampler_only = type == vk::DescriptorType::eSampler;
        const bool view_only = type == vk::DescriptorType::eSampledImage ||
                               type == vk::DescriptorType::eStorageImage ||
                               type == vk::DescriptorType::eInputAttachment;
        // Each kind of info in a run of its own, with the type's choice made once a write and
        // the arrays read through pointers taken once (the key's stores may alias them).
        const uint32_t count = write.descriptorCount;
        if (const vk::DescriptorImageInfo* const images = write.pImageInfo) {
            const auto view_word = [](const vk::DescriptorImageInfo& info) {
                return reinterpret_cast<uint64_t>(static_cast<VkImageView>(info.imageView));
            };
            if (view_only) {
                for (uint32_t i = 0; i < count; ++i) {
                    put(view_word(images[i]));
                    put(static_cast<uint32_t>(images[i].imageLayout));
                }
            } else if (sampler_only) {
                for (uint32_t i = 0; i < count; ++i) {
                    put(reinterpret_cast<uint64_t>(static_cast<VkSampler>(images[i].sampler)));
                }
            } else {
                for (uint32_t i = 0; i < count; ++i) {
                    put(reinterpret_cast<uint64_t>(static_cast<VkSampler>(images[i].sampler)));
                    put(view_word(images[i]));
                    put(static_cast<uint32_t>(images[i].imageLayout));
                }
            }
        }
        if (const vk::DescriptorBufferInfo* const buffers = write.pBufferInfo) {
            for (uint32_t i = 0; i < count; ++i) {
                put(reinterpret_cast<uint64_t>(static_cast<VkBuffer>(buffers[i].buffer)));
                put(buffers[i].offset);
                put(buffers[i].range);
            }
        }
        if (const vk::BufferView* const texel_views = write.pTexelBufferView) {
            for (uint32_t i = 0; i < count; ++i) {
                put(reinterpret_cast<uint64_t>(static_cast<VkBufferView>(texel_views[i])));
            }
        }
    }
    key_size = used;
    if (differ == 0 && used == last_size && last_set) {
        ++counters.found;
        ++counters.repeated;
        return last_set;
    }
    last_set = vk::DescriptorSet{};
    const std::span<const uint64_t> now_key(key.data(), used);
    // The set that came after the last one before, if its key is this one in full: no hash and
    // no lookup in a table last touched a frame ago.
    if (previous != kNoSet) {
        const uint32_t ahead = sets[previous].next;
        if (ahead != kNoSet && HoldsKey(sets[ahead], now_key)) {
            ++counters.found;
            ++counters.followed;
            Follow(ahead);
            return last_set;
        }
    }
    key_hash = hash_function != nullptr ? hash_function(now_key)
                                        : XXH3_64bits(now_key.data(), used * sizeof(uint64_t));
    const auto it = by_hash.find(key_hash);
    if (it == by_hash.end() || !HoldsKey(sets[it->second], now_key)) {
        return {};
    }
    ++counters.found;
    Follow(it->second);
    return last_set;
}

bool KeptDescriptorSets::HoldsKey(const KeptSet& kept, std::span<const uint64_t> now_key) const {
    return kept.word_count == now_key.size() &&
           std::equal(now_key.begin(), now_key.end(), key_words.begin() + kept.first_word);
}

void KeptDescriptorSets::Follow(uint32_t index) {
    if (previous != kNoSet && previous != index) {
        sets[previous].next = index;
    }
    previous = index;
    last_set = sets[index].set;
    // The next draw most likely asks for the set that came next last time: its key is loaded
    // ahead of that draw.
    if (const uint32_t ahead = sets[index].next; ahead != kNoSet) {
        const uint64_t* const words = key_words.data() + sets[ahead].first_word;
        __builtin_prefetch(words);
        __builtin_prefetch(words + sets[ahead].word_count - 1);
    }
}

void KeptDescriptorSets::Keep(vk::DescriptorSet set) {
    if (sets.size() >= kMaxKept) {
        Forget();
    }
    const auto index = static_cast<uint32_t>(sets.size());
    by_hash.insert_or_assign(key_hash, index);
    sets.push_back(KeptSet{set, key_layout_id, static_cast<uint32_t>(key_words.size()),
                           static_cast<uint32_t>(key_size), kNoSet});
    key_words.insert(key_words.end(), key.begin(), key.begin() + static_cast<ptrdiff_t>(key_size));
    Follow(index);
    ++counters.built;
}

vk::DescriptorSet KeptDescriptorSets::Reuse(uint32_t layout_id, uint64_t gpu_tick) {
    while (!spent.empty() && spent.front().tick <= gpu_tick) {
        free_sets[spent.front().layout_id].push_back(spent.front().set);
        spent.pop_front();
    }
    const auto it = free_sets.find(layout_id);
    if (it == free_sets.end() || it->second.empty()) {
        return {};
    }
    std::vector<vk::DescriptorSet>& free = it.value();
    const vk::DescriptorSet set = free.back();
    free.pop_back();
    ++counters.reused;
    return set;
}

void KeptDescriptorSets::Forget() {
    last_set = vk::DescriptorSet{};
    previous = kNoSet;
    counters.forgotten += sets.size();
    for (const KeptSet& kept : sets) {
        spent.push_back({kept.set, kept.layout_id, tick});
    }
    sets.clear();
    by_hash.clear();
    key_words.clear();
}

void KeptDescriptorSets::DropAll() {
    last_set = vk::DescriptorSet{};
    previous = kNoSet;
    counters.forgotten += sets.size();
    sets.clear();
    by_hash.clear();
    key_words.clear();
    spent.clear();
    free_sets.clear();
}

uint32_t DescriptorLayoutId(std::span<const vk::DescriptorSetLayoutBinding> bindings) {
    static std::mutex mutex;
    static tsl::robin_map<std::string, uint32_t> ids;
    std::string key;
    for (const vk::DescriptorSetLayoutBinding& binding : bindings) {
        Append(key, binding.binding);
        Append(key, binding.descriptorType);
        Append(key, binding.descriptorCount);
        Append(key, static_cast<VkShaderStageFlags>(binding.stageFlags));
    }
    std::scoped_lock lock(mutex);
    const auto [it, added] = ids.try_emplace(std::move(key), static_cast<uint32_t>(ids.size() + 1));
    return it->second;
}

} // namespace Vulkan
