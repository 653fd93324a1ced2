/*
 * Brings up the Vulkan instance and, unless only the device list is wanted, a logical device on a
 * chosen GPU. The constructors that take a window or just an index delegate to one that runs the
 * whole sequence: create the instance, enumerate, choose, query, create the device, then collect
 * what depends on it. Each step uses members filled by earlier ones, so the order is fixed.
 * ChooseGpu honours a valid index and otherwise falls back to the ranking.
 */
#include "video_core/renderer_vulkan/device/vk_instance.h"

#include <cstdio>

#include <vk_mem_alloc.h>

#include "common/assert.h"
#include "video_core/renderer_vulkan/device/vk_gpu_ranking.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"

namespace Vulkan {

std::vector<vk::PhysicalDevice> EnumeratePhysicalDevices(vk::Instance instance) {
    auto [result, devices] = instance.enumeratePhysicalDevices();
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to enumerate physical devices: {}",
               vk::to_string(result));
    // A structured binding is not moved implicitly on return, so without std::move the vector
    // would be copied.
    return std::move(devices);
}

std::vector<std::string> GetSupportedExtensions(vk::PhysicalDevice physical_device) {
    const auto [result, properties] = physical_device.enumerateDeviceExtensionProperties();
    // A failed query is logged and gives an empty list, which callers cannot tell from a device
    // without extensions.
    if (result != vk::Result::eSuccess) {
        LOG_ERROR("Render.Vulkan", "Could not query supported extensions: {}",
                  vk::to_string(result));
        return {};
    }
    std::vector<std::string> names;
    names.reserve(properties.size());
    for (const vk::ExtensionProperties& extension : properties) {
        // Copies each name up to its terminator out of the fixed-size array, so the strings
        // outlive the property records.
        names.emplace_back(extension.extensionName.data());
    }
    return names;
}

Instance::Instance(SDL_Window* window, int32_t gpu_index, bool enable_validation,
                   bool enable_crash_diagnostic)
    : Instance(Frontend::ReadNativeWindowInfo(window), gpu_index, enable_validation,
               enable_crash_diagnostic) {}

Instance::Instance(int32_t gpu_index, bool enable_validation)
    : Instance(Frontend::NativeWindowInfo{}, gpu_index, enable_validation, false) {}

// Stops after enumeration: no GPU is chosen and no device is created, so only the instance and the
// device list are usable.
Instance::Instance(DeviceListOnly, bool enable_validation, bool enable_crash_diagnostic)
    : instance(CreateInstance(Frontend::NativeWindowKind::Headless, enable_validation,
                              enable_crash_diagnostic)) {
    ClearPropertyRecords();
    physical_devices = EnumeratePhysicalDevices(*instance);
}

Instance::Instance(const Frontend::NativeWindowInfo& window, int32_t gpu_index,
                   bool enable_validation, bool enable_crash_diagnostic)
    : instance(CreateInstance(window.kind, enable_validation, enable_crash_diagnostic)) {
    ClearPropertyRecords();
    physical_devices = EnumeratePhysicalDevices(*instance);
    // Set up before the GPU is chosen, so the messenger already exists for the queries and the
    // device creation that follow.
    if (enable_validation) {
        debug_messenger = CreateDebugCallback(*instance);
    }
    // Sets physical_device, which the queries below read.
    ChooseGpu(gpu_index);
    available_extensions = GetSupportedExtensions(physical_device);
    QueryFormatProperties();
    properties = physical_device.getProperties();
    memory_properties = physical_device.getMemoryProperties();
    CollectDeviceParameters();
    // This check is still needed after the choice: the ranking only prefers 1.3, and a GPU picked
    // by index has not had its version tested at all.
    ASSERT_MSG(properties.apiVersion >= VK_API_VERSION_1_3,
               "Vulkan {}.{} is required, but only {}.{} is supported by device!", 1, 3,
               VK_API_VERSION_MAJOR(properties.apiVersion),
               VK_API_VERSION_MINOR(properties.apiVersion));
    // CreateDevice has logged why it failed.
    ASSERT(CreateDevice());
    CollectUsableMemory();
    CollectImageFormatInfo();
    CollectToolingInfo();
}

Instance::~Instance() {
    // The body of a destructor runs before the members are destroyed, so the allocator goes first.
    // It is null when none was created.
    if (allocator) {
        vmaDestroyAllocator(allocator);
    }
}

// Assigning fresh Vulkan-Hpp structures also resets the structure type and the next pointer in
// those that have them, so they can be chained into a query.
void Instance::ClearPropertyRecords() {
    properties = vk::PhysicalDeviceProperties{};
    memory_properties = vk::PhysicalDeviceMemoryProperties{};
    vulkan11_properties = vk::PhysicalDeviceVulkan11Properties{};
    vulkan12_properties = vk::PhysicalDeviceVulkan12Properties{};
    vulkan13_properties = vk::PhysicalDeviceVulkan13Properties{};
    push_descriptor_properties = vk::PhysicalDevicePushDescriptorPropertiesKHR{};
    features = DeviceFeatureRecords{};
}

void Instance::ChooseGpu(int32_t gpu_index) {
    ASSERT_MSG(!physical_devices.empty(), "No physical devices found");
    LOG_INFO("Render.Vulkan", "Found {} physical devices", physical_devices.size());
    // The narrow type promotes to int in the comparisons below, so a negative gpu_index stays
    // negative instead of turning into a huge unsigned number.
    const uint16_t count = static_cast<uint16_t>(physical_devices.size());
    for (size_t i = 0; i < physical_devices.size(); ++i) {
        const vk::PhysicalDeviceProperties p = physical_devices[i].getProperties();
        std::printf("GPU %zu: %s (%s)\n", i, p.deviceName.data(),
                    DeviceTypeName(p.deviceType).c_str());
    }

    // With two GPUs, 0 and 1 select directly, 2 is reported and then replaced by the automatic
    // choice, and a negative index asks for the automatic choice without a message.
    if (gpu_index >= 0 && gpu_index < count) {
        physical_device = physical_devices[gpu_index];
    } else {
        if (gpu_index >= count) {
            std::printf("GPU: selected GPU %d is not in the device list; choosing automatically\n",
                        gpu_index);
        }
        std::vector<GpuRankingRecord> records;
        records.reserve(count);
        for (size_t i = 0; i < physical_devices.size(); ++i) {
            // The record carries its list position, because the ranking returns that index and not
            // a device handle.
            records.push_back({i, physical_devices[i].getProperties2(),
                               physical_devices[i].getMemoryProperties()});
        }
        // The ranking needs at least one record, which the check for an empty device list at the
        // top ensures.
        physical_device = physical_devices[ChooseGpuByRank(records)];
    }
    std::printf("GPU: using %s\n", physical_device.getProperties().deviceName.data());
    std::fflush(stdout);
}

} // namespace Vulkan
