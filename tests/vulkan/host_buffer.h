/*
 * Wraps one VMA buffer that the constructor creates and maps and the destructor frees, so the
 * allocator must outlive it; a test reads results through Words or works on the bytes at mapped.
 */
#pragma once
// A host-visible, mapped buffer that GPU work writes or reads and a test
// checks from the host.
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>
#include <vk_mem_alloc.h>
#include <vulkan/vulkan.hpp>

namespace VulkanTest {

struct HostBuffer {
    HostBuffer(VmaAllocator allocator_, vk::DeviceSize size_, VkBufferUsageFlags extra_usage = 0)
        : allocator(allocator_), size(size_) {
        const VkBufferCreateInfo buffer_info{
            .sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO,
            .size = size,
            .usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT |
                     extra_usage,
        };
        const VmaAllocationCreateInfo alloc_info{
            .flags = VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT | VMA_ALLOCATION_CREATE_MAPPED_BIT,
            .usage = VMA_MEMORY_USAGE_AUTO,
        };
        // Zeroed so that a failed creation, which EXPECT_EQ reports without stopping, leaves
        // mapped null.
        VmaAllocationInfo info{};
        VkBuffer raw = VK_NULL_HANDLE;
        EXPECT_EQ(vmaCreateBuffer(allocator, &buffer_info, &alloc_info, &raw, &allocation, &info),
                  VK_SUCCESS);
        buffer = raw;
        mapped = static_cast<uint8_t*>(info.pMappedData);
    }
    ~HostBuffer() { vmaDestroyBuffer(allocator, buffer, allocation); }
    std::vector<uint32_t> Words() const {
        // Memory that is not host-coherent needs this before the host sees GPU writes, and the GPU
        // work must have finished by then. size has to be a multiple of 4, as size / 4 words
        // receive size bytes.
        vmaInvalidateAllocation(allocator, allocation, 0, VK_WHOLE_SIZE);
        std::vector<uint32_t> words(size / 4);
        std::memcpy(words.data(), mapped, size);
        return words;
    }

    VmaAllocator allocator;
    vk::DeviceSize size;
    vk::Buffer buffer;
    VmaAllocation allocation = nullptr;
    uint8_t* mapped = nullptr;
};

} // namespace VulkanTest
