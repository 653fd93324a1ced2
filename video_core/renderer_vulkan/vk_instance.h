#pragma once
// The Vulkan instance, the chosen GPU, its logical device and queues, and
// everything the GPU side has learned about the GPU.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <vulkan/vulkan.hpp>

#include "video_core/renderer_vulkan/native_window.h"

struct SDL_Window;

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
    const vk::PhysicalDeviceProperties& GetProperties() const { return properties; }
    const vk::PhysicalDeviceLimits& GetLimits() const { return properties.limits; }
    const vk::PhysicalDeviceMemoryProperties& GetMemoryProperties() const {
        return memory_properties;
    }
    const std::vector<vk::PhysicalDevice>& GetPhysicalDevices() const { return physical_devices; }
    const std::vector<std::string>& GetAvailableExtensions() const { return available_extensions; }
    bool HasDebugMessenger() const { return static_cast<bool>(debug_messenger); }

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

    vk::UniqueInstance instance;
    vk::PhysicalDevice physical_device;
    vk::UniqueDevice device;
    vk::PhysicalDeviceProperties properties{};
    vk::PhysicalDeviceMemoryProperties memory_properties{};
    vk::UniqueDebugUtilsMessengerEXT debug_messenger;
    std::vector<vk::PhysicalDevice> physical_devices;
    std::vector<std::string> available_extensions;
    std::unordered_map<vk::Format, vk::FormatProperties3> format_properties;
    bool block_texel_view_supported = false;
};

std::vector<vk::PhysicalDevice> EnumeratePhysicalDevices(vk::Instance instance);
std::vector<std::string> GetSupportedExtensions(vk::PhysicalDevice physical_device);

} // namespace Vulkan
