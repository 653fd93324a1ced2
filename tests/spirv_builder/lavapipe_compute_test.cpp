// A compute shader built with the builder runs on lavapipe: it doubles every value of a
// storage buffer in place, and the result is compared with the CPU's.
#define VULKAN_HPP_DISPATCH_LOADER_DYNAMIC 1
#include <vulkan/vulkan.hpp>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "spirv_builder/module.h"
#include "tests/spirv_builder/spirv_tools.h"

VULKAN_HPP_DEFAULT_DISPATCH_LOADER_DYNAMIC_STORAGE

namespace {

using namespace SpirvBuilder;

constexpr u32 LocalSize = 64;
constexpr u32 ElementCount = 4 * LocalSize;
constexpr const char* LavapipeIcd = "/usr/share/vulkan/icd.d/lvp_icd.json";

// values[id] = values[id] * 2 for the global invocation id.
std::vector<u32> BuildDoublingShader() {
    Module m{0x00010600};
    m.AddCapability(spv::CapabilityShader);
    const Id void_type = m.OpTypeVoid();
    const Id u32_type = m.TypeUInt(32);
    const Id uvec3 = m.OpTypeVector(u32_type, 3);
    const Id values = m.OpTypeRuntimeArray(u32_type);
    m.OpDecorate(values, spv::DecorationArrayStride, {4u});
    const Id block = m.OpTypeStruct({values});
    m.OpDecorate(block, spv::DecorationBlock);
    m.OpMemberDecorate(block, 0u, spv::DecorationOffset, {0u});
    m.OpMemberName(m.OpName(block, "Data"), 0, "values");

    const Id buffer = m.AddGlobalVariable(m.OpTypePointer(spv::StorageClassStorageBuffer, block),
                                          spv::StorageClassStorageBuffer);
    m.OpDecorate(buffer, spv::DecorationDescriptorSet, {0u});
    m.OpDecorate(buffer, spv::DecorationBinding, {0u});
    const Id invocation = m.AddGlobalVariable(m.OpTypePointer(spv::StorageClassInput, uvec3),
                                              spv::StorageClassInput);
    m.OpDecorate(invocation, spv::DecorationBuiltIn, {u32{spv::BuiltInGlobalInvocationId}});

    const Id main = m.OpFunction(void_type, spv::FunctionControlMaskNone, m.OpTypeFunction(void_type));
    m.AddLabel(m.ReserveId());
    const Id zero = m.OpConstant(u32_type, 0u);
    const Id index = m.OpLoad(u32_type, m.OpAccessChain(m.OpTypePointer(spv::StorageClassInput, u32_type),
                                                        invocation, {zero}));
    const Id element = m.OpAccessChain(m.OpTypePointer(spv::StorageClassStorageBuffer, u32_type),
                                       buffer, {zero, index});
    const Id doubled = m.OpIMul(u32_type, m.OpLoad(u32_type, element), m.OpConstant(u32_type, 2u));
    m.OpStore(element, doubled);
    m.OpReturn();
    m.OpFunctionEnd();
    m.AddEntryPoint(spv::ExecutionModelGLCompute, main, "main", {buffer, invocation});
    m.AddExecutionMode(main, spv::ExecutionModeLocalSize, {LocalSize, 1u, 1u});
    return m.Assemble();
}

u32 FindMemoryType(const vk::PhysicalDevice& gpu, u32 type_bits, vk::MemoryPropertyFlags flags) {
    const vk::PhysicalDeviceMemoryProperties properties = gpu.getMemoryProperties();
    for (u32 i = 0; i < properties.memoryTypeCount; ++i) {
        if ((type_bits & (1u << i)) && (properties.memoryTypes[i].propertyFlags & flags) == flags) {
            return i;
        }
    }
    return ~0u;
}

TEST(SpirvLavapipe, DoublingComputeShaderRuns) {
    const std::vector<u32> code = BuildDoublingShader();
    ASSERT_TRUE(SpirvTestTools::SpirvValid(code, "vulkan1.3"));

    ASSERT_TRUE(std::filesystem::exists(LavapipeIcd))
        << LavapipeIcd << " is missing: install mesa-vulkan-drivers";
    setenv("VK_ICD_FILENAMES", LavapipeIcd, 1);

    vk::detail::DynamicLoader loader;
    VULKAN_HPP_DEFAULT_DISPATCHER.init(
        loader.getProcAddress<PFN_vkGetInstanceProcAddr>("vkGetInstanceProcAddr"));

    const vk::ApplicationInfo app_info{"spirv_builder_tests", 1, "duskrend", 1, VK_API_VERSION_1_3};
    const vk::UniqueInstance instance = vk::createInstanceUnique({{}, &app_info});
    VULKAN_HPP_DEFAULT_DISPATCHER.init(*instance);

    const std::vector<vk::PhysicalDevice> gpus = instance->enumeratePhysicalDevices();
    ASSERT_FALSE(gpus.empty()) << "lavapipe offers no device";
    const vk::PhysicalDevice gpu = gpus.front();
    ASSERT_NE(std::strstr(gpu.getProperties().deviceName.data(), "llvmpipe"), nullptr)
        << "not lavapipe: " << gpu.getProperties().deviceName.data();

    const std::vector<vk::QueueFamilyProperties> families = gpu.getQueueFamilyProperties();
    u32 family = 0;
    while (family < families.size() && !(families[family].queueFlags & vk::QueueFlagBits::eCompute)) {
        ++family;
    }
    ASSERT_LT(family, families.size());
    const float priority = 1.0f;
    const vk::DeviceQueueCreateInfo queue_info{{}, family, 1, &priority};
    const vk::UniqueDevice device = gpu.createDeviceUnique({{}, queue_info});
    VULKAN_HPP_DEFAULT_DISPATCHER.init(*device);
    const vk::Queue queue = device->getQueue(family, 0);

    constexpr vk::DeviceSize size = ElementCount * sizeof(u32);
    const vk::UniqueBuffer buffer = device->createBufferUnique(
        {{}, size, vk::BufferUsageFlagBits::eStorageBuffer, vk::SharingMode::eExclusive});
    const vk::MemoryRequirements requirements = device->getBufferMemoryRequirements(*buffer);
    const u32 memory_type =
        FindMemoryType(gpu, requirements.memoryTypeBits,
                       vk::MemoryPropertyFlagBits::eHostVisible | vk::MemoryPropertyFlagBits::eHostCoherent);
    ASSERT_NE(memory_type, ~0u);
    const vk::UniqueDeviceMemory memory = device->allocateMemoryUnique({requirements.size, memory_type});
    device->bindBufferMemory(*buffer, *memory, 0);
    auto* mapped = static_cast<u32*>(device->mapMemory(*memory, 0, size));
    std::vector<u32> input(ElementCount);
    std::iota(input.begin(), input.end(), 0x7FFFFF00u); // crosses 2^31: doubling wraps
    std::memcpy(mapped, input.data(), size);

    const vk::DescriptorSetLayoutBinding binding{0, vk::DescriptorType::eStorageBuffer, 1,
                                                 vk::ShaderStageFlagBits::eCompute};
    const vk::UniqueDescriptorSetLayout set_layout = device->createDescriptorSetLayoutUnique({{}, binding});
    const vk::UniquePipelineLayout pipeline_layout = device->createPipelineLayoutUnique({{}, *set_layout});
    const vk::DescriptorPoolSize pool_size{vk::DescriptorType::eStorageBuffer, 1};
    const vk::UniqueDescriptorPool pool = device->createDescriptorPoolUnique(
        {vk::DescriptorPoolCreateFlagBits::eFreeDescriptorSet, 1, pool_size});
    const vk::UniqueDescriptorSet set =
        std::move(device->allocateDescriptorSetsUnique({*pool, *set_layout}).front());
    const vk::DescriptorBufferInfo buffer_info{*buffer, 0, size};
    device->updateDescriptorSets(
        vk::WriteDescriptorSet{*set, 0, 0, vk::DescriptorType::eStorageBuffer, {}, buffer_info}, {});

    const vk::UniqueShaderModule shader = device->createShaderModuleUnique({{}, code});
    const vk::PipelineShaderStageCreateInfo stage{{}, vk::ShaderStageFlagBits::eCompute, *shader, "main"};
    auto [result, pipeline] = device->createComputePipelineUnique({}, {{}, stage, *pipeline_layout});
    ASSERT_EQ(result, vk::Result::eSuccess);

    const vk::UniqueCommandPool command_pool = device->createCommandPoolUnique({{}, family});
    const vk::UniqueCommandBuffer commands = std::move(
        device->allocateCommandBuffersUnique({*command_pool, vk::CommandBufferLevel::ePrimary, 1})
            .front());
    commands->begin(vk::CommandBufferBeginInfo{vk::CommandBufferUsageFlagBits::eOneTimeSubmit});
    commands->bindPipeline(vk::PipelineBindPoint::eCompute, *pipeline);
    commands->bindDescriptorSets(vk::PipelineBindPoint::eCompute, *pipeline_layout, 0, *set, {});
    commands->dispatch(ElementCount / LocalSize, 1, 1);
    const vk::MemoryBarrier to_host{vk::AccessFlagBits::eShaderWrite, vk::AccessFlagBits::eHostRead};
    commands->pipelineBarrier(vk::PipelineStageFlagBits::eComputeShader,
                              vk::PipelineStageFlagBits::eHost, {}, to_host, {}, {});
    commands->end();

    const vk::UniqueFence fence = device->createFenceUnique({});
    queue.submit(vk::SubmitInfo{{}, {}, *commands}, *fence);
    ASSERT_EQ(device->waitForFences(*fence, true, 10'000'000'000ull), vk::Result::eSuccess);

    for (u32 i = 0; i < ElementCount; ++i) {
        ASSERT_EQ(mapped[i], input[i] * 2u) << "element " << i;
    }
    device->unmapMemory(*memory);
}

} // namespace
