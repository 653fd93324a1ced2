#pragma once
// The Vulkan instance, the chosen GPU, its logical device and queues, and
// everything the GPU side has learned about the GPU.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <vulkan/vulkan.hpp>

#include "video_core/renderer_vulkan/presenter/window/native_window.h"
#include "video_core/renderer_vulkan/device/vk_device_selection.h"

struct SDL_Window;
struct VmaAllocator_T;
using VmaAllocator = VmaAllocator_T*;

namespace Vulkan {

class Instance {
public:
    // The presenter's form: the description of its SDL window.
    Instance(SDL_Window* window, int32_t gpu_index, bool enable_validation,
             bool enable_crash_diagnostic);
    Instance(const Frontend::NativeWindowInfo& window, int32_t gpu_index, bool enable_validation,
             bool enable_crash_diagnostic);
    // Headless: no surface extensions, no crash diagnostics.
    Instance(int32_t gpu_index, bool enable_validation);
    struct DeviceListOnly {};
    // The instance and the GPU list only: no GPU is chosen, no device created.
    Instance(DeviceListOnly, bool enable_validation, bool enable_crash_diagnostic);
    ~Instance();

    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    vk::Instance GetInstance() const { return *instance; }
    vk::PhysicalDevice GetPhysicalDevice() const { return physical_device; }
    vk::Device GetDevice() const { return *device; }
    vk::Queue GetPresentQueue() const { return present_queue; }
    vk::Queue GetGraphicsQueue() const { return graphics_queue; }
    vk::Queue GetSparseQueue() const { return sparse_queue; }
    uint32_t GetGraphicsQueueFamilyIndex() const { return graphics_queue_family_index; }
    VmaAllocator GetAllocator() const { return allocator; }
    const vk::PhysicalDeviceProperties& GetProperties() const { return properties; }
    const vk::PhysicalDeviceLimits& GetLimits() const { return properties.limits; }
    const vk::PhysicalDeviceMemoryProperties& GetMemoryProperties() const {
        return memory_properties;
    }
    const std::vector<vk::PhysicalDevice>& GetPhysicalDevices() const { return physical_devices; }
    const std::vector<std::string>& GetAvailableExtensions() const { return available_extensions; }
    bool HasDebugMessenger() const { return static_cast<bool>(debug_messenger); }

    vk::DriverId GetDriverId() const { return driver_id; }
    const std::string& GetDriverName() const { return driver_name; }
    const vk::PhysicalDeviceVulkan11Properties& GetVulkan11Properties() const {
        return vulkan11_properties;
    }
    const vk::PhysicalDeviceVulkan12Properties& GetVulkan12Properties() const {
        return vulkan12_properties;
    }
    const vk::PhysicalDeviceVulkan13Properties& GetVulkan13Properties() const {
        return vulkan13_properties;
    }
    const vk::PhysicalDevicePushDescriptorPropertiesKHR& GetPushDescriptorProperties() const {
        return push_descriptor_properties;
    }
    // The queried records; those of extensions that were not enabled are zero.
    const DeviceFeatureRecords& GetFeatures() const { return features; }
    const DeviceCapabilities& GetCapabilities() const { return capabilities; }

    uint64_t GetUsableMemory() const { return usable_memory; }
    const std::vector<uint64_t>& GetCountedHeaps() const { return counted_heaps; }
    // Live figures over the counted heaps; meaningful only with the memory budget capability.
    uint64_t GetDeviceMemoryUsage() const;
    uint64_t GetDeviceMemoryBudget() const;
    // Both from one query: each query can cost the driver a file read.
    struct MemoryFigures {
        uint64_t usage = 0;
        uint64_t budget = 0;
    };
    MemoryFigures GetDeviceMemoryFigures() const;
    // Size 0: the empty key, pipeline binaries not in use.
    const vk::PipelineBinaryKeyKHR& GetPipelineBinaryKey() const { return pipeline_binary_key; }

    // Standard output only; neither stops the process.
    void PrintCheckpoints() const;
    void ReportDeviceFault() const;

    // Host format support. Only formats of the renderer's tables (and the few
    // extra ones it asks for) have been queried; any other format stops.
    vk::FormatFeatureFlags2 GetFormatFeatureFlags(vk::Format format) const;
    bool IsFormatSupported(vk::Format format, vk::FormatFeatureFlags2 flags) const;
    // The format itself when the host supports the flags for it, else its
    // first alternative that qualifies, else the format unchanged.
    vk::Format GetSupportedFormat(vk::Format format, vk::FormatFeatureFlags2 flags) const;
    bool IsBlockTexelViewSupported() const { return block_texel_view_supported; }

private:
    void ClearPropertyRecords();
    void ChooseGpu(int32_t gpu_index);
    void QueryFormatProperties();
    void CollectImageFormatInfo();
    void CollectDeviceParameters();
    bool CreateDevice();
    void CreateAllocator();
    void CollectUsableMemory();
    void CollectToolingInfo() const;

    vk::UniqueInstance instance;
    vk::PhysicalDevice physical_device;
    vk::UniqueDevice device;
    vk::PhysicalDeviceProperties properties{};
    vk::PhysicalDeviceMemoryProperties memory_properties{};
    vk::PhysicalDeviceVulkan11Properties vulkan11_properties{};
    vk::PhysicalDeviceVulkan12Properties vulkan12_properties{};
    vk::PhysicalDeviceVulkan13Properties vulkan13_properties{};
    vk::PhysicalDevicePushDescriptorPropertiesKHR push_descriptor_properties{};
    DeviceFeatureRecords features{};
    vk::DriverId driver_id{};
    vk::UniqueDebugUtilsMessengerEXT debug_messenger;
    std::string driver_name;
    VmaAllocator allocator = nullptr;
    vk::Queue present_queue;
    vk::Queue graphics_queue;
    vk::Queue sparse_queue;
    std::vector<vk::PhysicalDevice> physical_devices;
    std::vector<std::string> available_extensions;
    std::unordered_map<vk::Format, vk::FormatProperties3> format_properties;
    uint32_t graphics_queue_family_index = 0;
    DeviceCapabilities capabilities{};
    bool block_texel_view_supported = false;
    vk::PipelineBinaryKeyKHR pipeline_binary_key{};
    uint64_t usable_memory = 0;
    std::vector<uint64_t> counted_heaps;
};

// Fills `key` with the driver's global pipeline key and answers whether pipeline
// binaries can be used; `key` is the empty key whenever the answer is false.
bool InitializePipelineBinaryCache(vk::Device device, bool supported, vk::PipelineBinaryKeyKHR& key,
                                   const vk::detail::DispatchLoaderDynamic& dispatch);

std::vector<vk::PhysicalDevice> EnumeratePhysicalDevices(vk::Instance instance);
std::vector<std::string> GetSupportedExtensions(vk::PhysicalDevice physical_device);

} // namespace Vulkan
