#pragma once
// What the device is created with: the queried feature records, the switches
// that steer the choice, the extension selection and the flags it yields.
// The selection is a function of its inputs only, so it can be tested without
// a GPU.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <vulkan/vulkan.hpp>

namespace Vulkan {

// Feature records queried from the GPU; the Instance keeps those of enabled extensions.
struct DeviceFeatureRecords {
    vk::PhysicalDeviceFeatures core{};
    vk::PhysicalDeviceVulkan11Features vulkan11{};
    vk::PhysicalDeviceVulkan12Features vulkan12{};
    vk::PhysicalDeviceVulkan13Features vulkan13{};
    vk::PhysicalDeviceRobustness2FeaturesEXT robustness2{};
    vk::PhysicalDeviceExtendedDynamicState3FeaturesEXT extended_dynamic_state3{};
    vk::PhysicalDevicePrimitiveTopologyListRestartFeaturesEXT primitive_topology_list_restart{};
    vk::PhysicalDeviceShaderAtomicFloat2FeaturesEXT shader_atomic_float2{};
    vk::PhysicalDeviceWorkgroupMemoryExplicitLayoutFeaturesKHR workgroup_memory_explicit_layout{};
    vk::PhysicalDeviceImage2DViewOf3DFeaturesEXT image_2d_view_of_3d{};
    vk::PhysicalDeviceShaderClockFeaturesKHR shader_clock{};
    vk::PhysicalDeviceComputeShaderDerivativesFeaturesKHR compute_shader_derivatives{};
    vk::PhysicalDevicePipelineBinaryFeaturesKHR pipeline_binary{};
    vk::PhysicalDeviceMaintenance5FeaturesKHR maintenance5{};
    vk::PhysicalDevicePipelineExecutablePropertiesFeaturesKHR pipeline_executable_properties{};
    vk::PhysicalDeviceFaultFeaturesEXT device_fault{};
    vk::PhysicalDeviceDiagnosticsConfigFeaturesNV diagnostics_config{};
};

// One flag per optional extension: true only when it was found and enabled.
struct DeviceCapabilities {
    bool maintenance5 = false;
    bool pipeline_binaries = false;
    bool maintenance8 = false;
    bool attachment_feedback_loop = false;
    bool depth_range_unrestricted = false;
    bool extended_dynamic_state3 = false;
    bool custom_border_color = false;
    bool depth_clip_control = false;
    bool depth_clip_enable = false;
    bool vertex_input_dynamic_state = false;
    bool primitive_topology_list_restart = false;
    bool amd_explicit_vertex_parameter = false;
    bool fragment_shader_barycentric = false;
    bool provoking_vertex = false;
    bool shader_stencil_export = false;
    bool amd_image_load_store_lod = false;
    bool amd_gcn_shader = false;
    bool amd_trinary_minmax = false;
    bool nv_framebuffer_mixed_samples = false;
    bool amd_mixed_attachment_samples = false;
    bool shader_atomic_float = false;
    bool shader_atomic_float2 = false;
    bool workgroup_memory_explicit_layout = false;
    bool image_2d_view_of_3d = false;
    bool image_view_min_lod = false;
    bool device_fault = false;
    bool nv_checkpoints = false;
    bool nv_diagnostics_config = false;
    bool memory_budget = false;
    bool external_memory_host = false;
    bool shader_clock = false;
    // Enabled only with linear derivative groups: compute shaders sample with an implicit level.
    bool compute_shader_derivatives = false;
    bool pipeline_executable_properties = false;
    bool amd_shader_info = false;
};

// AMD paths switch bits.
inline constexpr uint16_t kAmdPathsMixed = 0x1;
inline constexpr uint16_t kAmdPathsShaderExt = 0x100;

// Environment switches of the selection, each read once per process.
struct DeviceSwitches {
    bool pipeline_binaries_off = false; // DUSKREND_PIPELINE_BINARIES begins with '0'
    uint16_t amd_paths_off = 0;         // DUSKREND_AMD_PATHS_OFF
    bool gpu_checkpoints = false;       // DUSKREND_GPU_CHECKPOINTS begins with '1'
    bool wave_stats = false;            // DUSKREND_WAVE_STATS begins with '1'

    static DeviceSwitches FromEnvironment();
};

struct ExtensionSelection {
    bool has_extensions = false; // false: the device lists none and cannot be created
    std::vector<const char*> enabled;
    DeviceCapabilities capabilities;
};

// Stops the process when a required extension or robustness feature is missing.
ExtensionSelection SelectDeviceExtensions(std::span<const std::string> available,
                                          const DeviceFeatureRecords& features,
                                          const DeviceSwitches& switches);

// The switch's bits from the variable's value (null: unset); prints the switch line.
uint16_t ParseAmdPathsOff(const char* value);
// ParseAmdPathsOff of DUSKREND_AMD_PATHS_OFF, once per process.
uint16_t AmdPathsOff();

// The driver's version as its vendor writes it.
std::string DriverVersionText(vk::DriverId driver, uint32_t version);
// Guest multisampling off: DUSKREND_NO_MSAA when set and not empty (null: unset),
// else the drivers that mishandle the guest's multisampled targets.
bool DecideGuestMsaaOff(const char* no_msaa, vk::DriverId driver);
// The process-wide decision, written once at device start-up.
bool GuestMsaaOff();
void SetGuestMsaaOff(bool off);

} // namespace Vulkan
