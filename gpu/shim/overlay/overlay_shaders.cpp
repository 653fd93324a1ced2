/*
 * Builds the SPIR-V words for the two shader stages that paint Dear ImGui's draw lists, one
 * instruction at a time through a Module. Both functions declare the module's settings, then types
 * and global variables, then the body of main, and finish with the entry point before assembling.
 * The stages meet at locations 0 and 1, where the vertex outputs must keep the types the fragment
 * inputs expect. Each call starts a new Module, so no state is shared between calls.
 */
#include "gpu/shim/overlay/overlay_shaders.h"

#include "spirv_builder/module.h"

namespace Overlay::Shaders {

namespace {

using namespace SpirvBuilder;

// The version word holds the major number in its second byte and the minor in its third, here 1
// and 6.
constexpr u32 kSpirv16 = 0x00010600;

// For variables matched by location. The position, the push constants and the texture are declared
// directly, because they are found by built-in, storage class or binding instead.
Id Variable(Module& m, Id type, u32 storage_class, u32 location) {
    const Id variable = m.AddGlobalVariable(m.OpTypePointer(storage_class, type), storage_class);
    m.OpDecorate(variable, spv::DecorationLocation, {location});
    return variable;
}

void Begin(Module& m) {
    m.AddCapability(spv::CapabilityShader);
    m.SetMemoryModel(spv::AddressingModelLogical, spv::MemoryModelGLSL450);
}

} // namespace

std::vector<uint32_t> DrawListVertex() {
    Module m{kSpirv16};
    Begin(m);
    const Id void_type = m.OpTypeVoid();
    const Id f32 = m.OpTypeFloat(32);
    const Id s32 = m.TypeSInt(32);
    const Id vec2 = m.OpTypeVector(f32, 2);
    const Id vec4 = m.OpTypeVector(f32, 4);

    const Id in_position = Variable(m, vec2, spv::StorageClassInput, 0);
    const Id in_uv = Variable(m, vec2, spv::StorageClassInput, 1);
    const Id in_color = Variable(m, vec4, spv::StorageClassInput, 2);
    const Id out_color = Variable(m, vec4, spv::StorageClassOutput, 0);
    const Id out_uv = Variable(m, vec2, spv::StorageClassOutput, 1);
    const Id position =
        m.AddGlobalVariable(m.OpTypePointer(spv::StorageClassOutput, vec4), spv::StorageClassOutput);
    m.OpDecorate(position, spv::DecorationBuiltIn, {static_cast<u32>(spv::BuiltInPosition)});

    // Two vec2 of 8 bytes each, at offsets 0 and 8, which must match the byte layout of
    // PushConstants. A block needs these offsets spelled out, as SPIR-V does not derive them.
    const Id block = m.OpTypeStruct({vec2, vec2});
    m.OpDecorate(block, spv::DecorationBlock);
    m.OpMemberDecorate(block, 0u, spv::DecorationOffset, {0u});
    m.OpMemberDecorate(block, 1u, spv::DecorationOffset, {8u});
    const Id constants = m.AddGlobalVariable(m.OpTypePointer(spv::StorageClassPushConstant, block),
                                             spv::StorageClassPushConstant);

    const Id main =
        m.OpFunction(void_type, spv::FunctionControlMaskNone, m.OpTypeFunction(void_type));
    // A function body has to open with a label, since each instruction in it belongs to a block.
    m.AddLabel(m.ReserveId());
    const Id vec2_pointer = m.OpTypePointer(spv::StorageClassPushConstant, vec2);
    // A struct member can only be selected by a constant index, 0 for the scale and 1 for the
    // translation. The type is written SpirvBuilder::s32 because the local Id named s32 hides it.
    const Id scale = m.OpLoad(
        vec2, m.OpAccessChain(vec2_pointer, constants, {m.OpConstant(s32, SpirvBuilder::s32{0})}));
    const Id translate = m.OpLoad(
        vec2, m.OpAccessChain(vec2_pointer, constants, {m.OpConstant(s32, SpirvBuilder::s32{1})}));
    // With a scale of 2/1920 and a translation of -1, for example, x = 480 lands at -0.5 and x =
    // 960 at 0.
    const Id clip = m.OpFAdd(vec2, m.OpFMul(vec2, m.OpLoad(vec2, in_position), scale), translate);
    // With w = 1 the division by w changes nothing, and z = 0 puts the overlay on the near plane
    // of Vulkan's depth range.
    m.OpStore(position, m.OpCompositeConstruct(vec4, {m.OpCompositeExtract(f32, clip, {0u}),
                                                      m.OpCompositeExtract(f32, clip, {1u}),
                                                      m.OpConstant(f32, 0.0f),
                                                      m.OpConstant(f32, 1.0f)}));
    m.OpStore(out_color, m.OpLoad(vec4, in_color));
    m.OpStore(out_uv, m.OpLoad(vec2, in_uv));
    m.OpReturn();
    m.OpFunctionEnd();
    // From SPIR-V 1.4 on, the interface lists all global variables the entry point uses, so the
    // push constants belong here beside the inputs and outputs.
    m.AddEntryPoint(spv::ExecutionModelVertex, main, "main",
                    {in_position, in_uv, in_color, out_color, out_uv, position, constants});
    return m.Assemble();
}

std::vector<uint32_t> DrawListFragment(bool srgb_target) {
    Module m{kSpirv16};
    Begin(m);
    const Id void_type = m.OpTypeVoid();
    const Id f32 = m.OpTypeFloat(32);
    const Id vec2 = m.OpTypeVector(f32, 2);
    const Id vec4 = m.OpTypeVector(f32, 4);
    // The 1 marks an image that is read through a sampler; its format can then stay unknown.
    const Id image_type =
        m.OpTypeImage(f32, spv::Dim2D, 0, false, false, 1, spv::ImageFormatUnknown);
    const Id sampled_type = m.OpTypeSampledImage(image_type);
    const Id texture = m.AddGlobalVariable(
        m.OpTypePointer(spv::StorageClassUniformConstant, sampled_type),
        spv::StorageClassUniformConstant);
    m.OpDecorate(texture, spv::DecorationDescriptorSet, {0u});
    m.OpDecorate(texture, spv::DecorationBinding, {0u});
    const Id in_color = Variable(m, vec4, spv::StorageClassInput, 0);
    const Id in_uv = Variable(m, vec2, spv::StorageClassInput, 1);
    const Id out_color = Variable(m, vec4, spv::StorageClassOutput, 0);

    const Id main =
        m.OpFunction(void_type, spv::FunctionControlMaskNone, m.OpTypeFunction(void_type));
    m.AddLabel(m.ReserveId());
    // The implicit level of detail comes from derivatives between neighbouring pixels, which the
    // fragment stage provides.
    const Id texel =
        m.OpImageSampleImplicitLod(vec4, m.OpLoad(sampled_type, texture), m.OpLoad(vec2, in_uv));
    Id color = m.OpFMul(vec4, m.OpLoad(vec4, in_color), texel);
    // The conversion is applied to the product of colour and texel: a channel of 0.5 becomes
    // (0.555 / 1.055)^2.4, about 0.214.
    if (srgb_target) {
        const Id vec3 = m.OpTypeVector(f32, 3);
        const Id bvec3 = m.OpTypeVector(m.OpTypeBool(), 3);
        const auto splat = [&](float value) {
            const Id c = m.OpConstant(f32, value);
            return m.OpConstantComposite(vec3, {c, c, c});
        };
        const Id rgb = m.OpVectorShuffle(vec3, color, color, {0u, 1u, 2u});
        const Id low = m.OpFDiv(vec3, rgb, splat(12.92f));
        const Id high = m.OpPow(
            vec3, m.OpFDiv(vec3, m.OpFAdd(vec3, rgb, splat(0.055f)), splat(1.055f)), splat(2.4f));
        // Both curves are computed for all three channels and the choice is made per channel, so
        // no branch is needed.
        const Id linear =
            m.OpSelect(vec3, m.OpFOrdLessThanEqual(bvec3, rgb, splat(0.04045f)), low, high);
        // Alpha is taken over unchanged, because an sRGB target encodes only red, green and blue.
        color = m.OpCompositeConstruct(
            vec4, {m.OpCompositeExtract(f32, linear, {0u}), m.OpCompositeExtract(f32, linear, {1u}),
                   m.OpCompositeExtract(f32, linear, {2u}), m.OpCompositeExtract(f32, color, {3u})});
    }
    m.OpStore(out_color, color);
    m.OpReturn();
    m.OpFunctionEnd();
    m.AddEntryPoint(spv::ExecutionModelFragment, main, "main", {texture, in_color, in_uv, out_color});
    // Vulkan requires this origin for fragment entry points.
    m.AddExecutionMode(main, spv::ExecutionModeOriginUpperLeft);
    return m.Assemble();
}

} // namespace Overlay::Shaders
