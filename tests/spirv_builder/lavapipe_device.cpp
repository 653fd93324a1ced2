/*
 * Brings up a Vulkan device on the lavapipe software driver and supplies the buffers, images,
 * pipelines and submissions that compute tests need. Init must succeed before the other methods
 * are called, since they work on the device, queue and command pool it creates. Buffers and images
 * draw their memory through FindMemoryType, and Run submits recorded work to the single queue and
 * blocks until it ends or times out. Expected setup failures come back as assertion results, while
 * the creation helpers throw.
 */
#include "tests/spirv_builder/lavapipe_device.h"
#include "tests/support/hang_bound.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>

// Defines the global dispatcher's storage, which must exist exactly once in a program.
VULKAN_HPP_DEFAULT_DISPATCH_LOADER_DYNAMIC_STORAGE

namespace SpirvTestTools {

namespace {
constexpr const char* LavapipeIcd = "/usr/share/vulkan/icd.d/lvp_icd.json";
}

// Each stage needs the one before: driver choice, loader, instance, physical device, queue family,
// device, then queue and pool. Meant for one call per object, as the family search continues from
// the stored family_.
testing::AssertionResult LavapipeDevice::Init() {
    if (!std::filesystem::exists(LavapipeIcd)) {
        return testing::AssertionFailure()
               << LavapipeIcd << " is missing: install mesa-vulkan-drivers";
    }
    // Has to precede instance creation, when the loader looks for drivers. The final 1 replaces a
    // value already in the environment, and the change lasts for the whole process.
    setenv("VK_ICD_FILENAMES", LavapipeIcd, 1);
    try {
        loader_.emplace();
    } catch (const std::runtime_error& error) {
        return testing::AssertionFailure() << "the Vulkan loader is missing: " << error.what();
    }
    // The dispatcher is filled in three steps: global functions here, instance functions once the
    // instance exists, device functions once the device does. It is shared by the process, so
    // another device's Init would repoint it.
    VULKAN_HPP_DEFAULT_DISPATCHER.init(
        loader_->getProcAddress<PFN_vkGetInstanceProcAddr>("vkGetInstanceProcAddr"));

    const vk::ApplicationInfo app_info{"spirv_builder_tests", 1, "duskrend", 1, VK_API_VERSION_1_3};
    instance_ = vk::createInstanceUnique({{}, &app_info});
    VULKAN_HPP_DEFAULT_DISPATCHER.init(*instance_);
    const std::vector<vk::PhysicalDevice> gpus = instance_->enumeratePhysicalDevices();
    if (gpus.empty()) {
        return testing::AssertionFailure() << "lavapipe offers no device";
    }
    gpu_ = gpus.front();
    const std::string name = gpu_.getProperties().deviceName.data();
    // lavapipe reports a device name containing llvmpipe, so this catches a different driver.
    if (name.find("llvmpipe") == std::string::npos) {
        return testing::AssertionFailure() << "not lavapipe: " << name;
    }
    const std::vector<vk::QueueFamilyProperties> families = gpu_.getQueueFamilyProperties();
    // Stops at the first family with compute support; reaching the end means there is none.
    while (family_ < families.size() &&
           !(families[family_].queueFlags & vk::QueueFlagBits::eCompute)) {
        ++family_;
    }
    if (family_ == families.size()) {
        return testing::AssertionFailure() << "no compute queue";
    }
    const float priority = 1.0f;
    const vk::DeviceQueueCreateInfo queue_info{{}, family_, 1, &priority};
    device_ = gpu_.createDeviceUnique({{}, queue_info});
    VULKAN_HPP_DEFAULT_DISPATCHER.init(*device_);
    queue_ = device_->getQueue(family_, 0);
    pool_ = device_->createCommandPoolUnique({{}, family_});
    return testing::AssertionSuccess();
}

// Returns the lowest index that type_bits allows and that has all the requested flags. With
// type_bits 0b110 and flags that type 1 lacks, type 2 is tried next. Empty flags accept the first
// allowed type.
std::uint32_t LavapipeDevice::FindMemoryType(std::uint32_t type_bits,
                                             vk::MemoryPropertyFlags flags) const {
    const vk::PhysicalDeviceMemoryProperties properties = gpu_.getMemoryProperties();
    for (std::uint32_t i = 0; i < properties.memoryTypeCount; ++i) {
        if ((type_bits & (1u << i)) && (properties.memoryTypes[i].propertyFlags & flags) == flags) {
            return i;
        }
    }
    throw std::runtime_error("no suitable memory type");
}

// The buffer comes back zero-filled and stays mapped for as long as its memory lives.
HostBuffer LavapipeDevice::CreateHostBuffer(vk::DeviceSize size, vk::BufferUsageFlags usage) {
    HostBuffer result;
    result.buffer = device_->createBufferUnique({{}, size, usage, vk::SharingMode::eExclusive});
    const vk::MemoryRequirements requirements = device_->getBufferMemoryRequirements(*result.buffer);
    // The required size can exceed the requested one, so the allocation uses the former and the
    // mapping the latter.
    result.memory = device_->allocateMemoryUnique(
        {requirements.size,
         FindMemoryType(requirements.memoryTypeBits, vk::MemoryPropertyFlagBits::eHostVisible |
                                                         vk::MemoryPropertyFlagBits::eHostCoherent)});
    device_->bindBufferMemory(*result.buffer, *result.memory, 0);
    result.mapped = device_->mapMemory(*result.memory, 0, size);
    std::memset(result.mapped, 0, size);
    return result;
}

// Makes one mip level and one layer with a colour view. The image starts in the undefined layout,
// so the caller has to transition it before use.
DeviceImage LavapipeDevice::CreateImage2D(vk::Format format, std::uint32_t width,
                                          std::uint32_t height, vk::ImageUsageFlags usage) {
    DeviceImage result;
    result.image = device_->createImageUnique({{},
                                               vk::ImageType::e2D,
                                               format,
                                               {width, height, 1},
                                               1,
                                               1,
                                               vk::SampleCountFlagBits::e1,
                                               vk::ImageTiling::eOptimal,
                                               usage,
                                               vk::SharingMode::eExclusive});
    const vk::MemoryRequirements requirements = device_->getImageMemoryRequirements(*result.image);
    result.memory = device_->allocateMemoryUnique(
        {requirements.size, FindMemoryType(requirements.memoryTypeBits, {})});
    // The memory must be bound before a view can be created.
    device_->bindImageMemory(*result.image, *result.memory, 0);
    result.view = device_->createImageViewUnique(
        {{}, *result.image, vk::ImageViewType::e2D, format, {},
         vk::ImageSubresourceRange{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}});
    return result;
}

// Calls record once, between begin and end. It adds no barriers of its own, so record must include
// those that host reads need.
testing::AssertionResult LavapipeDevice::Run(const std::function<void(vk::CommandBuffer)>& record) {
    const vk::UniqueCommandBuffer commands = std::move(
        device_->allocateCommandBuffersUnique({*pool_, vk::CommandBufferLevel::ePrimary, 1}).front());
    commands->begin(vk::CommandBufferBeginInfo{vk::CommandBufferUsageFlagBits::eOneTimeSubmit});
    record(*commands);
    commands->end();
    const vk::UniqueFence fence = device_->createFenceUnique({});
    queue_.submit(vk::SubmitInfo{{}, {}, *commands}, *fence);
    // A timeout arrives as a result value, not as an exception, hence the comparison.
    if (device_->waitForFences(*fence, true, TestSupport::kHangBoundNanoseconds) != vk::Result::eSuccess) {
        return testing::AssertionFailure() << "the GPU work did not finish within 10 s";
    }
    return testing::AssertionSuccess();
}

vk::UniquePipeline LavapipeDevice::CreateComputePipeline(std::span<const std::uint32_t> code,
                                                         vk::PipelineLayout layout) {
    // The module is needed just while the pipeline is created. Vulkan takes the code size in
    // bytes, not words.
    const vk::UniqueShaderModule shader =
        device_->createShaderModuleUnique({{}, code.size_bytes(), code.data()});
    const vk::PipelineShaderStageCreateInfo stage{{}, vk::ShaderStageFlagBits::eCompute, *shader,
                                                  "main"};
    auto [result, pipeline] = device_->createComputePipelineUnique({}, {{}, stage, layout});
    if (result != vk::Result::eSuccess) {
        throw std::runtime_error("compute pipeline creation failed");
    }
    // A structured binding is not moved implicitly on return, and the unique handle cannot be
    // copied.
    return std::move(pipeline);
}

} // namespace SpirvTestTools
