/*
 * Brings up a real Instance on lavapipe, checks its queues, properties and allocator, and tears it
 * down under a validation watch. A second test needs no device: it gives
 * InitializePipelineBinaryCache a dispatcher of stubs and varies what the driver says about the
 * global pipeline key. The fake key function takes its size from g_fake_key_size, which must be
 * set before each call.
 */
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <vk_mem_alloc.h>

#include "tests/vulkan/harness/vulkan_harness.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"

namespace {

using VulkanTest::LavapipeTest;

TEST_F(LavapipeTest, DeviceQueuesAndAllocator) {
    // Created before the instance and read after its destruction, so messages from start-up and
    // teardown are counted too.
    VulkanTest::ValidationWatch watch;
    // Only keeps start-up output out of the test log; the text is thrown away.
    testing::internal::CaptureStdout();
    auto instance = std::make_unique<Vulkan::Instance>(-1, true);
    testing::internal::GetCapturedStdout();

    // An assertion and not an expectation, because everything below would use a null device.
    ASSERT_TRUE(instance->GetDevice());
    // lavapipe's one family does graphics and sparse binding: one queue for all three uses.
    EXPECT_TRUE(instance->GetGraphicsQueue());
    EXPECT_EQ(instance->GetPresentQueue(), instance->GetGraphicsQueue());
    EXPECT_EQ(instance->GetSparseQueue(), instance->GetGraphicsQueue());
    EXPECT_EQ(instance->GetGraphicsQueueFamilyIndex(), 0u);
    EXPECT_EQ(instance->GetDriverId(), vk::DriverId::eMesaLlvmpipe);
    EXPECT_EQ(instance->GetDriverName(), "llvmpipe");
    EXPECT_GT(instance->GetVulkan11Properties().subgroupSize, 0u);
    EXPECT_GT(instance->GetPushDescriptorProperties().maxPushDescriptors, 0u);
    EXPECT_TRUE(instance->GetFeatures().vulkan12.timelineSemaphore);
    EXPECT_FALSE(Vulkan::GuestMsaaOff());

    // No pipeline binaries on lavapipe: the key stays empty.
    EXPECT_EQ(instance->GetPipelineBinaryKey().keySize, 0u);
    EXPECT_FALSE(instance->GetCapabilities().pipeline_binaries);

    // A CPU device: only device-local heaps count.
    EXPECT_GT(instance->GetUsableMemory(), 0u);
    EXPECT_FALSE(instance->GetCountedHeaps().empty());
    // The budget is checked only where the extension is present.
    if (instance->GetCapabilities().memory_budget) {
        EXPECT_GT(instance->GetDeviceMemoryBudget(), 0u);
    }

    // A host-visible buffer through the allocator: write, then read back.
    constexpr VkDeviceSize kSize = 64 * 1024;
    const VkBufferCreateInfo buffer_info{
        .sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO,
        .size = kSize,
        .usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT,
    };
    // With the AUTO usage, VMA needs a host access flag before it allows mapping; the mapped flag
    // makes info.pMappedData valid for the allocation's whole life.
    const VmaAllocationCreateInfo allocation_info{
        .flags = VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT |
                 VMA_ALLOCATION_CREATE_MAPPED_BIT,
        .usage = VMA_MEMORY_USAGE_AUTO,
    };
    VkBuffer buffer = VK_NULL_HANDLE;
    VmaAllocation allocation = nullptr;
    VmaAllocationInfo info{};
    ASSERT_EQ(vmaCreateBuffer(instance->GetAllocator(), &buffer_info, &allocation_info, &buffer,
                              &allocation, &info),
              VK_SUCCESS);
    ASSERT_NE(info.pMappedData, nullptr);
    std::vector<uint32_t> pattern(kSize / 4);
    for (size_t i = 0; i < pattern.size(); ++i) {
        // The product is cut to 32 bits. The multiplier is odd, so no two of the 16384 words are
        // equal and a shifted or repeated range would show: word 1 is 2654435761 and word 2 wraps
        // to 1013904226.
        pattern[i] = static_cast<uint32_t>(i * 2654435761u);
    }
    std::memcpy(info.pMappedData, pattern.data(), kSize);
    // On memory that is not host-coherent, the write needs this flush and the read below needs the
    // invalidate; on coherent memory VMA skips both.
    ASSERT_EQ(vmaFlushAllocation(instance->GetAllocator(), allocation, 0, kSize), VK_SUCCESS);
    void* mapped = nullptr;
    // Mapping an allocation that is already mapped is allowed because VMA counts mappings; this
    // one needs its own unmap before the buffer is destroyed.
    ASSERT_EQ(vmaMapMemory(instance->GetAllocator(), allocation, &mapped), VK_SUCCESS);
    ASSERT_EQ(vmaInvalidateAllocation(instance->GetAllocator(), allocation, 0, kSize), VK_SUCCESS);
    EXPECT_EQ(std::memcmp(mapped, pattern.data(), kSize), 0);
    vmaUnmapMemory(instance->GetAllocator(), allocation);
    vmaDestroyBuffer(instance->GetAllocator(), buffer, allocation);

    // The buffer is already gone here, as the allocator belonging to the instance must outlive it.
    // Destroying the instance now lets the watch see leftover objects.
    instance.reset();
    EXPECT_THAT(watch.Unexpected(), testing::ElementsAre());
}

// Fake driver entry points for the pipeline-binary key.
uint32_t g_fake_key_size = 0;
VKAPI_ATTR VkResult VKAPI_CALL FakeGetPipelineKey(VkDevice, const VkPipelineCreateInfoKHR* info,
                                                  VkPipelineBinaryKeyKHR* key) {
    EXPECT_EQ(info, nullptr) << "the global key is asked for";
    key->keySize = g_fake_key_size;
    // Fills the whole array whatever size is reported, so a size above the maximum does not write
    // past the end.
    std::memset(key->key, 0x5a, VK_MAX_PIPELINE_BINARY_KEY_SIZE_KHR);
    return VK_SUCCESS;
}
// The argument types are given at each use, so that the instance matches the exact signature of
// the dispatcher's function pointer.
template <typename... Args>
VKAPI_ATTR VkResult VKAPI_CALL FakeResult(Args...) {
    return VK_SUCCESS;
}
template <typename... Args>
VKAPI_ATTR void VKAPI_CALL FakeVoid(Args...) {}

TEST(PipelineBinaryKey, DriverAnswers) {
    vk::detail::DispatchLoaderDynamic dispatch;
    // These four stubs stay in place for all rows; among the entry points, only the key function
    // varies.
    dispatch.vkCreatePipelineBinariesKHR =
        FakeResult<VkDevice, const VkPipelineBinaryCreateInfoKHR*, const VkAllocationCallbacks*,
                   VkPipelineBinaryHandlesInfoKHR*>;
    dispatch.vkDestroyPipelineBinaryKHR =
        FakeVoid<VkDevice, VkPipelineBinaryKHR, const VkAllocationCallbacks*>;
    dispatch.vkGetPipelineBinaryDataKHR =
        FakeResult<VkDevice, const VkPipelineBinaryDataInfoKHR*, VkPipelineBinaryKeyKHR*, size_t*, void*>;
    dispatch.vkReleaseCapturedPipelineDataKHR =
        FakeResult<VkDevice, const VkReleaseCapturedPipelineDataInfoKHR*, const VkAllocationCallbacks*>;
    struct KeyCase {
        bool supported;
        bool key_function;
        uint32_t driver_size;
        bool usable;
    };
    // The key array holds 32 bytes: 16 and 32 are accepted, 40 is too long and 0 is no key. The
    // last two rows lack support or the key function.
    for (const KeyCase c : {KeyCase{true, true, 16, true}, KeyCase{true, true, 32, true},
                            KeyCase{true, true, 40, false}, KeyCase{true, true, 0, false},
                            KeyCase{false, true, 16, false}, KeyCase{true, false, 16, false}}) {
        dispatch.vkGetPipelineKeyKHR = c.key_function ? FakeGetPipelineKey : nullptr;
        g_fake_key_size = c.driver_size;
        vk::PipelineBinaryKeyKHR key{};
        // A stale size that must not survive: a refused key has to come back with size 0.
        key.keySize = 99;
        EXPECT_EQ(Vulkan::InitializePipelineBinaryCache(vk::Device{}, c.supported, key, dispatch),
                  c.usable)
            << c.driver_size;
        EXPECT_EQ(key.keySize, c.usable ? c.driver_size : 0u);
        // In the rows with sizes 40 and 0 the driver has already written 0x5a, so zero here means
        // the bytes were cleared as well as the size.
        EXPECT_EQ(key.key[0], c.usable ? 0x5a : 0);
    }
}

} // namespace
