/*
 * Tests how command buffers, command memory and descriptor sets are recycled once the GPU has
 * passed the tick they were used in. The fixture replaces three driver entry points in the global
 * dispatcher with wrappers that note what is handed out, then forward to the real ones. The tests
 * move GPU progress by hand through a timeline semaphore and compare what the pools return with
 * those notes. One test leaves the pool classes aside and checks on which thread the driver calls
 * a command pool's allocator.
 */
#include <array>
#include <bit>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/vulkan/harness/vulkan_harness.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/scheduler/vk_resource_pool.h"
#include "video_core/renderer_vulkan/scheduler/vk_semaphore.h"

namespace {

// Records what the driver hands out, in allocation order.
std::vector<VkCommandBuffer> g_allocated_buffers;
// One entry for each successful allocation call; entry i came from the pool at g_batch_pools[i].
// These are globals because a Vulkan entry point has no user pointer to carry them.
std::vector<std::vector<VkDescriptorSet>> g_allocated_batches;
std::vector<VkDescriptorPool> g_batch_pools;
PFN_vkAllocateCommandBuffers g_real_allocate_buffers = nullptr;
PFN_vkAllocateDescriptorSets g_real_allocate_sets = nullptr;

VKAPI_ATTR VkResult VKAPI_CALL RecordBuffers(VkDevice device, const VkCommandBufferAllocateInfo* info,
                                             VkCommandBuffer* buffers) {
    const VkResult result = g_real_allocate_buffers(device, info, buffers);
    if (result == VK_SUCCESS) {
        // Only successful calls are noted, since after a failure the output array holds no usable
        // handles.
        g_allocated_buffers.insert(g_allocated_buffers.end(), buffers, buffers + info->commandBufferCount);
    }
    return result;
}

// lavapipe hands out sets past a pool's maximum; a strict driver refuses them. The
// wrapper refuses them too, so that the retire-and-reuse path runs.
constexpr uint32_t kSetsPerPool = 32;
// Sets allocated from each pool since its last reset; a pool not seen before starts at 0.
std::map<VkDescriptorPool, uint32_t> g_sets_in_pool;
PFN_vkResetDescriptorPool g_real_reset_pool = nullptr;

VKAPI_ATTR VkResult VKAPI_CALL ResetPool(VkDevice device, VkDescriptorPool pool,
                                         VkDescriptorPoolResetFlags flags) {
    // A reset gives all sets back to the pool, so the count starts over; without this a reused
    // pool would be refused as full.
    g_sets_in_pool[pool] = 0;
    return g_real_reset_pool(device, pool, flags);
}

VKAPI_ATTR VkResult VKAPI_CALL RecordSets(VkDevice device, const VkDescriptorSetAllocateInfo* info,
                                          VkDescriptorSet* sets) {
    uint32_t& used = g_sets_in_pool[info->descriptorPool];
    // Taking 32 sets from a fresh pool passes (0 + 32), while one more set from the same pool is
    // refused (32 + 1 > 32) before the real driver is asked.
    if (used + info->descriptorSetCount > kSetsPerPool) {
        return VK_ERROR_OUT_OF_POOL_MEMORY;
    }
    used += info->descriptorSetCount;
    const VkResult result = g_real_allocate_sets(device, info, sets);
    if (result == VK_SUCCESS) {
        g_allocated_batches.emplace_back(sets, sets + info->descriptorSetCount);
        g_batch_pools.push_back(info->descriptorPool);
    }
    return result;
}

class PoolTest : public VulkanTest::LavapipeTest {
protected:
    void SetUpOnLavapipe() override {
        testing::internal::CaptureStdout();
        instance = std::make_unique<Vulkan::Instance>(-1, true);
        testing::internal::GetCapturedStdout();
        // The copy is taken after the instance is created and before any wrapper goes in, so
        // restoring it brings back the real entry points.
        saved = VULKAN_HPP_DEFAULT_DISPATCHER;
        g_allocated_buffers.clear();
        g_allocated_batches.clear();
        g_batch_pools.clear();
        g_real_allocate_buffers = VULKAN_HPP_DEFAULT_DISPATCHER.vkAllocateCommandBuffers;
        g_real_allocate_sets = VULKAN_HPP_DEFAULT_DISPATCHER.vkAllocateDescriptorSets;
        VULKAN_HPP_DEFAULT_DISPATCHER.vkAllocateCommandBuffers = RecordBuffers;
        VULKAN_HPP_DEFAULT_DISPATCHER.vkAllocateDescriptorSets = RecordSets;
        g_sets_in_pool.clear();
        g_real_reset_pool = VULKAN_HPP_DEFAULT_DISPATCHER.vkResetDescriptorPool;
        VULKAN_HPP_DEFAULT_DISPATCHER.vkResetDescriptorPool = ResetPool;
        semaphore = std::make_unique<Vulkan::Semaphore>(*instance);
    }
    // The semaphore goes while its device still exists, and the real entry points return before
    // the instance is destroyed. Validation messages are checked last, so that those raised during
    // destruction count too.
    void TearDownOnLavapipe() override {
        semaphore.reset();
        VULKAN_HPP_DEFAULT_DISPATCHER = saved;
        instance.reset();
        EXPECT_THAT(watch.Unexpected(), testing::ElementsAre());
    }
    // Signals the timeline semaphore from the host, as if the GPU had finished every submission up
    // to the tick. A timeline value may only rise, so a test must pass larger ticks on each call.
    void GpuReaches(uint64_t tick) {
        const vk::SemaphoreSignalInfo info{.semaphore = semaphore->Handle(), .value = tick};
        ASSERT_EQ(instance->GetDevice().signalSemaphore(info), vk::Result::eSuccess);
    }

    VulkanTest::ValidationWatch watch;
    std::unique_ptr<Vulkan::Instance> instance;
    std::unique_ptr<Vulkan::Semaphore> semaphore;
    vk::detail::DispatchLoaderDynamic saved;
};

TEST_F(PoolTest, CommandPoolGrowsByFourAndReusesAfterTheTick) {
    Vulkan::CommandPool pool(*instance, semaphore.get());
    EXPECT_EQ(pool.SlotCount(), 0u);
    // Twelve submissions in flight, each with its own tick.
    std::vector<VkCommandBuffer> handed_out;
    std::vector<size_t> sizes;
    // The first commit is made in tick 1 and the twelfth in tick 12. A commit that finds no free
    // slot adds four, so the size goes up at the first, fifth and ninth.
    for (int i = 0; i < 12; ++i) {
        handed_out.push_back(static_cast<VkCommandBuffer>(pool.Commit()));
        sizes.push_back(pool.SlotCount());
        semaphore->NextTick();
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{4, 4, 4, 4, 8, 8, 8, 8, 12, 12, 12, 12}));
    ASSERT_EQ(g_allocated_buffers.size(), 12u);
    EXPECT_EQ(handed_out, g_allocated_buffers) << "slots are handed out in order while none is free";

    // The GPU finished the first five submissions: their buffers come back round-robin.
    GpuReaches(5);
    // Buffers 0 to 4 carried ticks 1 to 5 and are free; taking them again marks them with ticks 13
    // to 17. The test only signals the semaphore, so the pool has to find out about the progress
    // itself.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(static_cast<VkCommandBuffer>(pool.Commit()), g_allocated_buffers[i]) << i;
        semaphore->NextTick();
    }
    EXPECT_EQ(pool.SlotCount(), 12u);
    // Submission 6 is still in flight: the pool grows instead of reusing its buffer.
    const VkCommandBuffer next = static_cast<VkCommandBuffer>(pool.Commit());
    EXPECT_EQ(pool.SlotCount(), 16u);
    // Index 12 is the first of the four buffers just added; buffer 5 still waits for tick 6.
    EXPECT_EQ(next, g_allocated_buffers[12]);
    // Brings the GPU up to tick 18, the one the last commit was made in, so nothing is in flight
    // when the pool is destroyed.
    GpuReaches(semaphore->CurrentTick());
}

TEST_F(PoolTest, RecordingAgainKeepsTheCommandMemoryOfTheLast) {
    Vulkan::CommandPool pool(*instance, semaphore.get());
    const vk::CommandBuffer cmdbuf = pool.Commit();
    size_t held_after_first = 0;
    for (int recording = 0; recording < 3; ++recording) {
        // Beginning the buffer again resets it and hands its commands' memory back.
        ASSERT_EQ(cmdbuf.begin({.flags = vk::CommandBufferUsageFlagBits::eOneTimeSubmit}),
                  vk::Result::eSuccess);
        // Each recording holds 4000 commands, enough to need a good deal of pool memory, and
        // repeats exactly the same ones so that the sizes can be compared.
        for (uint32_t i = 0; i < 2000; ++i) {
            const vk::Viewport viewport{0, 0, 16.0f + i % 7, 16, 0, 1};
            cmdbuf.setViewport(0, viewport);
            cmdbuf.setLineWidth(1.0f);
        }
        ASSERT_EQ(cmdbuf.end(), vk::Result::eSuccess);
        const Vulkan::CommandMemory::Usage usage = pool.MemoryUsage();
        if (recording == 0) {
            held_after_first = usage.slab_bytes;
            EXPECT_GT(usage.small_blocks, 2000u) << "lavapipe keeps its commands in the pool's memory";
        }
        // Equality checks both directions: a later recording neither takes more slabs nor gives
        // back those the first one needed.
        EXPECT_EQ(usage.slab_bytes, held_after_first) << "recording " << recording;
    }
    GpuReaches(semaphore->CurrentTick());
}

// The command memory takes no lock: the driver must call a pool's allocator only on the thread
// that records into, submits or resets the pool's buffers, never from its own threads.
struct CallingThreads {
    // Serves the driver's requests, while the members below record who made them. The static
    // callbacks reach this object through the user pointer, so it must outlive the pool created
    // with it.
    Vulkan::CommandMemory memory;
    std::set<std::thread::id> threads;
    size_t calls = 0;
    void Note() {
        threads.insert(std::this_thread::get_id());
        ++calls;
    }
    static void* VKAPI_CALL Allocate(void* user, size_t size, size_t alignment, VkSystemAllocationScope) {
        auto* self = static_cast<CallingThreads*>(user);
        self->Note();
        return self->memory.Allocate(size, alignment);
    }
    static void* VKAPI_CALL Reallocate(void* user, void* block, size_t size, size_t alignment,
                                       VkSystemAllocationScope) {
        auto* self = static_cast<CallingThreads*>(user);
        self->Note();
        return self->memory.Reallocate(block, size, alignment);
    }
    static void VKAPI_CALL Free(void* user, void* block) {
        auto* self = static_cast<CallingThreads*>(user);
        // Vulkan lets a driver free a null pointer; such a call touches no memory and is not
        // counted.
        if (block != nullptr) {
            self->Note();
        }
        self->memory.Free(block);
    }
};

TEST_F(PoolTest, TheDriverCallsThePoolsAllocatorOnlyOnTheRecordingThread) {
    CallingThreads watched;
    // The callbacks have the C signatures, so the C struct is filled in and then viewed as the C++
    // one, which has the same layout.
    const auto host = std::bit_cast<vk::AllocationCallbacks>(
        VkAllocationCallbacks{.pUserData = &watched,
                              .pfnAllocation = CallingThreads::Allocate,
                              .pfnReallocation = CallingThreads::Reallocate,
                              .pfnFree = CallingThreads::Free});
    const vk::Device device = instance->GetDevice();
    // The reset flag is what allows begin to be called again on a buffer that was already
    // recorded.
    const vk::CommandPoolCreateInfo pool_info{
        .flags = vk::CommandPoolCreateFlagBits::eTransient |
                 vk::CommandPoolCreateFlagBits::eResetCommandBuffer,
        .queueFamilyIndex = instance->GetGraphicsQueueFamilyIndex()};
    vk::CommandPool pool;
    ASSERT_EQ(device.createCommandPool(&pool_info, &host, &pool), vk::Result::eSuccess);
    const vk::CommandBufferAllocateInfo alloc{
        .commandPool = pool, .level = vk::CommandBufferLevel::ePrimary, .commandBufferCount = 1};
    vk::CommandBuffer cmd;
    ASSERT_EQ(device.allocateCommandBuffers(&alloc, &cmd), vk::Result::eSuccess);
    const vk::Queue queue = instance->GetGraphicsQueue();
    for (int submission = 0; submission < 3; ++submission) {
        ASSERT_EQ(cmd.begin({.flags = vk::CommandBufferUsageFlagBits::eOneTimeSubmit}),
                  vk::Result::eSuccess);
        for (uint32_t i = 0; i < 500; ++i) {
            cmd.setViewport(0, vk::Viewport{0, 0, 16, 16, 0, 1});
            cmd.setLineWidth(1.0f);
        }
        ASSERT_EQ(cmd.end(), vk::Result::eSuccess);
        const vk::SubmitInfo submit{.commandBufferCount = 1, .pCommandBuffers = &cmd};
        ASSERT_EQ(queue.submit(1, &submit, vk::Fence{}), vk::Result::eSuccess);
        // The buffer may not be recorded again while it is pending, so each round waits for the
        // queue to be idle.
        ASSERT_EQ(queue.waitIdle(), vk::Result::eSuccess);
    }
    // The pool must be destroyed with callbacks that match those it was created with. Doing it
    // before the checks includes the frees made by the destruction.
    device.destroyCommandPool(pool, &host);
    // Three rounds of 500 viewport and line width pairs make 3000 commands; over 1000 calls shows
    // that recording really goes through these callbacks, so the thread check means something.
    EXPECT_GT(watched.calls, 1000u);
    EXPECT_EQ(watched.threads, std::set<std::thread::id>{std::this_thread::get_id()});
}

TEST_F(PoolTest, DescriptorSetsInBatchOrderAndPoolsReusedAfterTheirTick) {
    const vk::DescriptorSetLayoutBinding binding{
        .binding = 0,
        .descriptorType = vk::DescriptorType::eStorageBuffer,
        .descriptorCount = 1,
        .stageFlags = vk::ShaderStageFlagBits::eCompute,
    };
    const auto [layout_result, layout] = instance->GetDevice().createDescriptorSetLayout(
        vk::DescriptorSetLayoutCreateInfo{.bindingCount = 1, .pBindings = &binding});
    ASSERT_EQ(layout_result, vk::Result::eSuccess);
    // One descriptor for each of the 32 sets, so the descriptors run out exactly when the sets do.
    const std::array pool_sizes{vk::DescriptorPoolSize{vk::DescriptorType::eStorageBuffer, 32}};
    {
        // One batch fills a pool.
        Vulkan::DescriptorHeap heap(*instance, semaphore.get(), pool_sizes, kSetsPerPool);
        std::vector<VkDescriptorSet> first;
        for (int i = 0; i < 32; ++i) {
            first.push_back(static_cast<VkDescriptorSet>(heap.Commit(layout)));
        }
        ASSERT_EQ(g_allocated_batches.size(), 1u);
        // Sets are taken from the back of the batch, hence the reversed copy.
        EXPECT_EQ(first, std::vector<VkDescriptorSet>(g_allocated_batches[0].rbegin(),
                                                      g_allocated_batches[0].rend()))
            << "the 32nd set first, then the 31st, ...";

        // Full while its tick (1) is not done: a second pool, the first one stays retired.
        const VkDescriptorSet from_second = static_cast<VkDescriptorSet>(heap.Commit(layout));
        ASSERT_EQ(g_allocated_batches.size(), 2u);
        EXPECT_EQ(from_second, g_allocated_batches[1].back());
        EXPECT_EQ(heap.RetiredPoolCount(), 1u);

        // The GPU passed tick 1: when the second pool is full the first one is reset and reused.
        semaphore->NextTick();
        GpuReaches(1);
        semaphore->Refresh();
        // One set of the second batch is already out, so these 31 use up the rest without another
        // allocation.
        for (int i = 0; i < 31; ++i) {
            heap.Commit(layout);
        }
        EXPECT_EQ(g_allocated_batches.size(), 2u);
        // The 33rd request since the second pool came into use needs a third batch. The wrapper
        // grants it from the first pool only because that pool was reset, which set its count back
        // to 0.
        heap.Commit(layout);
        EXPECT_EQ(g_allocated_batches.size(), 3u);
        EXPECT_EQ(heap.RetiredPoolCount(), 1u) << "the second pool retired, the first reused";
        EXPECT_NE(g_batch_pools[1], g_batch_pools[0]);
        EXPECT_EQ(g_batch_pools[2], g_batch_pools[0]);
        GpuReaches(semaphore->CurrentTick());
    }
    // The heap's scope has closed by now, so no pool still holds sets made with this layout.
    instance->GetDevice().destroyDescriptorSetLayout(layout);
}

} // namespace
