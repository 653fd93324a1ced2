/*
 * Turns the device's extension list, its feature records and the environment switches into the
 * list of extensions to enable, plus one capability flag for each optional choice.
 * SelectDeviceExtensions asks an ExtensionEnabler for one name after another and stores the
 * answers as flags. The order matters, because several requests depend on the answer to an earlier
 * one. The rest of the code parses the switches, which are cached on first use, formats driver
 * versions and decides whether guest multisampling is off.
 */
#include "video_core/renderer_vulkan/device/vk_device_selection.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/gpu_switches.h"

namespace Vulkan {
namespace {

// Only the first character counts: "1" and "10" both match '1'. An unset variable matches nothing,
// and neither does an empty one, whose first character is the terminator.
bool EnvBeginsWith(const char* name, char first) {
    const char* value = std::getenv(name);
    return value && value[0] == first;
}

// Looks a name up, logs the outcome and appends it to the enabled list.
class ExtensionEnabler {
public:
    // Holds a view of the available names and a reference to the output vector, so both must
    // outlive the enabler.
    ExtensionEnabler(std::span<const std::string> available, std::vector<const char*>& enabled)
        : available_(available), enabled_(enabled) {}

    bool operator()(const char* name) {
        const std::string_view wanted(name);
        const bool found = std::any_of(available_.begin(), available_.end(),
                                       [wanted](const std::string& have) { return have == wanted; });
        // A missing name is only a warning at this level; the caller decides whether it is fatal.
        if (!found) {
            LOG_WARNING("Render.Vulkan", "Extension {} unavailable.", name);
            return false;
        }
        LOG_INFO("Render.Vulkan", "Enabling extension: {}", name);
        ASSERT_MSG(enabled_.size() < 64, "Too many device extensions enabled");
        // Stores the pointer, not a copy, so the name must live as long as the list. The callers
        // here pass string literals.
        enabled_.push_back(name);
        return true;
    }

    void Remove(std::string_view name) {
        // The comparison is by text, since one side is a string_view, so the pointer need not be
        // the one that was added. A capability flag set for the name is not touched.
        std::erase_if(enabled_, [name](const char* enabled) { return name == enabled; });
    }

private:
    std::span<const std::string> available_;
    std::vector<const char*>& enabled_;
};

void LogFeature(const char* name, vk::Bool32 value) {
    LOG_INFO("Render.Vulkan", "- {}: {}", name, value ? 1 : 0);
}


} // namespace

DeviceSwitches DeviceSwitches::FromEnvironment() {
    // A function-local static is initialised once, even with several threads calling, so changes
    // to the environment after the first call have no effect.
    static const DeviceSwitches switches{
        .pipeline_binaries_off = EnvBeginsWith("DUSKREND_PIPELINE_BINARIES", '0'),
        .amd_paths_off = AmdPathsOff(),
        .gpu_checkpoints = EnvBeginsWith("DUSKREND_GPU_CHECKPOINTS", '1'),
        .wave_stats = EnvBeginsWith("DUSKREND_WAVE_STATS", '1'),
    };
    return switches;
}

ExtensionSelection SelectDeviceExtensions(std::span<const std::string> available,
                                          const DeviceFeatureRecords& features,
                                          const DeviceSwitches& switches) {
    ExtensionSelection selection;
    // An empty list is reported through has_extensions instead of stopping the process, which
    // leaves the reaction to the caller.
    if (available.empty()) {
        LOG_CRITICAL("Render.Vulkan", "No extensions supported by device.");
        return selection;
    }
    selection.has_extensions = true;
    ExtensionEnabler add(available, selection.enabled);
    DeviceCapabilities& caps = selection.capabilities;

    for (const char* required : {"VK_KHR_swapchain", "VK_KHR_push_descriptor",
                                 "VK_EXT_vertex_attribute_divisor", "VK_EXT_robustness2"}) {
        ASSERT_MSG(add(required), "Required Vulkan extension unavailable: {}", required);
    }
    ASSERT_MSG(features.robustness2.robustBufferAccess2,
               "Required Vulkan feature unavailable: robustBufferAccess2");
    ASSERT_MSG(features.robustness2.robustImageAccess2,
               "Required Vulkan feature unavailable: robustImageAccess2");
    ASSERT_MSG(features.robustness2.nullDescriptor,
               "Required Vulkan feature unavailable: nullDescriptor");

    caps.maintenance5 = add("VK_KHR_maintenance5");
    // Pipeline binaries build on maintenance5, so its extension and feature bit are both needed as
    // well as their own feature bit. When one condition fails, the extension is not even looked up
    // and the flag stays false.
    if (caps.maintenance5 && !switches.pipeline_binaries_off &&
        features.maintenance5.maintenance5 && features.pipeline_binary.pipelineBinaries) {
        caps.pipeline_binaries = add("VK_KHR_pipeline_binary");
    }
    caps.maintenance8 = add("VK_KHR_maintenance8");
    // The layout without its dynamic state is of no use to the renderer.
    if (add("VK_EXT_attachment_feedback_loop_layout")) {
        // The layout is already in the list at this point. If the dynamic state is missing it is
        // taken out again, so a false flag means that neither of the two is enabled.
        caps.attachment_feedback_loop = add("VK_EXT_attachment_feedback_loop_dynamic_state");
        if (!caps.attachment_feedback_loop) {
            add.Remove("VK_EXT_attachment_feedback_loop_layout");
        }
    }
    caps.depth_range_unrestricted = add("VK_EXT_depth_range_unrestricted");
    caps.extended_dynamic_state3 = add("VK_EXT_extended_dynamic_state3");
    // The flag records that the extension is enabled. The feature bit is logged for diagnosis and
    // does not change the flag, so code that needs the feature has to look at the feature record;
    // the same holds for the other LogFeature calls below.
    if (caps.extended_dynamic_state3) {
        LogFeature("extendedDynamicState3ColorWriteMask",
                   features.extended_dynamic_state3.extendedDynamicState3ColorWriteMask);
    }
    caps.custom_border_color = add("VK_EXT_custom_border_color");
    caps.depth_clip_control = add("VK_EXT_depth_clip_control");
    caps.depth_clip_enable = add("VK_EXT_depth_clip_enable");
    caps.vertex_input_dynamic_state = add("VK_EXT_vertex_input_dynamic_state");
    caps.primitive_topology_list_restart = add("VK_EXT_primitive_topology_list_restart");
    if (caps.primitive_topology_list_restart) {
        const auto& restart = features.primitive_topology_list_restart;
        LogFeature("primitiveTopologyListRestart", restart.primitiveTopologyListRestart);
        LogFeature("primitiveTopologyPatchListRestart", restart.primitiveTopologyPatchListRestart);
    }

    const bool shader_ext_off = (switches.amd_paths_off & kAmdPathsShaderExt) != 0;
    if (!shader_ext_off) {
        caps.amd_explicit_vertex_parameter = add("VK_AMD_shader_explicit_vertex_parameter");
    }
    // The KHR extension is the fallback, requested only when the AMD one is absent or switched
    // off. With amd_paths_off at 0x100 the AMD name is never requested, its flag keeps its default
    // of false, and this branch runs and prints which path was found.
    if (!caps.amd_explicit_vertex_parameter) {
        caps.fragment_shader_barycentric = add("VK_KHR_fragment_shader_barycentric");
        if (shader_ext_off) {
            std::printf("GPU: fragment barycentrics: %s\n",
                        caps.fragment_shader_barycentric ? "VK_KHR_fragment_shader_barycentric"
                                                         : "none");
        }
    }
    caps.provoking_vertex = add("VK_EXT_provoking_vertex");
    caps.shader_stencil_export = add("VK_EXT_shader_stencil_export");
    caps.amd_image_load_store_lod = add("VK_AMD_shader_image_load_store_lod");
    if (!shader_ext_off) {
        caps.amd_gcn_shader = add("VK_AMD_gcn_shader");
        caps.amd_trinary_minmax = add("VK_AMD_shader_trinary_minmax");
    }
    caps.nv_framebuffer_mixed_samples = add("VK_NV_framebuffer_mixed_samples");
    // The mixed bit affects the AMD extension alone; the NV counterpart above is requested
    // regardless of it.
    if ((switches.amd_paths_off & kAmdPathsMixed) == 0) {
        caps.amd_mixed_attachment_samples = add("VK_AMD_mixed_attachment_samples");
    }
    caps.shader_atomic_float = add("VK_EXT_shader_atomic_float");
    caps.shader_atomic_float2 = add("VK_EXT_shader_atomic_float2");
    if (caps.shader_atomic_float2) {
        const auto& atomics = features.shader_atomic_float2;
        LogFeature("shaderBufferFloat32AtomicMinMax", atomics.shaderBufferFloat32AtomicMinMax);
        LogFeature("shaderImageFloat32AtomicMinMax", atomics.shaderImageFloat32AtomicMinMax);
    }
    caps.workgroup_memory_explicit_layout = add("VK_KHR_workgroup_memory_explicit_layout");
    if (caps.workgroup_memory_explicit_layout) {
        const auto& layout = features.workgroup_memory_explicit_layout;
        LogFeature("workgroupMemoryExplicitLayout", layout.workgroupMemoryExplicitLayout);
        LogFeature("workgroupMemoryExplicitLayoutScalarBlockLayout",
                   layout.workgroupMemoryExplicitLayoutScalarBlockLayout);
        LogFeature("workgroupMemoryExplicitLayout16BitAccess",
                   layout.workgroupMemoryExplicitLayout16BitAccess);
    }
    caps.image_2d_view_of_3d = add("VK_EXT_image_2d_view_of_3d");
    if (caps.image_2d_view_of_3d) {
        LogFeature("image2DViewOf3D", features.image_2d_view_of_3d.image2DViewOf3D);
        LogFeature("sampler2DViewOf3D", features.image_2d_view_of_3d.sampler2DViewOf3D);
    }
    caps.image_view_min_lod = add("VK_EXT_image_view_min_lod");
    // Testing the feature first makes a true flag stand for both the feature and the extension.
    if (features.device_fault.deviceFault) {
        caps.device_fault = add("VK_EXT_device_fault");
    }
    // These extensions are requested only on demand. The line is printed even when neither was
    // found, so a user who set the switch sees that it had no effect.
    if (switches.gpu_checkpoints) {
        caps.nv_checkpoints = add("VK_NV_device_diagnostic_checkpoints");
        if (features.diagnostics_config.diagnosticsConfig) {
            caps.nv_diagnostics_config = add("VK_NV_device_diagnostics_config");
        }
        std::printf("GPU: checkpoints %s, driver diagnostics %s\n",
                    caps.nv_checkpoints ? "on" : "unavailable (not NVIDIA?)",
                    caps.nv_diagnostics_config ? "on" : "unavailable");
    }
    caps.memory_budget = add("VK_EXT_memory_budget");
    caps.external_memory_host = add("VK_EXT_external_memory_host");
    caps.shader_clock = add("VK_KHR_shader_clock");
    if (caps.shader_clock) {
        LogFeature("shaderSubgroupClock", features.shader_clock.shaderSubgroupClock);
    }
    // Quads of consecutive lanes are what GCN's implicit-level samples in compute use.
    if (features.compute_shader_derivatives.computeDerivativeGroupLinear) {
        caps.compute_shader_derivatives = add("VK_KHR_compute_shader_derivatives");
    }
    if (switches.wave_stats) {
        caps.pipeline_executable_properties = add("VK_KHR_pipeline_executable_properties");
        // AMD shader info is requested only on top of executable properties, so its flag is never
        // true alone.
        if (caps.pipeline_executable_properties) {
            caps.amd_shader_info = add("VK_AMD_shader_info");
        }
    }
    std::fflush(stdout);
    return selection;
}

// Splits the value at spaces and commas and combines the bits of the words it knows, ignoring
// case. "Mixed,shaderext" gives 0x1 | 0x100 = 0x101, the same as "1" or "all". Unknown words such
// as "0" add nothing, and null is treated as empty.
uint16_t ParseAmdPathsOff(const char* value) {
    uint16_t bits = 0;
    std::string_view rest = value ? value : "";
    while (!rest.empty()) {
        // Without a further separator, end is npos: the token takes all that remains and rest
        // becomes empty, which ends the loop. Two separators in a row, as in "mixed, shaderext",
        // yield an empty token that matches nothing.
        const size_t end = rest.find_first_of(" ,");
        std::string token(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        // The cast to unsigned char matters because tolower is undefined for negative values,
        // which a plain char can hold.
        std::transform(token.begin(), token.end(), token.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (token == "1" || token == "all") {
            bits |= kAmdPathsMixed | kAmdPathsShaderExt;
        } else if (token == "mixed") {
            bits |= kAmdPathsMixed;
        } else if (token == "shaderext") {
            bits |= kAmdPathsShaderExt;
        }
    }
    if (bits != 0) {
        std::printf("GPU: amd paths off:%s%s\n", (bits & kAmdPathsMixed) ? " mixed" : "",
                    (bits & kAmdPathsShaderExt) ? " shaderext" : "");
        std::fflush(stdout);
    }
    return bits;
}

uint16_t AmdPathsOff() {
    // Parsing once also keeps the switch line from being printed again on each call.
    static const uint16_t bits = ParseAmdPathsOff(std::getenv("DUSKREND_AMD_PATHS_OFF"));
    return bits;
}

std::string DriverVersionText(vk::DriverId driver, uint32_t v) {
    switch (driver) {
    case vk::DriverId::eNvidiaProprietary:
        return fmt::format("{}.{}.{}.{}", v >> 22, (v >> 14) & 0xff, (v >> 6) & 0xff, v & 0x3f);
    case vk::DriverId::eIntelProprietaryWindows:
        return fmt::format("{}.{}", v >> 14, v & 0x3fff);
    default:
        return fmt::format("{}.{}.{}", v >> 22, (v >> 12) & 0x3ff, v & 0xfff);
    }
}

bool DecideGuestMsaaOff(const char* no_msaa, vk::DriverId driver) {
    // A non-empty value overrides the driver check in both directions: "1" turns multisampling off
    // everywhere, and "0" keeps it on even for the drivers listed below.
    if (no_msaa && no_msaa[0] != '\0') {
        return no_msaa[0] == '1';
    }
    return driver == vk::DriverId::eAmdProprietary ||
           driver == vk::DriverId::eIntelProprietaryWindows;
}

bool GuestMsaaOff() {
    // The flag itself is kept in Common; this getter and its setter only forward to it.
    return Common::GuestMsaaOff();
}

void SetGuestMsaaOff(bool off) {
    Common::SetGuestMsaaOff(off);
}

} // namespace Vulkan
