#include "video_core/renderer_vulkan/scheduler/vk_kept_descriptor_sets.h"

#include <cstring>
#include <mutex>

namespace Vulkan {

namespace {

template <typename T>
void Append(std::string& key, const T& value) {
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    key.append(bytes, sizeof(T));
}

template <typename Handle>
void AppendHandle(std::string& key, Handle handle) {
    Append(key, static_cast<typename Handle::CType>(handle));
}

} // namespace

vk::DescriptorSet KeptDescriptorSets::Find(uint64_t now, uint32_t layout_id,
                                           std::span<const vk::WriteDescriptorSet> writes) {
    if (now != tick) {
        Forget();
        tick = now;
    }
    key.clear();
    key_layout_id = layout_id;
    Append(key, layout_id);
    for (const vk::WriteDescriptorSet& write : writes) {
        Append(key, write.dstBinding);
        Append(key, write.dstArrayElement);
        Append(key, write.descriptorCount);
        Append(key, write.descriptorType);
        for (uint32_t i = 0; i < write.descriptorCount; ++i) {
            if (write.pImageInfo) {
                AppendHandle(key, write.pImageInfo[i].sampler);
                AppendHandle(key, write.pImageInfo[i].imageView);
                Append(key, write.pImageInfo[i].imageLayout);
            }
            if (write.pBufferInfo) {
                AppendHandle(key, write.pBufferInfo[i].buffer);
                Append(key, write.pBufferInfo[i].offset);
                Append(key, write.pBufferInfo[i].range);
            }
            if (write.pTexelBufferView) {
                AppendHandle(key, write.pTexelBufferView[i]);
            }
        }
    }
    const auto it = sets.find(key);
    if (it == sets.end()) {
        return {};
    }
    ++counters.found;
    return it->second.set;
}

void KeptDescriptorSets::Keep(vk::DescriptorSet set) {
    if (sets.size() >= kMaxKept) {
        Forget();
    }
    sets.insert_or_assign(key, KeptSet{set, key_layout_id});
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
    counters.forgotten += sets.size();
    for (const auto& [_, kept] : sets) {
        spent.push_back({kept.set, kept.layout_id, tick});
    }
    sets.clear();
}

void KeptDescriptorSets::DropAll() {
    counters.forgotten += sets.size();
    sets.clear();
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
