#pragma once
// A Vulkan device on lavapipe for running builder-made shaders: Vulkan-Hpp with its dynamic
// loader, pinned to the lavapipe ICD, plus the few helpers the compute tests need.
#define VULKAN_HPP_DISPATCH_LOADER_DYNAMIC 1
#include <vulkan/vulkan.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include <gtest/gtest.h>

namespace SpirvTestTools {

struct HostBuffer {
    vk::UniqueBuffer buffer;
    vk::UniqueDeviceMemory memory;
    void* mapped = nullptr;
};

struct DeviceImage {
    vk::UniqueImage image;
    vk::UniqueDeviceMemory memory;
    vk::UniqueImageView view;
};

class LavapipeDevice {
public:
    // Sets VK_ICD_FILENAMES to lavapipe, loads Vulkan and creates a device with a compute queue.
    // Fails (does not skip) when lavapipe or the loader is missing.
    testing::AssertionResult Init();

    HostBuffer CreateHostBuffer(vk::DeviceSize size, vk::BufferUsageFlags usage);
    DeviceImage CreateImage2D(vk::Format format, std::uint32_t width, std::uint32_t height,
                              vk::ImageUsageFlags usage);
    // Records with `record` into a one-time command buffer, submits and waits (10 s at most).
    testing::AssertionResult Run(const std::function<void(vk::CommandBuffer)>& record);
    vk::UniquePipeline CreateComputePipeline(std::span<const std::uint32_t> code,
                                             vk::PipelineLayout layout);

    vk::Device device() const {
        return *device_;
    }

private:
    std::uint32_t FindMemoryType(std::uint32_t type_bits, vk::MemoryPropertyFlags flags) const;

    std::optional<vk::detail::DynamicLoader> loader_; // first: outlives every handle below
    vk::UniqueInstance instance_;
    vk::PhysicalDevice gpu_;
    vk::UniqueDevice device_;
    vk::Queue queue_;
    std::uint32_t family_ = 0;
    vk::UniqueCommandPool pool_;
};

} // namespace SpirvTestTools
