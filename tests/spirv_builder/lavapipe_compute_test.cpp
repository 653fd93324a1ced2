// A compute shader built with the builder runs on lavapipe: it doubles every value of a
// storage buffer in place, and the result is compared with the CPU's.
#include <cstring>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "spirv_builder/module.h"
#include "tests/spirv_builder/lavapipe_device.h"
#include "tests/spirv_builder/spirv_tools.h"

namespace {

using namespace SpirvBuilder;

// Sets both the shader's workgroup size and the divisor of the dispatch. ElementCount has to stay
// a multiple of it, or the tail of the buffer would not be processed: 4 * 64 gives 256 elements in
// 4 workgroups.
constexpr u32 LocalSize = 64;
constexpr u32 ElementCount = 4 * LocalSize;

// values[id] = values[id] * 2 for the global invocation id.
std::vector<u32> BuildDoublingShader() {
    Module m{0x00010600};
    m.AddCapability(spv::CapabilityShader);
    const Id void_type = m.OpTypeVoid();
    const Id u32_type = m.TypeUInt(32);
    const Id uvec3 = m.OpTypeVector(u32_type, 3);
    const Id values = m.OpTypeRuntimeArray(u32_type);
    // The elements sit 4 bytes apart, matching the packed u32 array the test copies in.
    m.OpDecorate(values, spv::DecorationArrayStride, {4u});
    const Id block = m.OpTypeStruct({values});
    m.OpDecorate(block, spv::DecorationBlock);
    m.OpMemberDecorate(block, 0u, spv::DecorationOffset, {0u});
    // OpName's result serves as the target of the member name.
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
    // Index 0 picks the x component. The dispatch is one group deep in y and z, so x alone runs
    // from 0 to 255 and covers the buffer.
    const Id index = m.OpLoad(
        u32_type,
        m.OpAccessChain(m.OpTypePointer(spv::StorageClassInput, u32_type), invocation, {zero}));
    const Id element = m.OpAccessChain(m.OpTypePointer(spv::StorageClassStorageBuffer, u32_type),
                                       buffer, {zero, index});
    // The product keeps the low 32 bits, like the unsigned product on the CPU side.
    const Id doubled = m.OpIMul(u32_type, m.OpLoad(u32_type, element), m.OpConstant(u32_type, 2u));
    m.OpStore(element, doubled);
    m.OpReturn();
    m.OpFunctionEnd();
    m.AddEntryPoint(spv::ExecutionModelGLCompute, main, "main", {buffer, invocation});
    m.AddExecutionMode(main, spv::ExecutionModeLocalSize, {LocalSize, 1u, 1u});
    return m.Assemble();
}

TEST(SpirvLavapipe, DoublingComputeShaderRuns) {
    const std::vector<u32> code = BuildDoublingShader();
    // Validation comes first, so a module the validator rejects ends the test before the driver
    // sees it.
    ASSERT_TRUE(SpirvTestTools::SpirvValid(code, "vulkan1.3"));

    // Declared before the Vulkan handles below and therefore destroyed after them; they need its
    // device to release themselves.
    SpirvTestTools::LavapipeDevice gpu;
    ASSERT_TRUE(gpu.Init());
    const vk::Device device = gpu.device();

    constexpr vk::DeviceSize size = ElementCount * sizeof(u32);
    const SpirvTestTools::HostBuffer buffer =
        gpu.CreateHostBuffer(size, vk::BufferUsageFlagBits::eStorageBuffer);
    std::vector<u32> input(ElementCount);
    std::iota(input.begin(), input.end(), 0x7FFFFF00u); // crosses 2^31: doubling wraps
    // The memory is host-coherent, so no flush is needed, and the later submit makes these writes
    // visible to the shader. input stays as it is for the comparison, because the shader
    // overwrites the buffer.
    std::memcpy(buffer.mapped, input.data(), size);

    // Binding number and type have to match the shader's Binding 0 decoration and its storage
    // buffer variable.
    const vk::DescriptorSetLayoutBinding binding{0, vk::DescriptorType::eStorageBuffer, 1,
                                                 vk::ShaderStageFlagBits::eCompute};
    const vk::UniqueDescriptorSetLayout set_layout =
        device.createDescriptorSetLayoutUnique({{}, binding});
    const vk::UniquePipelineLayout pipeline_layout =
        device.createPipelineLayoutUnique({{}, *set_layout});
    const vk::DescriptorPoolSize pool_size{vk::DescriptorType::eStorageBuffer, 1};
    // A unique descriptor set frees itself on destruction, which Vulkan permits only for pools
    // created with eFreeDescriptorSet.
    const vk::UniqueDescriptorPool pool = device.createDescriptorPoolUnique(
        {vk::DescriptorPoolCreateFlagBits::eFreeDescriptorSet, 1, pool_size});
    const vk::UniqueDescriptorSet set =
        std::move(device.allocateDescriptorSetsUnique({*pool, *set_layout}).front());
    const vk::DescriptorBufferInfo buffer_info{*buffer.buffer, 0, size};
    device.updateDescriptorSets(
        vk::WriteDescriptorSet{*set, 0, 0, vk::DescriptorType::eStorageBuffer, {}, buffer_info}, {});
    const vk::UniquePipeline pipeline = gpu.CreateComputePipeline(code, *pipeline_layout);

    ASSERT_TRUE(gpu.Run([&](vk::CommandBuffer commands) {
        commands.bindPipeline(vk::PipelineBindPoint::eCompute, *pipeline);
        commands.bindDescriptorSets(vk::PipelineBindPoint::eCompute, *pipeline_layout, 0, *set, {});
        commands.dispatch(ElementCount / LocalSize, 1, 1);
        // The fence wait alone does not make shader writes visible to host reads; this barrier
        // does. Coherent memory spares the invalidate call, not the barrier.
        const vk::MemoryBarrier to_host{vk::AccessFlagBits::eShaderWrite,
                                        vk::AccessFlagBits::eHostRead};
        commands.pipelineBarrier(vk::PipelineStageFlagBits::eComputeShader,
                                 vk::PipelineStageFlagBits::eHost, {}, to_host, {}, {});
    }));

    const auto* output = static_cast<const u32*>(buffer.mapped);
    for (u32 i = 0; i < ElementCount; ++i) {
        // Stops at the first mismatch instead of reporting up to 256 of them.
        ASSERT_EQ(output[i], input[i] * 2u) << "element " << i;
    }
}

} // namespace
