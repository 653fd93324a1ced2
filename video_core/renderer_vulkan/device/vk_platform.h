#pragma once
// Loading Vulkan, the instance with its layers and extensions, the debug
// messenger, window surfaces, and two helpers the whole GPU side uses.
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <vulkan/vulkan.hpp>

#include "common/gpu_log.h"
#include "video_core/renderer_vulkan/presenter/window/native_window.h"

namespace Vulkan {

// Loads the loader once per process, fills the loader- and instance-level
// entries of the one dispatcher and stops the process on any failure.
vk::UniqueInstance CreateInstance(Frontend::NativeWindowKind window_kind, bool enable_validation,
                                  bool enable_crash_diagnostic);

// The requested layers that the loader offers, in request order.
std::vector<const char*> GetInstanceLayers(bool enable_validation, bool enable_crash_diagnostic);
// The wanted instance extensions that the loader offers, in candidate order.
std::vector<const char*> GetInstanceExtensions(Frontend::NativeWindowKind window_kind,
                                               bool enable_debug_utils);
std::vector<vk::ExtensionProperties> GetLayerExtensions(std::string_view layer_name);

vk::UniqueDebugUtilsMessengerEXT CreateDebugCallback(vk::Instance instance);
VKAPI_ATTR vk::Bool32 VKAPI_CALL DebugUtilsCallback(
    vk::DebugUtilsMessageSeverityFlagBitsEXT severity, vk::DebugUtilsMessageTypeFlagsEXT types,
    const vk::DebugUtilsMessengerCallbackDataEXT* callback_data, void* user_data);

// Called for every message the debug messenger receives, after it is logged;
// lets a test harness hold validation messages against a list. Null: none.
using DebugMessageObserver = void (*)(vk::DebugUtilsMessageSeverityFlagBitsEXT severity,
                                      const char* message_id, const char* message);
void SetDebugMessageObserver(DebugMessageObserver observer);

// The window's surface; its owner destroys it. Stops when none can be made.
vk::SurfaceKHR CreateSurface(vk::Instance instance, const Frontend::NativeWindowInfo& window);

// Return when the result is success; otherwise stop the process.
void Check(vk::Result result);
void Check(vk::Result result, std::string_view action);

void SetObjectNameRaw(vk::Device device, vk::ObjectType type, uint64_t handle, std::string_view name);

template <typename Handle>
void SetObjectName(vk::Device device, const Handle& handle, std::string_view name) {
    const auto raw = static_cast<typename Handle::CType>(handle);
    SetObjectNameRaw(device, Handle::objectType, reinterpret_cast<uint64_t>(raw), name);
}

template <typename Handle, typename Arg, typename... Args>
void SetObjectName(vk::Device device, const Handle& handle, fmt::format_string<Arg, Args...> format,
                   Arg&& arg, Args&&... args) {
    const std::string name =
        fmt::format(format, std::forward<Arg>(arg), std::forward<Args>(args)...);
    SetObjectName(device, handle, std::string_view(name));
}

} // namespace Vulkan
