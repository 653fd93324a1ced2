/*
 * Reuses Vulkan objects by comparing the tick stamped on them with the tick the GPU has reached.
 * ResourcePool holds one stamp for each slot and, when no slot is free, grows through the virtual
 * Allocate; CommandPool puts a command buffer behind each slot. DescriptorHeap tracks whole pools
 * instead: it cuts batches of sets from the current pool, retires that pool under the current tick
 * when it runs out, and resets the oldest retired pool once the GPU has passed its tick, or else
 * creates a new one.
 */
#include "video_core/renderer_vulkan/scheduler/vk_resource_pool.h"

#include <array>

#include "common/assert.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/scheduler/vk_semaphore.h"

namespace Vulkan {

// Also the size of the layout array in AllocateBatch: a batch yields one set for the caller and 31
// spares.
constexpr uint32_t kDescriptorBatch = 32;

ResourcePool::ResourcePool(Semaphore* master_semaphore_, uint64_t grow_step_)
    : master_semaphore(master_semaphore_), grow_step(grow_step_) {}

ResourcePool::~ResourcePool() = default;

// A slot is free once the GPU has reached its stamp. New slots are stamped 0, so they pass for
// whatever tick is given; an empty range finds nothing.
std::optional<size_t> ResourcePool::FindFreeSlot(size_t begin, size_t end, uint64_t gpu_tick) const {
    for (size_t i = begin; i < end; ++i) {
        if (ticks[i] <= gpu_tick) {
            return i;
        }
    }
    return std::nullopt;
}

// Searches round-robin from the slot after the last one handed out, where the oldest stamps tend
// to be. An empty pool finds nothing in either range and falls through to growing: with a step of
// 4 the first call creates slots 0 to 3, returns 0 and leaves the hint at 1.
size_t ResourcePool::CommitResource() {
    std::optional<size_t> found = FindFreeSlot(hint, ticks.size(), master_semaphore->KnownGpuTick());
    if (!found) {
        // Ask the device only when the cached tick frees nothing.
        master_semaphore->Refresh();
        const uint64_t gpu_tick = master_semaphore->KnownGpuTick();
        found = FindFreeSlot(hint, ticks.size(), gpu_tick);
        if (!found) {
            // The slots before the hint are the most recently used, so they come last and only
            // against the refreshed tick.
            found = FindFreeSlot(0, hint, gpu_tick);
        }
    }
    size_t result;
    if (found) {
        result = *found;
    } else {
        const size_t old_size = ticks.size();
        ticks.resize(old_size + grow_step, 0);
        Allocate(old_size, old_size + grow_step);
        result = old_size;
    }
    // The current tick is the one the next submission signals, so the slot stays taken until the
    // GPU has finished that submission.
    ticks[result] = master_semaphore->CurrentTick();
    // Wraps at the end: after slot 3 of 4 the next search starts at 0.
    hint = (result + 1) % ticks.size();
    return result;
}

// host_memory may point into the member `memory`, which is declared before it and so is
// constructed first.
CommandPool::CommandPool(const Instance& instance_, Semaphore* master_semaphore_)
    : ResourcePool(master_semaphore_, 4), instance(&instance_),
      host_memory(CommandMemoryPays(instance_.GetDriverId()) ? &memory.Callbacks() : nullptr) {
    // The reset flag lets each buffer be begun again on its own; without it only the whole pool
    // could be reset, while slots come free one at a time.
    const vk::CommandPoolCreateInfo create_info{
        .flags = vk::CommandPoolCreateFlagBits::eTransient |
                 vk::CommandPoolCreateFlagBits::eResetCommandBuffer,
        .queueFamilyIndex = instance->GetGraphicsQueueFamilyIndex(),
    };
    const auto [result, pool] =
        instance->GetDevice().createCommandPool(create_info, host_memory);
    Check(result, "create command pool");
    command_pool = pool;
    SetObjectName(instance->GetDevice(), command_pool, "CommandPool");
}

CommandPool::~CommandPool() {
    // Vulkan wants the same callbacks here as at creation. Destroying the pool also frees its
    // command buffers.
    instance->GetDevice().destroyCommandPool(command_pool, host_memory);
}

vk::CommandBuffer CommandPool::Commit() {
    return command_buffers[CommitResource()];
}

// Fills only the new tail [begin, end); handles already handed out keep their slot and value.
void CommandPool::Allocate(size_t begin, size_t end) {
    command_buffers.resize(end);
    const vk::CommandBufferAllocateInfo allocate_info{
        .commandPool = command_pool,
        .level = vk::CommandBufferLevel::ePrimary,
        .commandBufferCount = static_cast<uint32_t>(end - begin),
    };
    const vk::Result result =
        instance->GetDevice().allocateCommandBuffers(&allocate_info, command_buffers.data() + begin);
    ASSERT(result == vk::Result::eSuccess);
    for (size_t i = begin; i < end; ++i) {
        SetObjectName(instance->GetDevice(), command_buffers[i], "CommandPool: Command Buffer {}", i);
    }
}

// Only a view of the pool sizes is kept, and it is read again for each new pool, so the caller's
// array must outlive the heap.
DescriptorHeap::DescriptorHeap(const Instance& instance, Semaphore* master_semaphore_,
                               std::span<const vk::DescriptorPoolSize> pool_sizes_,
                               uint32_t sets_per_pool_)
    : device(instance.GetDevice()), master_semaphore(master_semaphore_),
      sets_per_pool(sets_per_pool_), pool_sizes(pool_sizes_) {
    CreateDescriptorPool();
}

DescriptorHeap::~DescriptorHeap() {
    device.destroyDescriptorPool(current_pool);
    for (const RetiredPool& retired : retired_pools) {
        // Sets of a retired pool may be in use by the GPU up to its tick, and a pool must not be
        // destroyed before that.
        master_semaphore->Wait(retired.tick);
        device.destroyDescriptorPool(retired.pool);
    }
}

// Without the flag for freeing single sets, sets return to the pool only through a reset of the
// whole pool.
void DescriptorHeap::CreateDescriptorPool() {
    const vk::DescriptorPoolCreateInfo create_info{
        .flags = vk::DescriptorPoolCreateFlagBits::eUpdateAfterBind,
        .maxSets = sets_per_pool,
        .poolSizeCount = static_cast<uint32_t>(pool_sizes.size()),
        .pPoolSizes = pool_sizes.data(),
    };
    const auto [result, pool] = device.createDescriptorPool(create_info);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create descriptor pool: {}",
               vk::to_string(result));
    current_pool = pool;
}

// Vulkan takes one layout for each set, hence the array of 32 equal entries. The result goes back
// unchecked because Commit treats an exhausted pool as a normal case.
vk::Result DescriptorHeap::AllocateBatch(vk::DescriptorSetLayout layout,
                                         std::vector<vk::DescriptorSet>& sets) {
    const std::array<vk::DescriptorSetLayout, kDescriptorBatch> layouts = [layout] {
        std::array<vk::DescriptorSetLayout, kDescriptorBatch> all;
        all.fill(layout);
        return all;
    }();
    const vk::DescriptorSetAllocateInfo allocate_info{
        .descriptorPool = current_pool,
        .descriptorSetCount = kDescriptorBatch,
        .pSetLayouts = layouts.data(),
    };
    sets.resize(kDescriptorBatch);
    return device.allocateDescriptorSets(&allocate_info, sets.data());
}

vk::DescriptorSet DescriptorHeap::Commit(vk::DescriptorSetLayout layout) {
    std::vector<vk::DescriptorSet>& spare = free_sets[layout];
    if (!spare.empty()) {
        const vk::DescriptorSet set = spare.back();
        spare.pop_back();
        return set;
    }
    std::vector<vk::DescriptorSet> sets;
    vk::Result result = AllocateBatch(layout, sets);
    if (result == vk::Result::eErrorOutOfPoolMemory || result == vk::Result::eErrorFragmentedPool) {
        // Commands recorded in this tick may use sets of this pool, so it is stamped with the
        // current tick rather than an earlier one.
        retired_pools.push_back({current_pool, master_semaphore->CurrentTick()});
        // The kept sets of this pool stay valid for the binds already recorded in this tick.
        kept.DropAll();
        // The push above guarantees a front element. Pools are retired in tick order, so if the
        // front is not yet free none is; when the front is the pool just retired, its tick is
        // still unsubmitted and a new pool is created.
        if (master_semaphore->KnownGpuTick() >= retired_pools.front().tick) {
            current_pool = retired_pools.front().pool;
            retired_pools.pop_front();
            const vk::Result reset = static_cast<vk::Result>(
                VULKAN_HPP_DEFAULT_DISPATCHER.vkResetDescriptorPool(
                    static_cast<VkDevice>(device), static_cast<VkDescriptorPool>(current_pool), 0));
            ASSERT_MSG(reset == vk::Result::eSuccess, "Unexpected error resetting descriptor pool: {}",
                       vk::to_string(reset));
        } else {
            CreateDescriptorPool();
        }
        // The pool is now empty, so a second failure means that it cannot hold even one batch of
        // this layout.
        result = AllocateBatch(layout, sets);
        ASSERT_MSG(result == vk::Result::eSuccess, "Unexpected error during descriptor set allocation {}",
                   vk::to_string(result));
        // Their sets belong to retired pools.
        for (auto it = free_sets.begin(); it != free_sets.end(); ++it) {
            // Keeps the layout's entry and drops its sets; value() gives the write access that the
            // map's iterator otherwise withholds.
            it.value().clear();
        }
    } else {
        ASSERT_MSG(result == vk::Result::eSuccess,
                   "Unexpected error during descriptor set allocation: {}", vk::to_string(result));
    }
    std::vector<vk::DescriptorSet>& layout_spare = free_sets[layout];
    // 31 of the 32 sets become spares and the last goes to the caller, so the next 31 commits of
    // this layout need no allocation unless the pool is retired first.
    layout_spare.assign(sets.begin(), sets.end() - 1);
    return sets.back();
}

} // namespace Vulkan
