// A compute shader using GLSL.std.450 functions, atomics, a workgroup barrier over shared
// memory, and image sample, fetch and write runs on lavapipe; its results are compared with
// a CPU reference.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "spirv_builder/module.h"
#include "tests/spirv_builder/lavapipe_device.h"
#include "tests/spirv_builder/spirv_tools.h"

namespace {

using namespace SpirvBuilder;

// Shared by the shader's workgroup size, the image extents and the CPU reference. One 4x4
// workgroup covers the 16 texels, so invocation and texel correspond one to one.
constexpr u32 Side = 4;
constexpr u32 Count = Side * Side;

// Results block: u32 sum; u32 max; f32 math[16]; u32 neighbour[16].
constexpr u32 MathOffset = 8;
// Math takes 16 * 4 = 64 bytes from offset 8, so the neighbours start at 72 and the block ends at
// 136. These sizes feed the shader's member offsets as well as the host's indexing and must stay
// in step with both.
constexpr u32 NeighbourOffset = MathOffset + 4 * Count;
constexpr u32 ResultsSize = NeighbourOffset + 4 * Count;

// One 4x4 workgroup; invocation i at (x, y), i = y * 4 + x:
//   s = texture sampled at the centre of (x, y); f = texel (3 - x, 3 - y) fetched
//   math[i] = FClamp(Sqrt(s) + Floor(f * 0.5), 2, 60)
//   image(x, y) = i * 7 + FindUMsb(i + 1)
//   shared[i] = i * 3 + 1; barrier; neighbour[i] = shared[15 - i]
//   atomic sum += i; atomic max = UMax(max, i * i)
std::vector<u32> BuildShader() {
    Module m{0x00010600};
    m.AddCapability(spv::CapabilityShader);
    const Id void_type = m.OpTypeVoid();
    const Id u32_type = m.TypeUInt(32);
    const Id s32_type = m.TypeSInt(32);
    const Id f32_type = m.OpTypeFloat(32);
    const Id vec2 = m.OpTypeVector(f32_type, 2);
    const Id vec4 = m.OpTypeVector(f32_type, 4);
    const Id ivec2 = m.OpTypeVector(s32_type, 2);
    const Id uvec3 = m.OpTypeVector(u32_type, 3);
    const Id uvec4 = m.OpTypeVector(u32_type, 4);
    // Shorthands for constant ids, used wherever an instruction takes an id and not a literal.
    const auto u = [&](u32 value) { return m.OpConstant(u32_type, value); };
    const auto f = [&](f32 value) { return m.OpConstant(f32_type, value); };
    const Id s0 = m.OpConstant(s32_type, s32{0});
    // An array type takes its length as the id of a constant.
    const Id count = u(Count);

    const Id math_array = m.OpTypeArray(f32_type, count);
    const Id neighbour_array = m.OpTypeArray(u32_type, count);
    // The block's arrays need explicit strides; 4 bytes lets the host read them as packed words.
    m.OpDecorate(math_array, spv::DecorationArrayStride, {4u});
    m.OpDecorate(neighbour_array, spv::DecorationArrayStride, {4u});
    const Id block = m.OpTypeStruct({u32_type, u32_type, math_array, neighbour_array});
    m.OpDecorate(block, spv::DecorationBlock);
    // Works out to 0, 4, 8 and 72, in the order of the struct's members.
    const u32 offsets[] = {0, 4, MathOffset, NeighbourOffset};
    for (u32 member = 0; member < 4; ++member) {
        m.OpMemberDecorate(block, member, spv::DecorationOffset, {offsets[member]});
    }
    const Id results = m.AddGlobalVariable(m.OpTypePointer(spv::StorageClassStorageBuffer, block),
                                           spv::StorageClassStorageBuffer);
    // The 1 marks an image read through a sampler. The storage image below passes 2 instead, and
    // its R32ui format has to agree with the eR32Uint image the test binds.
    const Id image_2d =
        m.OpTypeImage(f32_type, spv::Dim2D, 0, false, false, 1, spv::ImageFormatUnknown);
    const Id sampled_type = m.OpTypeSampledImage(image_2d);
    const Id texture = m.AddGlobalVariable(
        m.OpTypePointer(spv::StorageClassUniformConstant, sampled_type), spv::StorageClassUniformConstant);
    const Id storage_type =
        m.OpTypeImage(u32_type, spv::Dim2D, 0, false, false, 2, spv::ImageFormatR32ui);
    const Id storage = m.AddGlobalVariable(
        m.OpTypePointer(spv::StorageClassUniformConstant, storage_type), spv::StorageClassUniformConstant);
    // The position in this array becomes the binding number, so the order must match the
    // descriptor bindings in the test: buffer 0, texture 1, storage image 2.
    const Id variables[] = {results, texture, storage};
    for (u32 binding = 0; binding < 3; ++binding) {
        m.OpDecorate(variables[binding], spv::DecorationDescriptorSet, {0u});
        m.OpDecorate(variables[binding], spv::DecorationBinding, {binding});
    }
    // Shared memory gets its own (undecorated) array type.
    const Id shared_array = m.OpTypeArray(s32_type, count);
    // The signed elements keep this array type apart from neighbour_array, whose stride decoration
    // belongs to the storage block. Values are therefore bitcast on the way in and out.
    const Id shared = m.AddGlobalVariable(m.OpTypePointer(spv::StorageClassWorkgroup, shared_array),
                                          spv::StorageClassWorkgroup);
    const Id local_id = m.AddGlobalVariable(m.OpTypePointer(spv::StorageClassInput, uvec3),
                                            spv::StorageClassInput);
    m.OpDecorate(local_id, spv::DecorationBuiltIn, {u32{spv::BuiltInLocalInvocationId}});
    const Id local_index = m.AddGlobalVariable(m.OpTypePointer(spv::StorageClassInput, u32_type),
                                               spv::StorageClassInput);
    m.OpDecorate(local_index, spv::DecorationBuiltIn, {u32{spv::BuiltInLocalInvocationIndex}});

    const Id main = m.OpFunction(void_type, spv::FunctionControlMaskNone, m.OpTypeFunction(void_type));
    m.AddLabel(m.ReserveId());
    // The index equals y * 4 + x for this 4x4 workgroup, so it addresses the arrays while x and y
    // address the images.
    const Id i = m.OpLoad(u32_type, local_index);
    const Id id = m.OpLoad(uvec3, local_id);
    const Id x = m.OpCompositeExtract(u32_type, id, {0u});
    const Id y = m.OpCompositeExtract(u32_type, id, {1u});

    // Texture reads.
    const auto centre = [&](Id v) {
        // Gives (v + 0.5) / 4, so v = 0 maps to 0.125 and v = 3 to 0.875. The half texel puts the
        // coordinate at the middle of a texel, where nearest filtering cannot tip over to its
        // neighbour.
        return m.OpFMul(f32_type, m.OpFAdd(f32_type, m.OpConvertUToF(f32_type, v), f(0.5f)),
                        f(1.0f / Side));
    };
    // Loaded once and used both for sampling and, through OpImage, for the fetch.
    const Id sampled = m.OpLoad(sampled_type, texture);
    // Compute shaders have no implicit derivatives to choose a mip level from, so the level is
    // given explicitly. The texture has level 0 alone.
    const u32 lod = spv::ImageOperandsLodMask;
    const Id s = m.OpCompositeExtract(
        f32_type,
        m.OpImageSampleExplicitLod(vec4, sampled, m.OpCompositeConstruct(vec2, {centre(x), centre(y)}),
                                   lod, {f(0.0f)}),
        {0u});
    // v is at most 3, so the subtraction does not wrap: x = 1 becomes 2. Mirroring both axes turns
    // texel i into texel 15 - i. The bitcast supplies the signed type that the ivec2 coordinate is
    // built from.
    const auto mirror = [&](Id v) { return m.OpBitcast(s32_type, m.OpISub(u32_type, u(Side - 1), v)); };
    // A fetch takes a plain image and integer coordinates, and so bypasses the sampler. Its level
    // of detail is an integer too, hence s0 and not a float.
    const Id fetched = m.OpCompositeExtract(
        f32_type,
        m.OpImageFetch(vec4, m.OpImage(image_2d, sampled),
                       m.OpCompositeConstruct(ivec2, {mirror(x), mirror(y)}), lod, {s0}),
        {0u});

    // GLSL.std.450 arithmetic.
    const Id math = m.OpFClamp(
        f32_type,
        m.OpFAdd(f32_type, m.OpSqrt(f32_type, s), m.OpFloor(f32_type, m.OpFMul(f32_type, fetched, f(0.5f)))),
        f(2.0f), f(60.0f));
    // Returns a pointer into the results block, to one element if given and to the whole member
    // otherwise. type has to be the type found there: f32 for member 2, u32 for the scalars and
    // for elements of member 3.
    const auto member = [&](Id type, u32 index, std::optional<Id> element) {
        const Id pointer = m.OpTypePointer(spv::StorageClassStorageBuffer, type);
        return element ? m.OpAccessChain(pointer, results, {u(index), *element})
                       : m.OpAccessChain(pointer, results, {u(index)});
    };
    // Clamping takes effect for i = 0 to 4, where the sum exceeds 60; for i = 5 the value is 5 +
    // 50 = 55.
    m.OpStore(member(f32_type, 2, i), math);

    // Image write.
    const Id texel = m.OpIAdd(u32_type, m.OpIMul(u32_type, i, u(7)),
                              m.OpFindUMsb(u32_type, m.OpIAdd(u32_type, i, u(1))));
    // An R32ui image stores just the first component; the zeros fill up the vector. For i = 7 the
    // texel is 49 + FindUMsb(8) = 52.
    m.OpImageWrite(m.OpLoad(storage_type, storage),
                   m.OpCompositeConstruct(ivec2, {m.OpBitcast(s32_type, x), m.OpBitcast(s32_type, y)}),
                   m.OpCompositeConstruct(uvec4, {texel, u(0), u(0), u(0)}));

    // Shared memory exchanged across a workgroup barrier.
    const Id shared_pointer = m.OpTypePointer(spv::StorageClassWorkgroup, s32_type);
    // Each invocation writes its own slot, so these stores do not conflict.
    m.OpStore(m.OpAccessChain(shared_pointer, shared, {i}),
              m.OpBitcast(s32_type, m.OpIAdd(u32_type, m.OpIMul(u32_type, i, u(3)), u(1))));
    const Id workgroup = u(spv::ScopeWorkgroup);
    // Invocation i goes on to read a slot that another invocation writes. The barrier holds all 16
    // until their stores are done, and its semantics make those stores visible; without it the
    // load could find a slot not yet written.
    m.OpControlBarrier(workgroup, workgroup,
                       u(spv::MemorySemanticsAcquireReleaseMask | spv::MemorySemanticsWorkgroupMemoryMask));
    // i stays within 0 to 15, so the mirrored index does too.
    const Id other = m.OpISub(u32_type, u(Count - 1), i);
    const Id neighbour = m.OpLoad(s32_type, m.OpAccessChain(shared_pointer, shared, {other}));
    m.OpStore(member(u32_type, 3, i), m.OpBitcast(u32_type, neighbour));

    // Atomics.
    const Id device = u(spv::ScopeDevice);
    // Semantics of 0 ask for no ordering. That is enough here, since the test looks at the final
    // totals and no invocation relies on the order of the updates.
    const Id relaxed = u(0);
    // Both atomics build on what the buffer already holds, so they depend on CreateHostBuffer
    // having zeroed it.
    m.OpAtomicIAdd(u32_type, member(u32_type, 0, std::nullopt), device, relaxed, i);
    m.OpAtomicUMax(u32_type, member(u32_type, 1, std::nullopt), device, relaxed,
                   m.OpIMul(u32_type, i, i));
    m.OpReturn();
    m.OpFunctionEnd();
    // Lists all six globals the shader uses, including the buffer, image and workgroup variables.
    m.AddEntryPoint(spv::ExecutionModelGLCompute, main, "main",
                    {results, texture, storage, shared, local_id, local_index});
    // The order x, y, z of these sizes makes LocalInvocationIndex count along x first.
    m.AddExecutionMode(main, spv::ExecutionModeLocalSize, {Side, Side, 1u});
    return m.Assemble();
}

// Position of the highest set bit, the CPU counterpart of FindUMsb: 8 has 28 leading zeros and
// gives 3. The test passes 1 to 16.
u32 Msb(u32 value) {
    return 31u - static_cast<u32>(std::countl_zero(value));
}

// Uploads a texture through a staging buffer, runs one workgroup, copies the storage image back
// and checks the three kinds of output: atomic totals, per-invocation arrays and image texels.
TEST(SpirvLavapipe, ExtendedInstructionsMatchCpuReference) {
    const std::vector<u32> code = BuildShader();
    ASSERT_TRUE(SpirvTestTools::SpirvValid(code, "vulkan1.3"));

    // Outlives the buffers, images and descriptors declared after it, which need its device for
    // their destruction.
    SpirvTestTools::LavapipeDevice gpu;
    ASSERT_TRUE(gpu.Init());
    const vk::Device device = gpu.device();

    // Texel (x, y) holds i * i.
    std::vector<f32> texels(Count);
    // Squares make the expected root the whole number i, so the reference can use i directly.
    for (u32 i = 0; i < Count; ++i) {
        texels[i] = static_cast<f32>(i * i);
    }
    // The images use optimal tiling, whose memory layout the host cannot address, so texels travel
    // through this buffer on the way in and through readback on the way out.
    const SpirvTestTools::HostBuffer staging =
        gpu.CreateHostBuffer(sizeof(f32) * Count, vk::BufferUsageFlagBits::eTransferSrc);
    std::memcpy(staging.mapped, texels.data(), sizeof(f32) * Count);
    // The zero fill matters here: it is the starting value of the atomic sum and maximum.
    const SpirvTestTools::HostBuffer results =
        gpu.CreateHostBuffer(ResultsSize, vk::BufferUsageFlagBits::eStorageBuffer);
    const SpirvTestTools::HostBuffer readback =
        gpu.CreateHostBuffer(sizeof(u32) * Count, vk::BufferUsageFlagBits::eTransferDst);
    const SpirvTestTools::DeviceImage texture = gpu.CreateImage2D(
        vk::Format::eR32Sfloat, Side, Side,
        vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eTransferDst);
    const SpirvTestTools::DeviceImage storage = gpu.CreateImage2D(
        vk::Format::eR32Uint, Side, Side,
        vk::ImageUsageFlagBits::eStorage | vk::ImageUsageFlagBits::eTransferSrc);
    // Nearest filtering returns one stored texel unblended, so the sampled value can be compared
    // exactly.
    const vk::UniqueSampler sampler = device.createSamplerUnique(
        {{}, vk::Filter::eNearest, vk::Filter::eNearest, vk::SamplerMipmapMode::eNearest,
         vk::SamplerAddressMode::eClampToEdge, vk::SamplerAddressMode::eClampToEdge,
         vk::SamplerAddressMode::eClampToEdge});

    // Numbers and types mirror the shader's variables: results, texture and storage.
    const vk::DescriptorSetLayoutBinding bindings[] = {
        {0, vk::DescriptorType::eStorageBuffer, 1, vk::ShaderStageFlagBits::eCompute},
        {1, vk::DescriptorType::eCombinedImageSampler, 1, vk::ShaderStageFlagBits::eCompute},
        {2, vk::DescriptorType::eStorageImage, 1, vk::ShaderStageFlagBits::eCompute},
    };
    const vk::UniqueDescriptorSetLayout set_layout =
        device.createDescriptorSetLayoutUnique({{}, bindings});
    const vk::UniquePipelineLayout pipeline_layout =
        device.createPipelineLayoutUnique({{}, *set_layout});
    // One descriptor of each type is enough for the single set.
    const vk::DescriptorPoolSize pool_sizes[] = {{vk::DescriptorType::eStorageBuffer, 1},
                                                 {vk::DescriptorType::eCombinedImageSampler, 1},
                                                 {vk::DescriptorType::eStorageImage, 1}};
    const vk::UniqueDescriptorPool pool = device.createDescriptorPoolUnique(
        {vk::DescriptorPoolCreateFlagBits::eFreeDescriptorSet, 1, pool_sizes});
    const vk::UniqueDescriptorSet set =
        std::move(device.allocateDescriptorSetsUnique({*pool, *set_layout}).front());
    const vk::DescriptorBufferInfo buffer_info{*results.buffer, 0, ResultsSize};
    // The layout given here must be the one the image is in when the dispatch runs; the
    // transitions recorded below establish it for both images.
    const vk::DescriptorImageInfo texture_info{*sampler, *texture.view,
                                               vk::ImageLayout::eShaderReadOnlyOptimal};
    const vk::DescriptorImageInfo storage_info{{}, *storage.view, vk::ImageLayout::eGeneral};
    device.updateDescriptorSets(
        {vk::WriteDescriptorSet{*set, 0, 0, vk::DescriptorType::eStorageBuffer, {}, buffer_info},
         vk::WriteDescriptorSet{*set, 1, 0, vk::DescriptorType::eCombinedImageSampler, texture_info},
         vk::WriteDescriptorSet{*set, 2, 0, vk::DescriptorType::eStorageImage, storage_info}},
        {});
    const vk::UniquePipeline pipeline = gpu.CreateComputePipeline(code, *pipeline_layout);

    const vk::ImageSubresourceRange colour{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
    // Zero row length and image height mean tightly packed rows, so texel i sits at byte 4 * i in
    // the buffer. The same region serves the upload and the readback.
    const vk::BufferImageCopy region{0, 0, 0, {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                     {0, 0, 0}, {Side, Side, 1}};
    // Changes an image's layout and makes the writes of src_stage available to dst_stage. No queue
    // ownership moves, hence the ignored families.
    const auto transition = [&](vk::CommandBuffer commands, vk::Image image, vk::ImageLayout from,
                                vk::ImageLayout to, vk::AccessFlags src_access,
                                vk::AccessFlags dst_access, vk::PipelineStageFlags src_stage,
                                vk::PipelineStageFlags dst_stage) {
        const vk::ImageMemoryBarrier barrier{src_access, dst_access, from, to,
                                             VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED,
                                             image, colour};
        commands.pipelineBarrier(src_stage, dst_stage, {}, {}, {}, barrier);
    };
    using Stage = vk::PipelineStageFlagBits;
    using Access = vk::AccessFlagBits;
    using Layout = vk::ImageLayout;
    ASSERT_TRUE(gpu.Run([&](vk::CommandBuffer commands) {
        // Starting from the undefined layout discards the contents, which is fine for a new image
        // about to be filled.
        transition(commands, *texture.image, Layout::eUndefined, Layout::eTransferDstOptimal, {},
                   Access::eTransferWrite, Stage::eTopOfPipe, Stage::eTransfer);
        commands.copyBufferToImage(*staging.buffer, *texture.image, Layout::eTransferDstOptimal,
                                   region);
        // Makes the shader's reads wait for the copy and puts the texture into the layout its
        // descriptor promises.
        transition(commands, *texture.image, Layout::eTransferDstOptimal,
                   Layout::eShaderReadOnlyOptimal, Access::eTransferWrite, Access::eShaderRead,
                   Stage::eTransfer, Stage::eComputeShader);
        // Storage image writes need the general layout here, as stated in storage_info.
        transition(commands, *storage.image, Layout::eUndefined, Layout::eGeneral, {},
                   Access::eShaderWrite, Stage::eTopOfPipe, Stage::eComputeShader);
        commands.bindPipeline(vk::PipelineBindPoint::eCompute, *pipeline);
        commands.bindDescriptorSets(vk::PipelineBindPoint::eCompute, *pipeline_layout, 0, *set, {});
        // One group is the full 4x4 workgroup, so each invocation index occurs once.
        commands.dispatch(1, 1, 1);
        // The copy must not read before the shader's image writes have finished.
        transition(commands, *storage.image, Layout::eGeneral, Layout::eTransferSrcOptimal,
                   Access::eShaderWrite, Access::eTransferRead, Stage::eComputeShader,
                   Stage::eTransfer);
        commands.copyImageToBuffer(*storage.image, Layout::eTransferSrcOptimal, *readback.buffer,
                                   region);
        // Covers both paths to the host: the results buffer is written by the shader, the readback
        // buffer by the copy.
        const vk::MemoryBarrier to_host{Access::eShaderWrite | Access::eTransferWrite,
                                        Access::eHostRead};
        commands.pipelineBarrier(Stage::eComputeShader | Stage::eTransfer, Stage::eHost, {}, to_host,
                                 {}, {});
    }));

    const auto* words = static_cast<const u32*>(results.mapped);
    // The sum of 0 to 15 is 16 * 15 / 2 = 120.
    EXPECT_EQ(words[0], Count * (Count - 1) / 2);
    // The largest square is 15 * 15 = 225.
    EXPECT_EQ(words[1], (Count - 1) * (Count - 1));
    const auto* image = static_cast<const u32*>(readback.mapped);
    for (u32 i = 0; i < Count; ++i) {
        // Names i in the failure output; the EXPECT checks go on, so several bad elements show up
        // in one run.
        SCOPED_TRACE(i);
        // The texel the shader fetched with mirrored coordinates, for instance 100 for i = 5.
        const f32 fetched = static_cast<f32>((Count - 1 - i) * (Count - 1 - i));
        // i stands for the root of the sampled i * i. For i = 4 this gives 4 + floor(60.5) = 64,
        // clamped to 60; for i = 15 it gives 15 + 0.
        const f32 math = std::clamp(static_cast<f32>(i) + std::floor(fetched * 0.5f), 2.0f, 60.0f);
        f32 got_math;
        // Byte offsets become word indices by dividing by 4, so math starts at word 2. memcpy
        // takes the bits over as a float without reading a u32 through a float pointer.
        std::memcpy(&got_math, words + MathOffset / 4 + i, sizeof(got_math));
        EXPECT_EQ(got_math, math);
        // Neighbours start at word 18. For i = 0 the value comes from slot 15: 15 * 3 + 1 = 46.
        EXPECT_EQ(words[NeighbourOffset / 4 + i], (Count - 1 - i) * 3 + 1);
        EXPECT_EQ(image[i], i * 7 + Msb(i + 1));
    }
}

} // namespace
