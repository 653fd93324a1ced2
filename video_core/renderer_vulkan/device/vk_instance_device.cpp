// The device side of Vulkan::Instance: driver identity, the logical device and
// its queues, the memory allocator, usable memory, the pipeline-binary key, the
// tool list and the device-loss report.
#include <cstdio>
#include <cstdlib>

#include <fmt/ranges.h>
#include <vk_mem_alloc.h>

#include "common/assert.h"
#include "video_core/renderer_vulkan/device/vk_device_fault.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_queue_families.h"
#include "video_core/renderer_vulkan/device/vk_usable_memory.h"

namespace Vulkan {
namespace {

// Links the records in the given order (null entries are left out).
void LinkChain(std::initializer_list<void*> records) {
    // The cast relies on Vulkan structures starting with sType and pNext, so a record of another
    // kind must not be passed. For the list A, null, B the result is A.pNext = B and B.pNext =
    // null.
    VkBaseOutStructure* previous = nullptr;
    for (void* record : records) {
        if (!record) {
            continue;
        }
        auto* current = static_cast<VkBaseOutStructure*>(record);
        // Clearing first drops a link left from an earlier chain and ends the list at its last
        // record. It is also why a call with a single record simply detaches that record.
        current->pNext = nullptr;
        if (previous) {
            previous->pNext = current;
        }
        previous = current;
    }
}

// Gives the record's address, or null for LinkChain to skip, so an optional record can stand
// inline in the list. The record is taken by reference because the chain points at it, not at a
// copy.
template <typename T>
void* If(bool keep, T& record) {
    return keep ? static_cast<void*>(&record) : nullptr;
}

// Assigning T{} zeroes the feature flags but also restores the correct sType and a null pNext, so
// a cleared record can still be linked into a later query.
template <typename T>
void ClearUnless(bool keep, T& record) {
    if (!keep) {
        record = T{};
    }
}

} // namespace

// Reads `properties` and `available_extensions` without filling them, so both must be set for the
// chosen GPU beforehand. It must itself run before CollectToolingInfo, which decides by driver_id.
void Instance::CollectDeviceParameters() {
    vk::PhysicalDeviceDriverProperties driver{};
    vk::PhysicalDeviceProperties2 properties2{.pNext = &driver};
    physical_device.getProperties2(&properties2);
    driver_id = driver.driverID;
    driver_name = std::string(driver.driverName.data());

    // The decision depends on the driver, so it comes after the driver query. getenv returns null
    // when the variable is not set, and that null is passed on as it is.
    const bool msaa_off = DecideGuestMsaaOff(std::getenv("DUSKREND_NO_MSAA"), driver_id);
    SetGuestMsaaOff(msaa_off);
    std::printf("GPU: guest multisampling %s\n",
                msaa_off ? "off (single-sampled images; DUSKREND_NO_MSAA=0 keeps it)" : "on");
    // Standard output is often buffered when redirected; the flush keeps this line even if the
    // process dies later during start-up.
    std::fflush(stdout);

    // The version is packed as major from bit 22, minor in bits 12 to 21 and patch in the low 12
    // bits. For example 4206872 gives 1, then 1027 & 0x3ff = 3, then 280, printed as 1.3.280.
    const uint32_t api = properties.apiVersion;
    LOG_INFO("Render.Vulkan", "GPU_Vendor: {}", driver_name);
    LOG_INFO("Render.Vulkan", "GPU_Model: {}", properties.deviceName.data());
    LOG_INFO("Render.Vulkan", "GPU_Integrated: {}",
             properties.deviceType == vk::PhysicalDeviceType::eIntegratedGpu ? "Yes" : "No");
    LOG_INFO("Render.Vulkan", "GPU_Vulkan_Driver: {}",
             fmt::format("{} {}", driver_name, DriverVersionText(driver_id, properties.driverVersion)));
    LOG_INFO("Render.Vulkan", "GPU_Vulkan_Version: {}",
             fmt::format("{}.{}.{}", api >> 22, (api >> 12) & 0x3ff, api & 0xfff));
    LOG_INFO("Render.Vulkan", "GPU_Vulkan_Extensions: {}", fmt::join(available_extensions, ", "));
}

// Works in a fixed order: query features and properties, select extensions, choose queue families,
// build the chain of enabled features, create the device, then fetch what depends on it. A false
// answer comes before `device` is assigned, so there are then no queues and no allocator, though
// `features` and the property records may already be filled.
bool Instance::CreateDevice() {
    DeviceFeatureRecords& q = features;
    vk::PhysicalDeviceFeatures2 queried{};
    // The query covers records of extensions the GPU may not have. A driver skips structures it
    // does not know, so those records keep the values they had before the call.
    LinkChain({&queried, &q.vulkan11, &q.vulkan12, &q.vulkan13, &q.robustness2,
               &q.extended_dynamic_state3, &q.primitive_topology_list_restart,
               &q.shader_atomic_float2, &q.workgroup_memory_explicit_layout,
               &q.image_2d_view_of_3d, &q.shader_clock, &q.compute_shader_derivatives,
               &q.pipeline_binary, &q.maintenance5,
               &q.pipeline_executable_properties, &q.device_fault, &q.diagnostics_config});
    physical_device.getFeatures2(&queried);
    // `queried` is a local that heads the chain, so its core features have to be copied into the
    // member before it goes out of scope.
    q.core = queried.features;
    // The records are kept; their links into this query are not.
    LinkChain({&q.vulkan11});
    LinkChain({&q.vulkan12});
    LinkChain({&q.vulkan13});
    LinkChain({&q.robustness2});
    LinkChain({&q.extended_dynamic_state3});
    LinkChain({&q.primitive_topology_list_restart});
    LinkChain({&q.shader_atomic_float2});
    LinkChain({&q.workgroup_memory_explicit_layout});
    LinkChain({&q.image_2d_view_of_3d});
    LinkChain({&q.shader_clock});
    LinkChain({&q.compute_shader_derivatives});
    LinkChain({&q.pipeline_binary});
    LinkChain({&q.maintenance5});
    LinkChain({&q.pipeline_executable_properties});
    LinkChain({&q.device_fault});
    LinkChain({&q.diagnostics_config});

    // Same pattern as for the features: link the member records behind a local head, query once,
    // then detach each one so that no member keeps a pointer into this chain.
    vk::PhysicalDeviceProperties2 properties2{};
    LinkChain({&properties2, &vulkan11_properties, &vulkan12_properties, &vulkan13_properties,
               &push_descriptor_properties});
    physical_device.getProperties2(&properties2);
    LinkChain({&vulkan11_properties});
    LinkChain({&vulkan12_properties});
    LinkChain({&vulkan13_properties});
    LinkChain({&push_descriptor_properties});
    LOG_INFO("Render.Vulkan", "Physical device subgroup size {}", vulkan11_properties.subgroupSize);

    // The selection sees the reported features as well as the extension names, so it has to follow
    // the feature query. `selection` must stay alive until the device is created, because
    // create_info points into its list of names.
    ExtensionSelection selection =
        SelectDeviceExtensions(available_extensions, q, DeviceSwitches::FromEnvironment());
    if (!selection.has_extensions) {
        return false;
    }
    // `caps` refers to the member, not to a copy. The chain below reads pipeline_binaries through
    // it before that flag is replaced by the result of InitializePipelineBinaryCache.
    capabilities = selection.capabilities;
    const DeviceCapabilities& caps = capabilities;

    const std::vector<vk::QueueFamilyProperties> families =
        physical_device.getQueueFamilyProperties();
    // An empty choice means no suitable families were found, and creation stops here. The graphics
    // and sparse indices may be equal, which the queue setup below has to allow for.
    const std::optional<QueueFamilyChoice> family_choice = ChooseQueueFamilies(families);
    if (!family_choice) {
        return false;
    }
    graphics_queue_family_index = family_choice->graphics;

    // A GPU can report a feature whose extension was not selected. Resetting these records makes
    // the copies below read zeros and keeps GetFeatures in step with the capabilities for them.
    ClearUnless(caps.extended_dynamic_state3, q.extended_dynamic_state3);
    ClearUnless(caps.primitive_topology_list_restart, q.primitive_topology_list_restart);
    ClearUnless(caps.shader_atomic_float2, q.shader_atomic_float2);
    ClearUnless(caps.workgroup_memory_explicit_layout, q.workgroup_memory_explicit_layout);
    ClearUnless(caps.image_2d_view_of_3d, q.image_2d_view_of_3d);
    ClearUnless(caps.shader_clock, q.shader_clock);
    ClearUnless(caps.compute_shader_derivatives, q.compute_shader_derivatives);
    ClearUnless(caps.pipeline_executable_properties, q.pipeline_executable_properties);

    // The queue infos hold a pointer to this value, so it must outlive the createDeviceUnique
    // call. Priorities range from 0 to 1.
    const float priority = 1.0f;
    std::vector<vk::DeviceQueueCreateInfo> queue_infos{{
        .queueFamilyIndex = family_choice->graphics,
        .queueCount = 1,
        .pQueuePriorities = &priority,
    }};
    // Vulkan does not accept two plain queue entries for the same family. With graphics 0 and
    // sparse 2 there are two entries; with both 0 there is one, and the two roles share its single
    // queue.
    if (family_choice->sparse != family_choice->graphics) {
        queue_infos.push_back({
            .queueFamilyIndex = family_choice->sparse,
            .queueCount = 1,
            .pQueuePriorities = &priority,
        });
    }

    // Only what the renderer uses, and only where the GPU reported it.
    vk::PhysicalDeviceFeatures2 enabled{};
    // Asking for a feature the GPU lacks makes device creation fail, so each field takes over the
    // reported value, including false. A field not copied stays off even if the GPU has it, so a
    // newly needed feature must be added here before it is used.
    vk::PhysicalDeviceFeatures& core = enabled.features;
    const vk::PhysicalDeviceFeatures& qc = q.core;
#define DUSKREND_COPY(dst, src, field) dst.field = src.field
    DUSKREND_COPY(core, qc, robustBufferAccess);
    DUSKREND_COPY(core, qc, imageCubeArray);
    DUSKREND_COPY(core, qc, independentBlend);
    DUSKREND_COPY(core, qc, geometryShader);
    DUSKREND_COPY(core, qc, tessellationShader);
    DUSKREND_COPY(core, qc, sampleRateShading);
    DUSKREND_COPY(core, qc, dualSrcBlend);
    DUSKREND_COPY(core, qc, logicOp);
    DUSKREND_COPY(core, qc, multiDrawIndirect);
    DUSKREND_COPY(core, qc, depthClamp);
    DUSKREND_COPY(core, qc, depthBiasClamp);
    DUSKREND_COPY(core, qc, fillModeNonSolid);
    DUSKREND_COPY(core, qc, depthBounds);
    DUSKREND_COPY(core, qc, wideLines);
    DUSKREND_COPY(core, qc, multiViewport);
    DUSKREND_COPY(core, qc, samplerAnisotropy);
    DUSKREND_COPY(core, qc, vertexPipelineStoresAndAtomics);
    DUSKREND_COPY(core, qc, fragmentStoresAndAtomics);
    DUSKREND_COPY(core, qc, shaderImageGatherExtended);
    DUSKREND_COPY(core, qc, shaderStorageImageExtendedFormats);
    DUSKREND_COPY(core, qc, shaderStorageImageMultisample);
    DUSKREND_COPY(core, qc, shaderStorageImageWriteWithoutFormat);
    DUSKREND_COPY(core, qc, shaderClipDistance);
    DUSKREND_COPY(core, qc, shaderFloat64);
    DUSKREND_COPY(core, qc, shaderInt64);
    DUSKREND_COPY(core, qc, shaderInt16);
    // The sparse features work together: partially bound buffers need sparseResidencyBuffer on top
    // of sparseBinding, and the binds are submitted on a queue whose family supports sparse
    // binding.
    DUSKREND_COPY(core, qc, sparseBinding);
    DUSKREND_COPY(core, qc, sparseResidencyBuffer);
    // A migrated arena binds memory its old buffer still holds.
    DUSKREND_COPY(core, qc, sparseResidencyAliased);

    // A fresh record is filled instead of linking q.vulkan11 itself, which would switch on every
    // feature the GPU reports. The same holds for the 1.2 and 1.3 records.
    vk::PhysicalDeviceVulkan11Features v11{};
    DUSKREND_COPY(v11, q.vulkan11, storageBuffer16BitAccess);
    DUSKREND_COPY(v11, q.vulkan11, shaderDrawParameters);

    vk::PhysicalDeviceVulkan12Features v12{};
    DUSKREND_COPY(v12, q.vulkan12, samplerMirrorClampToEdge);
    DUSKREND_COPY(v12, q.vulkan12, drawIndirectCount);
    DUSKREND_COPY(v12, q.vulkan12, storageBuffer8BitAccess);
    DUSKREND_COPY(v12, q.vulkan12, shaderBufferInt64Atomics);
    DUSKREND_COPY(v12, q.vulkan12, shaderSharedInt64Atomics);
    DUSKREND_COPY(v12, q.vulkan12, shaderFloat16);
    DUSKREND_COPY(v12, q.vulkan12, shaderInt8);
    DUSKREND_COPY(v12, q.vulkan12, scalarBlockLayout);
    DUSKREND_COPY(v12, q.vulkan12, uniformBufferStandardLayout);
    DUSKREND_COPY(v12, q.vulkan12, separateDepthStencilLayouts);
    DUSKREND_COPY(v12, q.vulkan12, hostQueryReset);
    DUSKREND_COPY(v12, q.vulkan12, timelineSemaphore);
    // CreateAllocator passes VMA the buffer device address flag, which is valid only with this
    // feature enabled; the two must be changed together.
    DUSKREND_COPY(v12, q.vulkan12, bufferDeviceAddress);
    DUSKREND_COPY(v12, q.vulkan12, shaderOutputLayer);

    vk::PhysicalDeviceVulkan13Features v13{};
    DUSKREND_COPY(v13, q.vulkan13, robustImageAccess);
    DUSKREND_COPY(v13, q.vulkan13, shaderDemoteToHelperInvocation);
    DUSKREND_COPY(v13, q.vulkan13, subgroupSizeControl);
    DUSKREND_COPY(v13, q.vulkan13, synchronization2);
    DUSKREND_COPY(v13, q.vulkan13, dynamicRendering);
    DUSKREND_COPY(v13, q.vulkan13, shaderIntegerDotProduct);
    DUSKREND_COPY(v13, q.vulkan13, maintenance4);

    // Records written with VK_TRUE do not look at the reported value again. Where such a record
    // has a capability, that flag alone decides whether it enters the chain, so the flag must
    // imply that the feature is present.
    vk::PhysicalDeviceCustomBorderColorFeaturesEXT custom_border_color{
        .customBorderColors = VK_TRUE, .customBorderColorWithoutFormat = VK_TRUE};
    vk::PhysicalDeviceExtendedDynamicState3FeaturesEXT dynamic_state3{};
    // Of the many states this extension can make dynamic, just the colour write mask is enabled;
    // the others stay off even when reported.
    DUSKREND_COPY(dynamic_state3, q.extended_dynamic_state3, extendedDynamicState3ColorWriteMask);
    vk::PhysicalDeviceDepthClipControlFeaturesEXT depth_clip_control{.depthClipControl = VK_TRUE};
    vk::PhysicalDeviceDepthClipEnableFeaturesEXT depth_clip_enable{.depthClipEnable = VK_TRUE};
    // Linked without a capability check, like `divisor` below, so both are requested on every
    // device. robustBufferAccess2 also requires the core robustBufferAccess copied above, and
    // nullDescriptor is what permits null handles in descriptors.
    vk::PhysicalDeviceRobustness2FeaturesEXT robustness2{.robustBufferAccess2 = VK_TRUE,
                                                         .robustImageAccess2 = VK_TRUE,
                                                         .nullDescriptor = VK_TRUE};
    vk::PhysicalDeviceVertexInputDynamicStateFeaturesEXT vertex_input{
        .vertexInputDynamicState = VK_TRUE};
    vk::PhysicalDevicePrimitiveTopologyListRestartFeaturesEXT list_restart{};
    DUSKREND_COPY(list_restart, q.primitive_topology_list_restart, primitiveTopologyListRestart);
    DUSKREND_COPY(list_restart, q.primitive_topology_list_restart,
                  primitiveTopologyPatchListRestart);
    vk::PhysicalDeviceFragmentShaderBarycentricFeaturesKHR barycentric{
        .fragmentShaderBarycentric = VK_TRUE};
    vk::PhysicalDeviceProvokingVertexFeaturesEXT provoking_vertex{.provokingVertexLast = VK_TRUE};
    vk::PhysicalDeviceVertexAttributeDivisorFeaturesEXT divisor{
        .vertexAttributeInstanceRateDivisor = VK_TRUE};
    vk::PhysicalDeviceMaintenance5FeaturesKHR maintenance5{.maintenance5 = VK_TRUE};
    // The pipeline binary extension builds on maintenance5, so this record should not be enabled
    // on a device where that one is left out.
    vk::PhysicalDevicePipelineBinaryFeaturesKHR pipeline_binary{.pipelineBinaries = VK_TRUE};
    vk::PhysicalDeviceMaintenance8FeaturesKHR maintenance8{.maintenance8 = VK_TRUE};
    // The dynamic state extension depends on the layout extension, so one capability governs this
    // record and the next, and they enter the chain together or not at all.
    vk::PhysicalDeviceAttachmentFeedbackLoopLayoutFeaturesEXT feedback_layout{
        .attachmentFeedbackLoopLayout = VK_TRUE};
    vk::PhysicalDeviceAttachmentFeedbackLoopDynamicStateFeaturesEXT feedback_dynamic{
        .attachmentFeedbackLoopDynamicState = VK_TRUE};
    vk::PhysicalDeviceShaderAtomicFloat2FeaturesEXT atomic_float2{};
    // Just the 32-bit float minimum and maximum are taken over, for buffers and for images; the
    // remaining atomics of the extension stay off.
    DUSKREND_COPY(atomic_float2, q.shader_atomic_float2, shaderBufferFloat32AtomicMinMax);
    DUSKREND_COPY(atomic_float2, q.shader_atomic_float2, shaderImageFloat32AtomicMinMax);
    vk::PhysicalDeviceWorkgroupMemoryExplicitLayoutFeaturesKHR workgroup_layout{};
    DUSKREND_COPY(workgroup_layout, q.workgroup_memory_explicit_layout,
                  workgroupMemoryExplicitLayout);
    DUSKREND_COPY(workgroup_layout, q.workgroup_memory_explicit_layout,
                  workgroupMemoryExplicitLayoutScalarBlockLayout);
    DUSKREND_COPY(workgroup_layout, q.workgroup_memory_explicit_layout,
                  workgroupMemoryExplicitLayout16BitAccess);
    vk::PhysicalDeviceImage2DViewOf3DFeaturesEXT view_2d_of_3d{};
    DUSKREND_COPY(view_2d_of_3d, q.image_2d_view_of_3d, image2DViewOf3D);
    DUSKREND_COPY(view_2d_of_3d, q.image_2d_view_of_3d, sampler2DViewOf3D);
    vk::PhysicalDeviceImageViewMinLodFeaturesEXT min_lod{.minLod = VK_TRUE};
    vk::PhysicalDeviceShaderClockFeaturesKHR shader_clock{};
    // The device-wide clock of the same extension is not requested, so shaders may read the
    // subgroup clock alone.
    DUSKREND_COPY(shader_clock, q.shader_clock, shaderSubgroupClock);
    vk::PhysicalDeviceComputeShaderDerivativesFeaturesKHR derivatives{
        .computeDerivativeGroupLinear = VK_TRUE};
    vk::PhysicalDevicePipelineExecutablePropertiesFeaturesKHR executable_properties{};
    DUSKREND_COPY(executable_properties, q.pipeline_executable_properties, pipelineExecutableInfo);
    vk::PhysicalDeviceFaultFeaturesEXT device_fault{.deviceFault = VK_TRUE};
    // Diagnostics take two records: this one enables the feature, and the next chooses what the
    // driver records. Both hang on the same capability, because the second is valid only when the
    // first is enabled.
    vk::PhysicalDeviceDiagnosticsConfigFeaturesNV diagnostics_config{.diagnosticsConfig = VK_TRUE};
    vk::DeviceDiagnosticsConfigCreateInfoNV diagnostics_info{
        .flags = vk::DeviceDiagnosticsConfigFlagBitsNV::eEnableShaderDebugInfo |
                 vk::DeviceDiagnosticsConfigFlagBitsNV::eEnableResourceTracking |
                 vk::DeviceDiagnosticsConfigFlagBitsNV::eEnableAutomaticCheckpoints |
                 vk::DeviceDiagnosticsConfigFlagBitsNV::eEnableShaderErrorReporting};
#undef DUSKREND_COPY

    // The order after `enabled` has no meaning to Vulkan, but each structure may appear only once.
    // Features already covered by the 1.1, 1.2 and 1.3 records must not be added again through
    // their older separate structures. All linked records are locals and have to live until the
    // device is created.
    LinkChain({&enabled, &v11, &v12, &v13, If(caps.custom_border_color, custom_border_color),
               If(caps.extended_dynamic_state3, dynamic_state3),
               If(caps.depth_clip_control, depth_clip_control),
               If(caps.depth_clip_enable, depth_clip_enable), &robustness2,
               If(caps.vertex_input_dynamic_state, vertex_input),
               If(caps.primitive_topology_list_restart, list_restart),
               If(caps.fragment_shader_barycentric, barycentric),
               If(caps.provoking_vertex, provoking_vertex), &divisor,
               If(caps.maintenance5, maintenance5), If(caps.pipeline_binaries, pipeline_binary),
               If(caps.maintenance8, maintenance8),
               If(caps.attachment_feedback_loop, feedback_layout),
               If(caps.attachment_feedback_loop, feedback_dynamic),
               If(caps.shader_atomic_float2, atomic_float2),
               If(caps.workgroup_memory_explicit_layout, workgroup_layout),
               If(caps.image_2d_view_of_3d, view_2d_of_3d), If(caps.image_view_min_lod, min_lod),
               If(caps.shader_clock, shader_clock),
               If(caps.compute_shader_derivatives, derivatives),
               If(caps.pipeline_executable_properties, executable_properties),
               If(caps.device_fault, device_fault),
               If(caps.nv_diagnostics_config, diagnostics_config),
               If(caps.nv_diagnostics_config, diagnostics_info)});

    // pEnabledFeatures stays null because the core features travel in `enabled` at the head of the
    // chain; Vulkan forbids giving both.
    const vk::DeviceCreateInfo create_info{
        .pNext = &enabled,
        .queueCreateInfoCount = static_cast<uint32_t>(queue_infos.size()),
        .pQueueCreateInfos = queue_infos.data(),
        .enabledExtensionCount = static_cast<uint32_t>(selection.enabled.size()),
        .ppEnabledExtensionNames = selection.enabled.data(),
    };
    auto [result, new_device] = physical_device.createDeviceUnique(create_info);
    if (result != vk::Result::eSuccess) {
        LOG_CRITICAL("Render.Vulkan", "Failed to create device: {}", vk::to_string(result));
        return false;
    }
    // The member takes ownership first, then the dispatcher loads the device-level functions from
    // it. This must precede the pipeline binary check, which tests those very pointers, and the
    // allocator, which is given the dispatcher's loader functions.
    device = std::move(new_device);
    VULKAN_HPP_DEFAULT_DISPATCHER.init(*device);

    // Having the extension is not enough: the key query can still fail or the user can switch the
    // feature off. From here on the capability means that pipeline binaries are really usable.
    capabilities.pipeline_binaries = InitializePipelineBinaryCache(
        *device, capabilities.pipeline_binaries, pipeline_binary_key, VULKAN_HPP_DEFAULT_DISPATCHER);

    // Present and graphics are the same queue, and sparse is too when the families are equal.
    // Vulkan requires access to one queue to be serialised, so code using these handles from
    // several threads must treat them as possibly one object.
    graphics_queue = device->getQueue(family_choice->graphics, 0);
    sparse_queue = device->getQueue(family_choice->sparse, 0);
    present_queue = device->getQueue(family_choice->graphics, 0);
    CreateAllocator();
    return true;
}

// Needs the instance, the device and an initialised dispatcher, so CreateDevice calls it last. Two
// loader functions suffice, since VMA looks up the other entry points through them.
void Instance::CreateAllocator() {
    const VmaVulkanFunctions functions{
        .vkGetInstanceProcAddr = VULKAN_HPP_DEFAULT_DISPATCHER.vkGetInstanceProcAddr,
        .vkGetDeviceProcAddr = VULKAN_HPP_DEFAULT_DISPATCHER.vkGetDeviceProcAddr,
    };
    const VmaAllocatorCreateInfo create_info{
        .flags = VMA_ALLOCATOR_CREATE_BUFFER_DEVICE_ADDRESS_BIT,
        .physicalDevice = static_cast<VkPhysicalDevice>(physical_device),
        .device = static_cast<VkDevice>(*device),
        .pVulkanFunctions = &functions,
        .instance = static_cast<VkInstance>(*instance),
        .vulkanApiVersion = VK_API_VERSION_1_3,
    };
    const VkResult result = vmaCreateAllocator(&create_info, &allocator);
    // Unlike the earlier steps, which make CreateDevice return false, a failure here goes to
    // UNREACHABLE_MSG.
    if (result != VK_SUCCESS) {
        UNREACHABLE_MSG("Failed to initialize VMA with error {}",
                        vk::to_string(static_cast<vk::Result>(result)));
    }
}

// Reads capabilities.memory_budget, so it has to run after CreateDevice has set the capabilities.
// The heaps it stores are the ones the live figures later add up.
void Instance::CollectUsableMemory() {
    vk::PhysicalDeviceMemoryBudgetPropertiesEXT budget{};
    vk::PhysicalDeviceMemoryProperties2 memory{};
    // Without the extension the budget record would stay all zero. It is then neither linked nor
    // passed on, so the computation sees null instead of budgets of zero bytes.
    if (capabilities.memory_budget) {
        memory.pNext = &budget;
    }
    physical_device.getMemoryProperties2(&memory);
    UsableMemory usable = ComputeUsableMemory(
        memory.memoryProperties, capabilities.memory_budget ? &budget : nullptr,
        properties.deviceType == vk::PhysicalDeviceType::eIntegratedGpu);
    usable_memory = usable.bytes;
    counted_heaps = std::move(usable.counted_heaps);
}

// Sums over counted_heaps, so CollectUsableMemory must have run; before that the list is empty and
// both sums are 0. With counted heaps 0 and 2 using 1 GiB and 256 MiB, usage is 1.25 GiB, whatever
// heap 1 holds. The stored values index the fixed heap arrays directly and must be valid heap
// indices.
Instance::MemoryFigures Instance::GetDeviceMemoryFigures() const {
    vk::PhysicalDeviceMemoryBudgetPropertiesEXT budget{};
    vk::PhysicalDeviceMemoryProperties2 memory{.pNext = &budget};
    physical_device.getMemoryProperties2(&memory);
    MemoryFigures figures;
    for (const uint64_t heap : counted_heaps) {
        figures.usage += budget.heapUsage[heap];
        figures.budget += budget.heapBudget[heap];
    }
    return figures;
}

// Runs the full query and drops the budget. Calling this and GetDeviceMemoryBudget in turn can mix
// two moments; GetDeviceMemoryFigures gives a matching pair.
uint64_t Instance::GetDeviceMemoryUsage() const {
    return GetDeviceMemoryFigures().usage;
}

uint64_t Instance::GetDeviceMemoryBudget() const {
    return GetDeviceMemoryFigures().budget;
}

bool InitializePipelineBinaryCache(vk::Device device, bool supported, vk::PipelineBinaryKeyKHR& key,
                                   const vk::detail::DispatchLoaderDynamic& dispatch) {
    // Emptied before any check, so that the early returns below need no clean-up of their own.
    key = vk::PipelineBinaryKeyKHR{};
    const char* setting = std::getenv("DUSKREND_PIPELINE_BINARIES");
    // Just the first character counts: "0" and "01" both switch the cache off, while "1" or an
    // unset variable leaves the decision to the checks below.
    if (setting && setting[0] == '0') {
        LOG_INFO("Render.Vulkan",
                 "Pipeline binary cache disabled by settings; using normal compilation");
        return false;
    }
    if (!supported) {
        LOG_INFO("Render.Vulkan", "Pipeline binary cache unsupported; using normal compilation");
        return false;
    }
    // The pointers are null when the extension was not enabled on the device or the dispatcher was
    // not initialised for it. All five are required, because a cache that could create binaries
    // but not read or release them would be of no use.
    if (!dispatch.vkCreatePipelineBinariesKHR || !dispatch.vkDestroyPipelineBinaryKHR ||
        !dispatch.vkGetPipelineKeyKHR || !dispatch.vkGetPipelineBinaryDataKHR ||
        !dispatch.vkReleaseCapturedPipelineDataKHR) {
        LOG_WARNING("Render.Vulkan",
                    "Pipeline binary cache functions unavailable; using normal compilation");
        return false;
    }
    // A null create info asks for the global key, which applies to the driver as a whole and not
    // to one pipeline. The cast works because the C++ structure has the same layout as the C one.
    const VkResult result = dispatch.vkGetPipelineKeyKHR(
        static_cast<VkDevice>(device), nullptr, reinterpret_cast<VkPipelineBinaryKeyKHR*>(&key));
    // Success alone is not trusted: a size of 0 would look like the empty key, and one above the
    // maximum would run past the key array.
    if (result == VK_SUCCESS && key.keySize >= 1 && key.keySize <= VK_MAX_PIPELINE_BINARY_KEY_SIZE_KHR) {
        LOG_INFO("Render.Vulkan", "Pipeline binary disk cache enabled");
        return true;
    }
    // Saved before the key is emptied, or the warning would report size 0 every time.
    const uint32_t reported_size = key.keySize;
    key = vk::PipelineBinaryKeyKHR{};
    LOG_WARNING("Render.Vulkan",
                "Pipeline binary cache key unavailable (result {}, size {}); using normal "
                "compilation",
                vk::to_string(static_cast<vk::Result>(result)), reported_size);
    return false;
}

// On the two drivers named here the tool query is not made at all. driver_id must therefore
// already be set by CollectDeviceParameters.
void Instance::CollectToolingInfo() const {
    if (driver_id == vk::DriverId::eAmdProprietary ||
        driver_id == vk::DriverId::eIntelProprietaryWindows) {
        return;
    }
    const auto [result, tools] = physical_device.getToolProperties();
    if (result != vk::Result::eSuccess) {
        LOG_ERROR("Render.Vulkan", "Could not get Vulkan tool properties: {}",
                  vk::to_string(result));
        return;
    }
    // With no tools attached the list is empty and nothing is logged.
    for (const vk::PhysicalDeviceToolProperties& tool : tools) {
        LOG_INFO("Render.Vulkan", "Attached debugging tool: {}", tool.name.data());
    }
}

// The Vulkan:: prefix is needed: inside the class the plain name would find this method, not the
// free function. The braces fill a record by position, so the order of handles and flags must
// follow its declaration.
void Instance::PrintCheckpoints() const {
    Vulkan::PrintCheckpoints({*device, graphics_queue, sparse_queue, capabilities.nv_checkpoints,
                              capabilities.device_fault},
                             VULKAN_HPP_DEFAULT_DISPATCHER);
}

// Passes the same handles and flags as PrintCheckpoints. The device_fault flag matches the feature
// record linked in CreateDevice, so it tells whether fault reporting was enabled on this device.
void Instance::ReportDeviceFault() const {
    Vulkan::ReportDeviceFault({*device, graphics_queue, sparse_queue, capabilities.nv_checkpoints,
                               capabilities.device_fault},
                              VULKAN_HPP_DEFAULT_DISPATCHER);
}

} // namespace Vulkan
