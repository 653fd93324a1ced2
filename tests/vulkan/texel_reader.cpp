/*
 * Reads a 2D image back with a compute shader that runs one invocation per texel sample and stores
 * each fetched value as a vec4 in a storage buffer. The SPIR-V is assembled in memory and compiled
 * against a push-descriptor layout, so that layout must exist before the pipeline and is passed
 * again when the read is recorded. Row width and sample count are constants inside the shader, so
 * the dispatch and the buffer must fit the values the pipeline was made with. The recorder ends
 * with a barrier towards the host, which still has to wait for the submission before reading.
 */
#include "tests/vulkan/texel_reader.h"

#include <array>

#include "spirv_builder/module.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"

namespace VulkanTest {

using namespace SpirvBuilder;

std::vector<uint32_t> TexelReaderShader(uint32_t side, uint32_t samples) {
    Module m{0x00010600};
    m.AddCapability(spv::CapabilityShader);
    m.SetMemoryModel(spv::AddressingModelLogical, spv::MemoryModelGLSL450);
    const Id void_type = m.OpTypeVoid();
    const Id u32_type = m.TypeUInt(32);
    const Id s32_type = m.TypeSInt(32);
    const Id f32 = m.OpTypeFloat(32);
    const Id vec4 = m.OpTypeVector(f32, 4);
    const Id uvec3 = m.OpTypeVector(u32_type, 3);
    const Id ivec2 = m.OpTypeVector(s32_type, 2);
    // The multisample flag must agree with the image bound later. The 1 after it declares an image
    // read by sampling or fetching, which fits the sampled-image descriptor, and the float
    // component type restricts the reader to float and normalised formats.
    const Id image_type =
        m.OpTypeImage(f32, spv::Dim2D, 0, false, samples > 1, 1, spv::ImageFormatUnknown);
    const Id image = m.AddGlobalVariable(
        m.OpTypePointer(spv::StorageClassUniformConstant, image_type),
        spv::StorageClassUniformConstant);
    m.OpDecorate(image, spv::DecorationDescriptorSet, {0u});
    m.OpDecorate(image, spv::DecorationBinding, {0u});
    // A vec4 of 32-bit floats takes 16 bytes, hence the stride, whatever the texel size of the
    // image itself.
    const Id values = m.OpTypeRuntimeArray(vec4);
    m.OpDecorate(values, spv::DecorationArrayStride, {16u});
    const Id block = m.OpTypeStruct({values});
    m.OpDecorate(block, spv::DecorationBlock);
    m.OpMemberDecorate(block, 0u, spv::DecorationOffset, {0u});
    const Id out = m.AddGlobalVariable(m.OpTypePointer(spv::StorageClassStorageBuffer, block),
                                       spv::StorageClassStorageBuffer);
    m.OpDecorate(out, spv::DecorationDescriptorSet, {0u});
    m.OpDecorate(out, spv::DecorationBinding, {1u});
    const Id invocation = m.AddGlobalVariable(m.OpTypePointer(spv::StorageClassInput, uvec3),
                                              spv::StorageClassInput);
    m.OpDecorate(invocation, spv::DecorationBuiltIn, {u32{spv::BuiltInGlobalInvocationId}});

    const Id main =
        m.OpFunction(void_type, spv::FunctionControlMaskNone, m.OpTypeFunction(void_type));
    m.AddLabel(m.ReserveId());
    const Id gid = m.OpLoad(uvec3, invocation);
    const Id x = m.OpCompositeExtract(u32_type, gid, {0u});
    const Id y = m.OpCompositeExtract(u32_type, gid, {1u});
    // The third dispatch axis carries the sample. A single-sampled read needs a depth of 1: with s
    // = 1, texel 0 would write slot 1, which belongs to texel 1.
    const Id s = m.OpCompositeExtract(u32_type, gid, {2u});
    const Id coord =
        m.OpBitcast(ivec2, m.OpCompositeConstruct(m.OpTypeVector(u32_type, 2), {x, y}));
    const Id loaded = m.OpLoad(image_type, image);
    // A multisampled image is fetched by sample index and a single-sampled one by mip level. The
    // choice is made while the module is built, so it holds just one of the two fetches.
    const Id texel =
        samples > 1
            ? m.OpImageFetch(vec4, loaded, coord, spv::ImageOperandsSampleMask,
                             {m.OpBitcast(s32_type, s)})
            : m.OpImageFetch(vec4, loaded, coord, spv::ImageOperandsLodMask,
                             {m.OpConstant(s32_type, SpirvBuilder::s32{0})});
    // With side 4 and 2 samples, sample 1 of texel (1, 2) goes to (2 * 4 + 1) * 2 + 1 = 19, which
    // is byte 304 of the buffer.
    const Id index = m.OpIAdd(
        u32_type,
        m.OpIMul(u32_type,
                 m.OpIAdd(u32_type, m.OpIMul(u32_type, y, m.OpConstant(u32_type, side)), x),
                 m.OpConstant(u32_type, samples)),
        s);
    const Id zero = m.OpConstant(u32_type, 0u);
    // The first index picks the struct's sole member, the second the element of its array.
    m.OpStore(m.OpAccessChain(m.OpTypePointer(spv::StorageClassStorageBuffer, vec4), out,
                              {zero, index}),
              texel);
    m.OpReturn();
    m.OpFunctionEnd();
    // From SPIR-V 1.4 on, the interface lists all global variables the entry point uses, so the
    // image and the buffer are named beside the input.
    m.AddEntryPoint(spv::ExecutionModelGLCompute, main, "main", {image, out, invocation});
    // With a local size of one, the dispatch counts are the invocation counts.
    m.AddExecutionMode(main, spv::ExecutionModeLocalSize, {1u, 1u, 1u});
    return m.Assemble();
}

TexelReadLayout CreateTexelReadLayout(vk::Device device) {
    // The binding numbers and types have to match the decorations in the shader.
    const std::array bindings{
        vk::DescriptorSetLayoutBinding{.binding = 0,
                                       .descriptorType = vk::DescriptorType::eSampledImage,
                                       .descriptorCount = 1,
                                       .stageFlags = vk::ShaderStageFlagBits::eCompute},
        vk::DescriptorSetLayoutBinding{.binding = 1,
                                       .descriptorType = vk::DescriptorType::eStorageBuffer,
                                       .descriptorCount = 1,
                                       .stageFlags = vk::ShaderStageFlagBits::eCompute}};
    TexelReadLayout layout;
    layout.set_layout =
        device
            .createDescriptorSetLayout(
                {.flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR,
                 .bindingCount = 2,
                 .pBindings = bindings.data()})
            .value;
    layout.pipeline_layout =
        device.createPipelineLayout({.setLayoutCount = 1, .pSetLayouts = &layout.set_layout})
            .value;
    return layout;
}

void DestroyTexelReadLayout(vk::Device device, const TexelReadLayout& layout) {
    // Pipelines made with this layout are not touched here; their creator destroys them.
    device.destroyPipelineLayout(layout.pipeline_layout);
    device.destroyDescriptorSetLayout(layout.set_layout);
}

vk::Pipeline CreateTexelReadPipeline(vk::Device device, const TexelReadLayout& layout,
                                     uint32_t side, uint32_t samples) {
    const vk::ShaderModule module = Vulkan::CompileSPV(TexelReaderShader(side, samples), device);
    const auto [result, pipeline] = device.createComputePipeline(
        {}, {.stage = {.stage = vk::ShaderStageFlagBits::eCompute,
                       .module = module,
                       .pName = "main"},
             .layout = layout.pipeline_layout});
    // Vulkan no longer needs the module once pipeline creation has returned, so it goes on success
    // and on failure.
    device.destroyShaderModule(module);
    return result == vk::Result::eSuccess ? pipeline : vk::Pipeline{};
}

void RecordTexelRead(vk::CommandBuffer cmd, vk::Pipeline pipeline, vk::PipelineLayout layout,
                     vk::ImageView view, vk::Buffer out, vk::DeviceSize size, uint32_t x,
                     uint32_t y, uint32_t z) {
    const vk::DescriptorImageInfo image_info{
        .imageView = view, .imageLayout = vk::ImageLayout::eShaderReadOnlyOptimal};
    // The range has to cover side * rows * samples * 16 bytes: a 4x4 image with one sample needs
    // 256.
    const vk::DescriptorBufferInfo buffer_info{out, 0, size};
    const std::array writes{
        vk::WriteDescriptorSet{.dstBinding = 0,
                               .descriptorCount = 1,
                               .descriptorType = vk::DescriptorType::eSampledImage,
                               .pImageInfo = &image_info},
        vk::WriteDescriptorSet{.dstBinding = 1,
                               .descriptorCount = 1,
                               .descriptorType = vk::DescriptorType::eStorageBuffer,
                               .pBufferInfo = &buffer_info}};
    cmd.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline);
    cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, layout, 0, writes);
    cmd.dispatch(x, y, z);
    const vk::MemoryBarrier2 barrier{.srcStageMask = vk::PipelineStageFlagBits2::eComputeShader,
                                     .srcAccessMask = vk::AccessFlagBits2::eShaderWrite,
                                     .dstStageMask = vk::PipelineStageFlagBits2::eHost,
                                     .dstAccessMask = vk::AccessFlagBits2::eHostRead};
    cmd.pipelineBarrier2({.memoryBarrierCount = 1, .pMemoryBarriers = &barrier});
}

} // namespace VulkanTest
