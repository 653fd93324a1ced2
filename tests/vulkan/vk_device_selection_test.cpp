/*
 * Checks the choices made for a device before it is created: which extensions to enable, which
 * capability flags follow, and how switches, driver versions and multisampling defaults are read.
 * The tests are tables of inputs and exact outputs, and no Vulkan device is needed. For
 * extensions, a row starts from AllFeatures, lets its tweak change a feature, calls
 * SelectDeviceExtensions and compares the enabled list, the flags and the printed text. A missing
 * requirement ends the process, so those rows run as death tests.
 */
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/device/vk_device_selection.h"

namespace {

using Vulkan::DeviceCapabilities;
using Vulkan::DeviceFeatureRecords;
using Vulkan::DeviceSwitches;

// These come first in every expected list, in this order, because the enabled names are compared
// in sequence.
const std::vector<std::string> kRequired{"VK_KHR_swapchain", "VK_KHR_push_descriptor",
                                         "VK_EXT_vertex_attribute_divisor", "VK_EXT_robustness2"};

// Every optional extension the selection knows, in its table order.
const std::vector<std::string> kOptional{
    "VK_KHR_maintenance5", "VK_KHR_pipeline_binary", "VK_KHR_maintenance8",
    "VK_EXT_attachment_feedback_loop_layout", "VK_EXT_attachment_feedback_loop_dynamic_state",
    "VK_EXT_depth_range_unrestricted", "VK_EXT_extended_dynamic_state3",
    "VK_EXT_custom_border_color", "VK_EXT_depth_clip_control", "VK_EXT_depth_clip_enable",
    "VK_EXT_vertex_input_dynamic_state", "VK_EXT_primitive_topology_list_restart",
    "VK_AMD_shader_explicit_vertex_parameter", "VK_KHR_fragment_shader_barycentric",
    "VK_EXT_provoking_vertex", "VK_EXT_shader_stencil_export",
    "VK_AMD_shader_image_load_store_lod", "VK_AMD_gcn_shader", "VK_AMD_shader_trinary_minmax",
    "VK_NV_framebuffer_mixed_samples", "VK_AMD_mixed_attachment_samples",
    "VK_EXT_shader_atomic_float", "VK_EXT_shader_atomic_float2",
    "VK_KHR_workgroup_memory_explicit_layout", "VK_EXT_image_2d_view_of_3d",
    "VK_EXT_image_view_min_lod", "VK_EXT_device_fault", "VK_NV_device_diagnostic_checkpoints",
    "VK_NV_device_diagnostics_config", "VK_EXT_memory_budget", "VK_KHR_shader_clock",
    "VK_KHR_compute_shader_derivatives", "VK_KHR_pipeline_executable_properties",
    "VK_AMD_shader_info"};

// The baseline for the tables: the features the selection asks about are on, so a row that turns
// one off shows the effect of that feature alone.
DeviceFeatureRecords AllFeatures() {
    DeviceFeatureRecords f;
    f.robustness2.robustBufferAccess2 = VK_TRUE;
    f.robustness2.robustImageAccess2 = VK_TRUE;
    f.robustness2.nullDescriptor = VK_TRUE;
    f.maintenance5.maintenance5 = VK_TRUE;
    f.pipeline_binary.pipelineBinaries = VK_TRUE;
    f.device_fault.deviceFault = VK_TRUE;
    f.diagnostics_config.diagnosticsConfig = VK_TRUE;
    f.compute_shader_derivatives.computeDerivativeGroupLinear = VK_TRUE;
    return f;
}

// Puts the required names before the extras. It builds both the offered lists and the expected
// ones, so extras in an expected list must stand in the order of kOptional.
std::vector<std::string> With(std::vector<std::string> extra) {
    std::vector<std::string> all = kRequired;
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
}

std::vector<std::string> Without(std::vector<std::string> names,
                                 const std::vector<std::string>& removed) {
    // erase_if keeps the remaining names in their order, which the exact comparison of the enabled
    // list depends on.
    std::erase_if(names, [&](const std::string& n) {
        return std::find(removed.begin(), removed.end(), n) != removed.end();
    });
    return names;
}

struct SelectionCase {
    const char* name;
    std::vector<std::string> available;
    // Applied to a fresh AllFeatures record before the selection runs.
    std::function<void(DeviceFeatureRecords&)> tweak;
    DeviceSwitches switches;
    std::vector<std::string> enabled; // exact, in order
    // Checks only the flags that matter to the row; the other capabilities are left unchecked.
    std::function<bool(const DeviceCapabilities&)> flags_hold;
    // The whole stdout of the call, so an empty string means that nothing may be printed.
    std::string printed;
};

TEST(DeviceSelection, ExtensionsAndFlags) {
    const auto none = [](DeviceFeatureRecords&) {};
    const DeviceSwitches defaults{};
    // Each switch set differs from the defaults in one member, so a changed result can be put down
    // to that switch.
    const DeviceSwitches shader_ext_off{.amd_paths_off = Vulkan::kAmdPathsShaderExt};
    const DeviceSwitches mixed_off{.amd_paths_off = Vulkan::kAmdPathsMixed};
    const DeviceSwitches binaries_off{.pipeline_binaries_off = true};
    const DeviceSwitches checkpoints{.gpu_checkpoints = true};
    const DeviceSwitches wave_stats{.wave_stats = true};
    // Everything but the rows behind switches that are off by default, and the
    // barycentric row, which the AMD vertex parameter extension replaces.
    const std::vector<std::string> all_default = Without(
        kOptional, {"VK_KHR_fragment_shader_barycentric", "VK_NV_device_diagnostic_checkpoints",
                    "VK_NV_device_diagnostics_config", "VK_KHR_pipeline_executable_properties",
                    "VK_AMD_shader_info"});

    // Rows come in related groups: an extension offered with and without its feature, its switch
    // or the extension it builds on. A new optional extension needs an entry in kOptional, and in
    // the exclusion list above if it is off by default, or "everything offered" will not match.
    const std::vector<SelectionCase> cases{
        {"required only", With({}), none, defaults, kRequired,
         [](const DeviceCapabilities& c) { return !c.maintenance5 && !c.memory_budget; }, ""},
        {"everything offered", With(kOptional), none, defaults, With(all_default),
         [](const DeviceCapabilities& c) {
             // Checks both directions: flags of enabled extensions are set, and flags of rows left
             // out by a switch or a replacement stay clear although their extensions were offered.
             return c.maintenance5 && c.pipeline_binaries && c.attachment_feedback_loop &&
                    c.amd_explicit_vertex_parameter && !c.fragment_shader_barycentric &&
                    c.device_fault && !c.nv_checkpoints && !c.pipeline_executable_properties &&
                    !c.amd_shader_info && c.memory_budget && c.shader_clock &&
                    c.compute_shader_derivatives;
         },
         ""},
        {"feedback-loop layout without its dynamic state",
         With({"VK_EXT_attachment_feedback_loop_layout", "VK_EXT_depth_range_unrestricted"}), none,
         defaults, With({"VK_EXT_depth_range_unrestricted"}),
         [](const DeviceCapabilities& c) { return !c.attachment_feedback_loop; }, ""},
        {"AMD vertex parameter replaces barycentrics",
         With({"VK_AMD_shader_explicit_vertex_parameter", "VK_KHR_fragment_shader_barycentric"}),
         none, defaults, With({"VK_AMD_shader_explicit_vertex_parameter"}),
         [](const DeviceCapabilities& c) {
             // The list and the flags must agree; a flag left set for the dropped extension would
             // let later code use something that was never enabled.
             return c.amd_explicit_vertex_parameter && !c.fragment_shader_barycentric;
         },
         ""},
        {"shaderext off: AMD shader extensions left out, barycentrics printed",
         With({"VK_AMD_shader_explicit_vertex_parameter", "VK_KHR_fragment_shader_barycentric",
               "VK_AMD_shader_image_load_store_lod", "VK_AMD_gcn_shader",
               "VK_AMD_shader_trinary_minmax", "VK_AMD_mixed_attachment_samples"}),
         none, shader_ext_off,
         With({"VK_KHR_fragment_shader_barycentric", "VK_AMD_shader_image_load_store_lod",
               "VK_AMD_mixed_attachment_samples"}),
         [](const DeviceCapabilities& c) {
             // Three AMD extensions drop out, while image load/store LOD and mixed attachment
             // samples stay because this switch does not cover them. With the vertex parameter
             // extension gone, barycentrics are no longer replaced and are enabled.
             return !c.amd_explicit_vertex_parameter && !c.amd_gcn_shader &&
                    !c.amd_trinary_minmax && c.fragment_shader_barycentric &&
                    c.amd_image_load_store_lod;
         },
         "GPU: fragment barycentrics: VK_KHR_fragment_shader_barycentric\n"},
        {"shaderext off without barycentrics", With({}), none, shader_ext_off, kRequired,
         [](const DeviceCapabilities& c) { return !c.fragment_shader_barycentric; },
         "GPU: fragment barycentrics: none\n"},
        {"mixed off", With({"VK_NV_framebuffer_mixed_samples", "VK_AMD_mixed_attachment_samples"}),
         none, mixed_off, With({"VK_NV_framebuffer_mixed_samples"}),
         [](const DeviceCapabilities& c) { return !c.amd_mixed_attachment_samples; }, ""},
        {"pipeline binaries switched off",
         With({"VK_KHR_maintenance5", "VK_KHR_pipeline_binary"}), none, binaries_off,
         With({"VK_KHR_maintenance5"}),
         [](const DeviceCapabilities& c) { return c.maintenance5 && !c.pipeline_binaries; }, ""},
        {"pipeline binaries need the feature",
         With({"VK_KHR_maintenance5", "VK_KHR_pipeline_binary"}),
         [](DeviceFeatureRecords& f) { f.pipeline_binary.pipelineBinaries = VK_FALSE; }, defaults,
         With({"VK_KHR_maintenance5"}),
         [](const DeviceCapabilities& c) { return !c.pipeline_binaries; }, ""},
        {"pipeline binaries need maintenance 5", With({"VK_KHR_pipeline_binary"}), none, defaults,
         kRequired, [](const DeviceCapabilities& c) { return !c.pipeline_binaries; }, ""},
        {"device fault needs its feature", With({"VK_EXT_device_fault"}),
         [](DeviceFeatureRecords& f) { f.device_fault.deviceFault = VK_FALSE; }, defaults,
         kRequired, [](const DeviceCapabilities& c) { return !c.device_fault; }, ""},
        {"NV diagnostics off without the switch",
         With({"VK_NV_device_diagnostic_checkpoints", "VK_NV_device_diagnostics_config"}), none,
         defaults, kRequired,
         [](const DeviceCapabilities& c) { return !c.nv_checkpoints && !c.nv_diagnostics_config; },
         ""},
        {"checkpoints and driver diagnostics",
         With({"VK_NV_device_diagnostic_checkpoints", "VK_NV_device_diagnostics_config"}), none,
         checkpoints,
         With({"VK_NV_device_diagnostic_checkpoints", "VK_NV_device_diagnostics_config"}),
         [](const DeviceCapabilities& c) { return c.nv_checkpoints && c.nv_diagnostics_config; },
         "GPU: checkpoints on, driver diagnostics on\n"},
        {"checkpoints without the diagnostics feature",
         With({"VK_NV_device_diagnostic_checkpoints", "VK_NV_device_diagnostics_config"}),
         [](DeviceFeatureRecords& f) { f.diagnostics_config.diagnosticsConfig = VK_FALSE; },
         checkpoints, With({"VK_NV_device_diagnostic_checkpoints"}),
         [](const DeviceCapabilities& c) { return c.nv_checkpoints && !c.nv_diagnostics_config; },
         "GPU: checkpoints on, driver diagnostics unavailable\n"},
        {"checkpoints asked on a GPU without them", With({}), none, checkpoints, kRequired,
         [](const DeviceCapabilities& c) { return !c.nv_checkpoints; },
         "GPU: checkpoints unavailable (not NVIDIA?), driver diagnostics unavailable\n"},
        {"wave statistics",
         With({"VK_KHR_pipeline_executable_properties", "VK_AMD_shader_info"}), none, wave_stats,
         With({"VK_KHR_pipeline_executable_properties", "VK_AMD_shader_info"}),
         [](const DeviceCapabilities& c) {
             // Both need the wave_stats switch, and the AMD one also needs the executable
             // properties extension, as the row after this one shows.
             return c.pipeline_executable_properties && c.amd_shader_info;
         },
         ""},
        {"AMD shader info only after executable properties", With({"VK_AMD_shader_info"}), none,
         wave_stats, kRequired, [](const DeviceCapabilities& c) { return !c.amd_shader_info; },
         ""},
        {"wave statistics off", With({"VK_KHR_pipeline_executable_properties", "VK_AMD_shader_info"}),
         none, defaults, kRequired,
         [](const DeviceCapabilities& c) { return !c.pipeline_executable_properties; }, ""},
        // Quad derivatives alone do not serve the consecutive-lane quads of GCN.
        {"compute derivatives need linear groups", With({"VK_KHR_compute_shader_derivatives"}),
         [](DeviceFeatureRecords& f) {
             // Linear is turned off and quads on, so the row would fail if either kind of
             // derivative group were enough.
             f.compute_shader_derivatives.computeDerivativeGroupLinear = VK_FALSE;
             f.compute_shader_derivatives.computeDerivativeGroupQuads = VK_TRUE;
         },
         defaults, kRequired,
         [](const DeviceCapabilities& c) { return !c.compute_shader_derivatives; }, ""},
        {"names match exactly, not by prefix",
         With({"VK_KHR_maintenance5_extra", "VK_EXT_memory_budge"}), none, defaults, kRequired,
         [](const DeviceCapabilities& c) { return !c.maintenance5 && !c.memory_budget; }, ""},
    };
    for (const SelectionCase& c : cases) {
        // Built anew for each row, so one tweak cannot carry over to the next.
        DeviceFeatureRecords features = AllFeatures();
        c.tweak(features);
        // Wraps only the selection call; the expectations run after the capture has ended, so
        // their own messages stay visible.
        testing::internal::CaptureStdout();
        const Vulkan::ExtensionSelection selection =
            Vulkan::SelectDeviceExtensions(c.available, features, c.switches);
        const std::string printed = testing::internal::GetCapturedStdout();
        // True even for rows that end with the required names alone; it turns false for an empty
        // offer, tested below.
        EXPECT_TRUE(selection.has_extensions) << c.name;
        // Copied into strings so that names are compared by their text, order and number, which
        // also catches duplicates.
        EXPECT_EQ(std::vector<std::string>(selection.enabled.begin(), selection.enabled.end()),
                  c.enabled)
            << c.name;
        EXPECT_TRUE(c.flags_hold(selection.capabilities)) << c.name;
        EXPECT_EQ(printed, c.printed) << c.name;
    }
}

// An empty list is reported on stderr and returned as a refusal, whereas a list that lacks one
// required name ends the process. The empty case must therefore be settled before the requirements
// are checked.
TEST(DeviceSelection, NoExtensionsRefusesTheDevice) {
    testing::internal::CaptureStderr();
    const Vulkan::ExtensionSelection selection =
        Vulkan::SelectDeviceExtensions({}, AllFeatures(), DeviceSwitches{});
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                testing::HasSubstr("No extensions supported by device."));
    EXPECT_FALSE(selection.has_extensions);
    EXPECT_TRUE(selection.enabled.empty());
}

// Each row takes away one required extension or one robustness2 feature and expects the message to
// name it.
TEST(DeviceSelection, MissingRequirementsStop) {
    // The threadsafe style starts the test program again for each death test instead of only
    // forking, which suits a process that may already have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct StopCase {
        std::vector<std::string> available;
        std::function<void(DeviceFeatureRecords&)> tweak;
        const char* message;
    };
    const std::vector<StopCase> cases{
        {Without(kRequired, {"VK_KHR_push_descriptor"}), [](DeviceFeatureRecords&) {},
         "Required Vulkan extension unavailable: VK_KHR_push_descriptor"},
        {Without(kRequired, {"VK_EXT_robustness2"}), [](DeviceFeatureRecords&) {},
         "Required Vulkan extension unavailable: VK_EXT_robustness2"},
        {kRequired, [](DeviceFeatureRecords& f) { f.robustness2.robustBufferAccess2 = VK_FALSE; },
         "Required Vulkan feature unavailable: robustBufferAccess2"},
        {kRequired, [](DeviceFeatureRecords& f) { f.robustness2.robustImageAccess2 = VK_FALSE; },
         "Required Vulkan feature unavailable: robustImageAccess2"},
        {kRequired, [](DeviceFeatureRecords& f) { f.robustness2.nullDescriptor = VK_FALSE; },
         "Required Vulkan feature unavailable: nullDescriptor"},
    };
    for (const StopCase& c : cases) {
        DeviceFeatureRecords features = AllFeatures();
        c.tweak(features);
        // Checks the exit code, 23, and that stderr contains the message, which googletest reads
        // as a regular expression.
        EXPECT_EXIT(Vulkan::SelectDeviceExtensions(c.available, features, DeviceSwitches{}),
                    testing::ExitedWithCode(23), c.message);
    }
}

TEST(DeviceSelection, AmdPathsSwitch) {
    struct SwitchCase {
        const char* value;
        uint16_t bits;
        const char* printed;
    };
    // Bit 0x1 is "mixed" and bit 0x100 is "shaderext", so both give 0x101, as do "all" and "1".
    // Case, spaces and empty items between commas make no difference. In the last row, words that
    // are merely close to a name, and "0" or "true", set no bit and print nothing.
    const std::vector<SwitchCase> cases{
        {nullptr, 0, ""},
        {"", 0, ""},
        {"Mixed, ShaderExt", 0x101, "GPU: amd paths off: mixed shaderext\n"},
        {"all", 0x101, "GPU: amd paths off: mixed shaderext\n"},
        {"1", 0x101, "GPU: amd paths off: mixed shaderext\n"},
        {",,MIXED,,", 0x1, "GPU: amd paths off: mixed\n"},
        {"shaderext", 0x100, "GPU: amd paths off: shaderext\n"},
        {"mix shader 0 true", 0, ""},
    };
    for (const SwitchCase& c : cases) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(Vulkan::ParseAmdPathsOff(c.value), c.bits) << (c.value ? c.value : "<unset>");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    }
}

TEST(DeviceSelection, DriverVersionTexts) {
    struct VersionCase {
        vk::DriverId driver;
        uint32_t version;
        const char* text;
    };
    // NVIDIA packs 10, 8, 8 and 6 bits: 552 sits at bit 22 and 60 at bit 14. Adding 3 << 6 and 5
    // fills the two low fields, which gives 552.60.3.5.
    const uint32_t nvidia = (552u << 22) | (60u << 14);
    // Intel on Windows keeps the major number above bit 14 and the build below it, which gives
    // 101.4146.
    const uint32_t intel = (101u << 14) | 4146u;
    // The same numbers are also read with the standard 10.10.12 split. For llvmpipe, 101 << 14 is
    // 404 << 12, and 4146 is 4096 + 50, so the minor part becomes 405 and the patch 50. For AMD,
    // 60 << 14 is 240 << 12, hence 552.240.0.
    const std::vector<VersionCase> cases{
        {vk::DriverId::eNvidiaProprietary, nvidia, "552.60.0.0"},
        {vk::DriverId::eNvidiaProprietary, nvidia | (3u << 6) | 5u, "552.60.3.5"},
        {vk::DriverId::eIntelProprietaryWindows, intel, "101.4146"},
        {vk::DriverId::eMesaLlvmpipe, intel, "0.405.50"},
        {vk::DriverId::eMesaRadv, VK_MAKE_VERSION(25, 0, 7), "25.0.7"},
        {vk::DriverId::eAmdProprietary, nvidia, "552.240.0"},
    };
    for (const VersionCase& c : cases) {
        EXPECT_EQ(Vulkan::DriverVersionText(c.driver, c.version), c.text);
    }
}

TEST(DeviceSelection, GuestMultisampling) {
    struct MsaaCase {
        const char* no_msaa;
        vk::DriverId driver;
        bool off;
    };
    // Without a value, or with an empty one, the driver decides: off for the AMD and Intel
    // proprietary drivers, not for NVIDIA or llvmpipe. A "0" overrides the AMD default and a "1"
    // the NVIDIA one, while "yes" does not turn multisampling off on NVIDIA.
    const std::vector<MsaaCase> cases{
        {nullptr, vk::DriverId::eAmdProprietary, true},
        {nullptr, vk::DriverId::eIntelProprietaryWindows, true},
        {nullptr, vk::DriverId::eNvidiaProprietary, false},
        {"0", vk::DriverId::eAmdProprietary, false},
        {"1", vk::DriverId::eNvidiaProprietary, true},
        {"yes", vk::DriverId::eNvidiaProprietary, false},
        {"", vk::DriverId::eAmdProprietary, true},
        {"", vk::DriverId::eMesaLlvmpipe, false},
    };
    for (const MsaaCase& c : cases) {
        EXPECT_EQ(Vulkan::DecideGuestMsaaOff(c.no_msaa, c.driver), c.off)
            << (c.no_msaa ? c.no_msaa : "<unset>") << " " << vk::to_string(c.driver);
    }
}

} // namespace
