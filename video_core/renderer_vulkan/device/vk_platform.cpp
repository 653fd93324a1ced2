/*
 * Brings Vulkan up on the host and holds the helpers for results, debug output and window
 * surfaces. CreateInstance must run first: it fills the loader-level entries of the global
 * dispatcher, asks GetInstanceLayers and GetInstanceExtensions what can be enabled, and then fills
 * the instance-level entries that CreateDebugCallback and SetObjectNameRaw look up. Messages from
 * the driver and the layers arrive in DebugUtilsCallback, which logs them and passes them to an
 * observer kept in one atomic pointer. Unavailable layers, extensions and object names are logged
 * and done without, while a failed instance, messenger or surface stops the process.
 */
#include "video_core/renderer_vulkan/device/vk_platform.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <SDL.h>
#include <SDL_vulkan.h>
#include <fmt/ranges.h>

#include "common/assert.h"
#include "common/env.h"
#include "common/path_util.h"
#include "video_core/renderer_vulkan/device/vk_host_settings.h"

namespace Vulkan {
namespace {

// Compared as text with the names the loader and the layers report, so the spelling must match
// exactly, case included.
constexpr const char* kValidationLayer = "VK_LAYER_KHRONOS_validation";
constexpr const char* kCrashDiagnosticLayer = "VK_LAYER_LUNARG_crash_diagnostic";
constexpr const char* kLayerSettingsExtension = "VK_EXT_layer_settings";
constexpr const char* kValidationFeaturesExtension = "VK_EXT_validation_features";

// Loaded once and released at process exit; the dispatcher's loader-level
// entries are fetched again on every instance creation.
void LoadLoaderEntries() {
    // Static so that the library stays open while the dispatcher holds pointers into it; a plain
    // local would unload it on return and leave them dangling.
    static vk::detail::DynamicLoader loader("libvulkan.so.1");
    ASSERT_MSG(loader.success(), "Could not load the Vulkan loader libvulkan.so.1");
    VULKAN_HPP_DEFAULT_DISPATCHER.init(
        loader.getProcAddress<PFN_vkGetInstanceProcAddr>("vkGetInstanceProcAddr"));
}

// Read once and kept, so CreateInstance gets the same answer when it picks the extension and when
// it fills in the sync settings.
bool ValidationSyncSwitch() {
    static const bool on = EnvFlag("DUSKREND_VK_VALIDATION_SYNC", false);
    return on;
}

// Only asked for when a layer takes settings: asking creates the user folders.
const std::string& LogFolderUtf8() {
    // Allocated once and never deleted, so the reference and a c_str() taken from it stay valid
    // until the process ends. A failed lookup is remembered as an empty string and does not stop
    // instance creation.
    static const std::string* folder = [] {
        try {
            return new std::string(UserPathStringFor(UserPathKind::Log));
        } catch (const std::exception& error) {
            LOG_ERROR("Render.Vulkan", "Could not find the log folder: {}", error.what());
            return new std::string;
        }
    }();
    return *folder;
}

// Atomic because messages may arrive on other threads than the one that sets the observer. The
// release store pairs with the acquire load in DebugUtilsCallback, so the observer sees whatever
// was written before it was installed.
std::atomic<DebugMessageObserver> g_message_observer{nullptr};

// Keeps the first answer for the whole process, so a later change of the setting does not alter
// which extensions are requested.
bool HdrAllowedOnce() {
    static const bool allowed = GetHdrAllowed();
    return allowed;
}

// The view built from the fixed-size name array ends at its null byte, and whole names are
// compared, so a name does not match a longer one that starts with it.
bool HasExtension(const std::vector<vk::ExtensionProperties>& list, std::string_view name) {
    return std::any_of(list.begin(), list.end(), [name](const vk::ExtensionProperties& p) {
        return std::string_view(p.extensionName.data()) == name;
    });
}

// Compares text, not addresses, since the same name can come from SDL and from a Vulkan header.
// The list keeps the pointer, so the string must outlive it.
void AddUnique(std::vector<const char*>& list, const char* name) {
    for (const char* present : list) {
        if (std::strcmp(present, name) == 0) {
            return;
        }
    }
    list.push_back(name);
}

// What SDL needs for surfaces of its current video driver, without VK_KHR_surface
// (the caller adds it last). The window system's own extension when SDL cannot tell.
void AddWindowSystemExtensions(Frontend::NativeWindowKind kind, std::vector<const char*>& list) {
    unsigned count = 0;
    // SDL is asked twice: with a null array for the count, then with an array of that size to
    // fill. If video is not initialized or either call fails, the window kind decides below.
    if (SDL_WasInit(SDL_INIT_VIDEO) != 0 &&
        SDL_Vulkan_GetInstanceExtensions(nullptr, &count, nullptr) == SDL_TRUE) {
        std::vector<const char*> names(count);
        if (SDL_Vulkan_GetInstanceExtensions(nullptr, &count, names.data()) == SDL_TRUE) {
            // The second call writes back how many names it filled in; trimming to that keeps
            // unfilled null entries away from strcmp.
            names.resize(count);
            for (const char* name : names) {
                if (std::strcmp(name, VK_KHR_SURFACE_EXTENSION_NAME) != 0) {
                    AddUnique(list, name);
                }
            }
            // SDL's answer is final: falling through could add the extension of a window system
            // that SDL is not using.
            return;
        }
    }
    if (kind == Frontend::NativeWindowKind::X11) {
        AddUnique(list, "VK_KHR_xlib_surface");
    } else if (kind == Frontend::NativeWindowKind::Wayland) {
        AddUnique(list, "VK_KHR_wayland_surface");
    }
}

const char* WindowKindName(Frontend::NativeWindowKind kind) {
    switch (kind) {
    case Frontend::NativeWindowKind::X11:
        return "X11";
    case Frontend::NativeWindowKind::Wayland:
        return "Wayland";
    case Frontend::NativeWindowKind::Win32:
        return "Win32";
    default:
        return "Headless";
    }
}

} // namespace

vk::UniqueInstance CreateInstance(Frontend::NativeWindowKind window_kind, bool enable_validation,
                                  bool enable_crash_diagnostic) {
    LOG_INFO("Render.Vulkan", "Creating vulkan instance");
    // Has to come before every other Vulkan call here, since the version, layer and extension
    // queries go through the entries it loads.
    LoadLoaderEntries();

    uint32_t version = VK_API_VERSION_1_0;
    // A Vulkan 1.0 loader has no such function, so a null entry means 1.0, which the check below
    // then refuses.
    if (VULKAN_HPP_DEFAULT_DISPATCHER.vkEnumerateInstanceVersion) {
        const auto [result, reported] = vk::enumerateInstanceVersion();
        ASSERT_MSG(result == vk::Result::eSuccess, "Failed to query Vulkan API version: {}",
                   vk::to_string(result));
        version = reported;
    }
    // Packed versions hold the major number above the minor and the minor above the patch, so a
    // plain comparison works: 1.2.200 fails, 1.3.0 and 1.4.0 pass.
    ASSERT_MSG(version >= VK_API_VERSION_1_3,
               "Vulkan {}.{} is required, but only {}.{} is supported by instance!", 1, 3,
               VK_API_VERSION_MAJOR(version), VK_API_VERSION_MINOR(version));

    const std::vector<const char*> layers =
        GetInstanceLayers(enable_validation, enable_crash_diagnostic);
    // Debug utils are requested even without validation, because CreateDebugCallback and object
    // names depend on them.
    std::vector<const char*> extensions = GetInstanceExtensions(window_kind, true);

    // The installed validation layer may predate layer settings; it then takes
    // its one setting we care about through the older validation-features record.
    bool settings_supported = false;
    bool validation_features_supported = false;
    // Extensions are listed for each layer, because the query without a layer name covers only the
    // implementation and implicitly enabled layers.
    for (const char* layer : layers) {
        const std::vector<vk::ExtensionProperties> layer_extensions = GetLayerExtensions(layer);
        if (HasExtension(layer_extensions, kLayerSettingsExtension)) {
            settings_supported = true;
        } else {
            LOG_ERROR("Render.Vulkan", "Settings for layer {} not available.", layer);
        }
        if (std::strcmp(layer, kValidationLayer) == 0 &&
            HasExtension(layer_extensions, kValidationFeaturesExtension)) {
            validation_features_supported = true;
        }
    }
    // The older record is a fallback that only switches synchronization validation on, so with the
    // switch off neither it nor its extension is used.
    const bool use_validation_features =
        !settings_supported && validation_features_supported && ValidationSyncSwitch();
    // Added after GetInstanceExtensions has filtered its list: that filter knows only the query
    // without a layer name and could drop an extension that a layer provides.
    if (settings_supported) {
        extensions.push_back(kLayerSettingsExtension);
    } else if (use_validation_features) {
        extensions.push_back(kValidationFeaturesExtension);
    }

    // apiVersion passes on what the loader reported, so a 1.4 loader gives a request for 1.4, not
    // for the 1.3 minimum.
    const vk::ApplicationInfo application{
        .pApplicationName = "Vexel",
        .applicationVersion = VK_MAKE_VERSION(1, 0, 0),
        .pEngineName = "Vexel Vulkan",
        .engineVersion = VK_MAKE_VERSION(1, 0, 0),
        .apiVersion = version,
    };

    LOG_INFO("Render.Vulkan", "Enabled instance extensions: {}", fmt::join(extensions, ", "));
    LOG_INFO("Render.Vulkan", "Enabled instance layers: {}", fmt::join(layers, ", "));

    // The settings store addresses of their values, so these need to be named locals that live
    // until the instance is created.
    const vk::Bool32 on = VK_TRUE;
    const vk::Bool32 off = VK_FALSE;
    const vk::Bool32 sync = ValidationSyncSwitch() ? VK_TRUE : VK_FALSE;
    // A string setting points to an array of char pointers, so the table takes the address of this
    // pointer rather than the text itself.
    const char* log_folder = settings_supported ? LogFolderUtf8().c_str() : "";
    const auto setting = [](const char* layer, const char* name, const void* value,
                            vk::LayerSettingTypeEXT type = vk::LayerSettingTypeEXT::eBool32) {
        return vk::LayerSettingEXT{layer, name, type, 1, value};
    };
    // Core checks are on, synchronization checks follow the switch and the gpuav checks are off.
    // The size is written out: removing an entry without lowering 12 leaves a zeroed record with
    // null names that settingCount still counts.
    const std::array<vk::LayerSettingEXT, 12> settings{
        setting(kValidationLayer, "validate_core", &on),
        setting(kValidationLayer, "validate_sync", &sync),
        setting(kValidationLayer, "syncval_submit_time_validation", &sync),
        setting(kValidationLayer, "gpuav_enable", &off),
        setting(kValidationLayer, "gpuav_descriptor_checks", &off),
        setting(kValidationLayer, "gpuav_buffers_validation", &off),
        setting(kValidationLayer, "gpuav_indirect_draws_buffers", &off),
        setting(kValidationLayer, "gpuav_indirect_dispatches_buffers", &off),
        setting(kValidationLayer, "gpuav_indirect_trace_rays_buffers", &off),
        setting(kValidationLayer, "gpuav_buffer_copies", &off),
        setting("lunarg_crash_diagnostic", "output_path", &log_folder,
                vk::LayerSettingTypeEXT::eString),
        setting("lunarg_crash_diagnostic", "sync_after_commands", &on),
    };
    const vk::LayerSettingsCreateInfoEXT settings_info{
        .settingCount = static_cast<uint32_t>(settings.size()),
        .pSettings = settings.data(),
    };
    const std::array<vk::ValidationFeatureEnableEXT, 1> enabled_features{
        vk::ValidationFeatureEnableEXT::eSynchronizationValidation};
    const vk::ValidationFeaturesEXT validation_features{
        .enabledValidationFeatureCount = static_cast<uint32_t>(enabled_features.size()),
        .pEnabledValidationFeatures = enabled_features.data(),
    };

    vk::InstanceCreateInfo create_info{
        .pApplicationInfo = &application,
        .enabledLayerCount = static_cast<uint32_t>(layers.size()),
        .ppEnabledLayerNames = layers.data(),
        .enabledExtensionCount = static_cast<uint32_t>(extensions.size()),
        .ppEnabledExtensionNames = extensions.data(),
    };
    // At most one record is chained, under the same conditions that added its extension above; the
    // two choices must stay in step.
    if (settings_supported) {
        create_info.pNext = &settings_info;
    } else if (use_validation_features) {
        create_info.pNext = &validation_features;
    }

    auto [result, instance] = vk::createInstanceUnique(create_info);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create instance: {}",
               vk::to_string(result));
    // Fetches the instance-level entries, which the first init could not. There is one dispatcher,
    // so creating another instance replaces the entries of this one.
    VULKAN_HPP_DEFAULT_DISPATCHER.init(instance.get());
    // A structured binding is not moved implicitly on return and a unique handle cannot be copied,
    // so the move is required.
    return std::move(instance);
}

// Needs the loader entries to be loaded. Dropping a layer the loader lacks matters because
// vkCreateInstance fails on an unknown layer name.
std::vector<const char*> GetInstanceLayers(bool enable_validation, bool enable_crash_diagnostic) {
    const auto [result, available] = vk::enumerateInstanceLayerProperties();
    if (result != vk::Result::eSuccess || available.empty()) {
        LOG_ERROR("Render.Vulkan", "Failed to query layer properties: {}", vk::to_string(result));
        return {};
    }
    std::vector<const char*> layers;
    if (enable_validation) {
        layers.push_back(kValidationLayer);
    }
    if (enable_crash_diagnostic) {
        layers.push_back(kCrashDiagnosticLayer);
    }
    // The list holds the string constants from the top of the file, not the loader's copies, so it
    // stays valid after the queried properties are gone.
    std::erase_if(layers, [&available](const char* name) {
        const bool offered =
            std::any_of(available.begin(), available.end(), [name](const vk::LayerProperties& p) {
                return std::string_view(p.layerName.data()) == name;
            });
        if (!offered) {
            LOG_ERROR("Render.Vulkan", "Requested layer {} is not available", name);
        }
        return !offered;
    });
    return layers;
}

// Gathers candidates first and filters them at the end, so a name added in between needs no
// availability check of its own.
std::vector<const char*> GetInstanceExtensions(Frontend::NativeWindowKind window_kind,
                                               bool enable_debug_utils) {
    const auto [result, available] = vk::enumerateInstanceExtensionProperties();
    if (result != vk::Result::eSuccess || available.empty()) {
        LOG_ERROR("Render.Vulkan", "Failed to query extension properties: {}",
                  vk::to_string(result));
        return {};
    }
    std::vector<const char*> extensions;
    if (window_kind != Frontend::NativeWindowKind::Headless) {
        if (window_kind == Frontend::NativeWindowKind::Win32) {
            extensions.push_back("VK_KHR_win32_surface");
        } else {
            AddWindowSystemExtensions(window_kind, extensions);
        }
    }
    // Also without a window: the device always enables VK_KHR_swapchain, which needs it.
    AddUnique(extensions, VK_KHR_SURFACE_EXTENSION_NAME);
    // If the loader does not offer the extra colour spaces, the filter below removes the name and
    // the instance is still created.
    if (HdrAllowedOnce()) {
        extensions.push_back(VK_EXT_SWAPCHAIN_COLOR_SPACE_EXTENSION_NAME);
    }
    if (enable_debug_utils) {
        extensions.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
    }
    std::erase_if(extensions, [&available](const char* name) {
        if (HasExtension(available, name)) {
            return false;
        }
        LOG_INFO("Render.Vulkan", "Candidate instance extension {} is not available", name);
        return true;
    });
    return extensions;
}

std::vector<vk::ExtensionProperties> GetLayerExtensions(std::string_view layer_name) {
    // The query takes a std::string, and a view need not end in a null byte.
    const std::string layer(layer_name);
    auto [result, properties] = vk::enumerateInstanceExtensionProperties(layer);
    if (result != vk::Result::eSuccess) {
        LOG_ERROR("Render.Vulkan", "Failed to query extension properties of {}: {}", layer_name,
                  vk::to_string(result));
        return {};
    }
    // Without the move, returning the structured binding would copy the vector.
    return std::move(properties);
}

// Subscribes to all four severities and leaves the sorting to DebugUtilsCallback. CreateInstance
// must have run, and the returned messenger must be destroyed before the instance.
vk::UniqueDebugUtilsMessengerEXT CreateDebugCallback(vk::Instance instance) {
    using Severity = vk::DebugUtilsMessageSeverityFlagBitsEXT;
    using Type = vk::DebugUtilsMessageTypeFlagBitsEXT;
    const vk::DebugUtilsMessengerCreateInfoEXT create_info{
        .messageSeverity =
            Severity::eVerbose | Severity::eInfo | Severity::eWarning | Severity::eError,
        .messageType = Type::eGeneral | Type::eValidation | Type::ePerformance,
        .pfnUserCallback = DebugUtilsCallback,
    };
    // Without the extension the loader gives no entry point to call.
    ASSERT_MSG(VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateDebugUtilsMessengerEXT != nullptr,
               "Cannot create the debug callback: the Vulkan instance lacks {}",
               VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
    auto [result, messenger] = instance.createDebugUtilsMessengerEXTUnique(create_info);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create debug callback: {}",
               vk::to_string(result));
    return std::move(messenger);
}

// Runs inside the Vulkan call that raised the message, on its thread, and must not call Vulkan
// itself. The same holds for the observer.
VKAPI_ATTR vk::Bool32 VKAPI_CALL DebugUtilsCallback(
    vk::DebugUtilsMessageSeverityFlagBitsEXT severity, vk::DebugUtilsMessageTypeFlagsEXT types,
    const vk::DebugUtilsMessengerCallbackDataEXT* callback_data, void* user_data) {
    GpuLogLevel level = GpuLogLevel::Info;
    switch (static_cast<uint32_t>(severity)) {
    case VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT:
        level = GpuLogLevel::Error;
        break;
    // Warnings share the Info level with unknown severities, so the Error level is left to real
    // errors.
    case VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT:
        level = GpuLogLevel::Info;
        break;
    case VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT:
    case VK_DEBUG_UTILS_MESSAGE_SEVERITY_VERBOSE_BIT_EXT:
        level = GpuLogLevel::Debug;
        break;
    default:
        break;
    }
    // Vulkan permits a null message id. The log prints a placeholder for null, but the observer
    // gets the raw pointers and has to cope with null.
    const char* id = callback_data ? callback_data->pMessageIdName : nullptr;
    const char* text = callback_data ? callback_data->pMessage : nullptr;
    DUSKREND_GPU_LOG_AT("Render.Vulkan", level, "{}: {}", id ? id : "<null>",
                        text ? text : "<null>");
    // Loaded once into a local, so a concurrent reset to null cannot slip in between the test and
    // the call. An observer may therefore still be running just after it was replaced.
    if (const DebugMessageObserver observer = g_message_observer.load(std::memory_order_acquire)) {
        observer(severity, id, text);
    }
    // False lets the call that raised the message go on; true would abort it.
    return VK_FALSE;
}

void SetDebugMessageObserver(DebugMessageObserver observer) {
    g_message_observer.store(observer, std::memory_order_release);
}

vk::SurfaceKHR CreateSurface(vk::Instance instance, const Frontend::NativeWindowInfo& window) {
    using Kind = Frontend::NativeWindowKind;
    // Stays null when SDL is not asked at all, as for a headless window or a missing SDL window,
    // so the one check below catches those cases.
    VkSurfaceKHR surface = VK_NULL_HANDLE;
    // X11 and Wayland windows get their surface through SDL, which knows the
    // window system it opened; Win32 windows cannot occur on this host.
    if ((window.kind == Kind::X11 || window.kind == Kind::Wayland) && window.sdl_window) {
        // Works only if the instance has the window system's extension, which
        // AddWindowSystemExtensions collects.
        if (SDL_Vulkan_CreateSurface(window.sdl_window, static_cast<VkInstance>(instance),
                                     &surface) != SDL_TRUE) {
            LOG_CRITICAL("Render.Vulkan", "Failed to initialize {} surface: {}",
                         WindowKindName(window.kind), SDL_GetError());
            UNREACHABLE();
        }
    }
    if (surface == VK_NULL_HANDLE) {
        LOG_CRITICAL("Render.Vulkan", "Presentation not supported on this platform");
        UNREACHABLE();
    }
    return vk::SurfaceKHR(surface);
}

// Codes such as eSuboptimalKHR or eIncomplete are not eSuccess and stop the process too, so a
// caller that expects them must test the result itself.
void Check(vk::Result result) {
    ASSERT_MSG(result == vk::Result::eSuccess, "vk::Result={}", vk::to_string(result));
}

// The action completes "Failed to ...", so it should be a verb phrase such as "create fence".
void Check(vk::Result result, std::string_view action) {
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to {}: vk::Result={}", action,
               vk::to_string(result));
}

void SetObjectNameRaw(vk::Device device, vk::ObjectType type, uint64_t handle,
                      std::string_view name) {
    // The preset result makes a missing entry point take the same path as a driver failure: one
    // debug line, and the caller carries on.
    vk::Result result = vk::Result::eErrorExtensionNotPresent;
    if (VULKAN_HPP_DEFAULT_DISPATCHER.vkSetDebugUtilsObjectNameEXT) {
        // Copied because Vulkan needs a null-terminated name, which a view does not promise.
        const std::string text(name);
        result = device.setDebugUtilsObjectNameEXT(vk::DebugUtilsObjectNameInfoEXT{
            .objectType = type,
            .objectHandle = handle,
            .pObjectName = text.c_str(),
        });
    }
    if (result != vk::Result::eSuccess) {
        LOG_DEBUG("Render.Vulkan", "Could not set object debug name: {}", vk::to_string(result));
    }
}

} // namespace Vulkan
