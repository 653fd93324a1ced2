#pragma once
// Vulkan objects handed out per submission and reused once the GPU has passed
// the tick they were handed out with.
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include <tsl/robin_map.h>
#include <vulkan/vulkan.hpp>

#include "video_core/renderer_vulkan/scheduler/vk_command_memory.h"
#include "video_core/renderer_vulkan/scheduler/vk_kept_descriptor_sets.h"

namespace Vulkan {

class Instance;
class Semaphore;

// Slots stamped with the master semaphore's current tick when handed out.
class ResourcePool {
public:
    ResourcePool(Semaphore* master_semaphore, uint64_t grow_step);
    virtual ~ResourcePool();
    ResourcePool(const ResourcePool&) = delete;
    ResourcePool& operator=(const ResourcePool&) = delete;

    size_t SlotCount() const { return ticks.size(); }

protected:
    // A free slot, stamped; grows the pool by one step when none is free.
    size_t CommitResource();
    // Creates the resources of slots [begin, end).
    virtual void Allocate(size_t begin, size_t end) = 0;

private:
    std::optional<size_t> FindFreeSlot(size_t begin, size_t end, uint64_t gpu_tick) const;

    Semaphore* master_semaphore;
    uint64_t grow_step;
    size_t hint = 0;
    std::vector<uint64_t> ticks;
};

class CommandPool final : public ResourcePool {
public:
    CommandPool(const Instance& instance, Semaphore* master_semaphore);
    ~CommandPool() override;

    // The caller begins the buffer, which resets it.
    vk::CommandBuffer Commit();

    CommandMemory::Usage MemoryUsage() const {
        return memory.GetUsage();
    }

protected:
    void Allocate(size_t begin, size_t end) override;

private:
    const Instance* instance;
    CommandMemory memory;
    const vk::AllocationCallbacks* host_memory; // null: the driver's own
    vk::CommandPool command_pool;
    std::vector<vk::CommandBuffer> command_buffers;
};

// Descriptor sets per layout, allocated 32 at a time; whole pools are retired
// when full and reset once the GPU passed the tick they were retired with.
class DescriptorHeap {
public:
    DescriptorHeap(const Instance& instance, Semaphore* master_semaphore,
                   std::span<const vk::DescriptorPoolSize> pool_sizes, uint32_t sets_per_pool);
    ~DescriptorHeap();
    DescriptorHeap(const DescriptorHeap&) = delete;
    DescriptorHeap& operator=(const DescriptorHeap&) = delete;

    // A set of the layout that was never handed out before.
    vk::DescriptorSet Commit(vk::DescriptorSetLayout layout);

    // The sets committed in the current tick that draws may bind again.
    KeptDescriptorSets& Kept() { return kept; }
    const KeptDescriptorSets& Kept() const { return kept; }

    // The pools retired and not yet reused, oldest first.
    size_t RetiredPoolCount() const { return retired_pools.size(); }
    // The pools that exist (the current one and the retired ones) and the descriptors each holds.
    size_t PoolCount() const { return 1 + retired_pools.size(); }
    uint64_t DescriptorsPerPool() const {
        uint64_t descriptors = 0;
        for (const vk::DescriptorPoolSize& size : pool_sizes) {
            descriptors += size.descriptorCount;
        }
        return descriptors;
    }

private:
    struct RetiredPool {
        vk::DescriptorPool pool;
        uint64_t tick;
    };

    void CreateDescriptorPool();
    vk::Result AllocateBatch(vk::DescriptorSetLayout layout, std::vector<vk::DescriptorSet>& sets);

    vk::Device device;
    Semaphore* master_semaphore;
    uint32_t sets_per_pool;
    std::span<const vk::DescriptorPoolSize> pool_sizes;
    vk::DescriptorPool current_pool;
    std::deque<RetiredPool> retired_pools;
    struct LayoutHash {
        size_t operator()(vk::DescriptorSetLayout layout) const {
            return std::hash<VkDescriptorSetLayout>{}(static_cast<VkDescriptorSetLayout>(layout));
        }
    };
    tsl::robin_map<vk::DescriptorSetLayout, std::vector<vk::DescriptorSet>, LayoutHash> free_sets;
    KeptDescriptorSets kept;
};

} // namespace Vulkan
