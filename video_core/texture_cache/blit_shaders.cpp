/*
 * Assembles SPIR-V words at run time for a vertex shader and two kinds of fragment shader,
 * emitting their instructions into a Module. Both fragment builders start from FragmentFrame,
 * which declares the shared types and the source texture and leaves the entry function open with
 * the texel coordinate computed and the image loaded. They then declare their output, fetch the
 * texel, store the result and call Finish, which closes the function and declares the entry point.
 * Variables have to be in the frame's interface list before Finish, because that is when the list
 * is handed over.
 */
#include "video_core/texture_cache/blit_shaders.h"

#include "spirv_builder/module.h"

namespace VideoCore::BlitShaders {
namespace {

using namespace SpirvBuilder;

constexpr u32 kSpirv16 = 0x00010600;

// The variable is not added to an interface list here; the caller does that for the entry point
// that uses it.
Id Builtin(Module& m, Id pointer_type, u32 storage_class, u32 builtin) {
    const Id variable = m.AddGlobalVariable(pointer_type, storage_class);
    m.OpDecorate(variable, spv::DecorationBuiltIn, {builtin});
    return variable;
}

// Vulkan requires the sampled type of an image to agree with the numeric type of the bound view's
// format, so an integer view needs the matching integer class here.
Id ScalarType(Module& m, TexelClass texel) {
    switch (texel) {
    case TexelClass::Uint:
        return m.TypeUInt(32);
    case TexelClass::Sint:
        return m.TypeSInt(32);
    case TexelClass::Float:
        break;
    }
    return m.OpTypeFloat(32);
}

// What every fragment shader here shares: the source texture at set 0,
// binding 0, the fragment coordinate and the entry function, opened.
struct FragmentFrame {
    // Leaves the first block of main open: the caller appends the body and then calls Finish once.
    // Builders still add decorations, constants and variables after this, so the Module has to
    // keep SPIR-V's sections apart.
    FragmentFrame(Module& m, TexelClass texel, bool multisampled) {
        m.AddCapability(spv::CapabilityShader);
        m.SetMemoryModel(spv::AddressingModelLogical, spv::MemoryModelGLSL450);
        void_type = m.OpTypeVoid();
        s32 = m.TypeSInt(32);
        u32_type = m.TypeUInt(32);
        f32 = m.OpTypeFloat(32);
        scalar = ScalarType(m, texel);
        texel_vec = m.OpTypeVector(scalar, 4);
        // After Dim2D come depth 0, not arrayed, the multisample flag and sampled 1, which
        // OpImageFetch needs. No sampler is joined to the image, so the binding is a plain sampled
        // image.
        image_type = m.OpTypeImage(scalar, spv::Dim2D, 0, false, multisampled, 1,
                                   spv::ImageFormatUnknown);
        texture = m.AddGlobalVariable(m.OpTypePointer(spv::StorageClassUniformConstant, image_type),
                                      spv::StorageClassUniformConstant);
        m.OpDecorate(texture, spv::DecorationDescriptorSet, {0u});
        m.OpDecorate(texture, spv::DecorationBinding, {0u});
        const Id vec4 = m.OpTypeVector(f32, 4);
        frag_coord = Builtin(m, m.OpTypePointer(spv::StorageClassInput, vec4),
                             spv::StorageClassInput, spv::BuiltInFragCoord);
        // From SPIR-V 1.4 on, an entry point lists every global variable it uses and not just
        // inputs and outputs, so the texture belongs here too.
        interfaces = {texture, frag_coord};

        main = m.OpFunction(void_type, spv::FunctionControlMaskNone, m.OpTypeFunction(void_type));
        m.AddLabel(m.ReserveId());
        const Id coord = m.OpLoad(vec4, frag_coord);
        const Id xy = m.OpVectorShuffle(m.OpTypeVector(f32, 2), coord, coord, {0u, 1u});
        // The conversion drops the fraction: a pixel centre at 10.5 and a sample position at
        // 10.125 both give texel 10.
        texel_coord = m.OpConvertFToS(m.OpTypeVector(s32, 2), xy);
        image = m.OpLoad(image_type, texture);
    }

    // Closes the function and declares the entry point with its interface.
    void Finish(Module& m) {
        m.OpReturn();
        m.OpFunctionEnd();
        m.AddEntryPoint(spv::ExecutionModelFragment, main, "main", interfaces);
        // Vulkan requires this origin of a fragment entry point; it makes the fragment coordinate
        // count from the top left, as texel coordinates do.
        m.AddExecutionMode(main, spv::ExecutionModeOriginUpperLeft);
    }

    Id void_type, s32, u32_type, f32, scalar, texel_vec, image_type, texture, frag_coord;
    Id main, texel_coord, image;
    std::vector<Id> interfaces;
};

} // namespace

// The positions come from VertexIndex alone, so the draw needs no vertex buffer but has to start
// at vertex 0.
std::vector<uint32_t> FullscreenTriangleVertex() {
    Module m{kSpirv16};
    m.AddCapability(spv::CapabilityShader);
    m.SetMemoryModel(spv::AddressingModelLogical, spv::MemoryModelGLSL450);
    const Id void_type = m.OpTypeVoid();
    const Id s32 = m.TypeSInt(32);
    const Id f32 = m.OpTypeFloat(32);
    const Id vec4 = m.OpTypeVector(f32, 4);
    const Id vertex_index = Builtin(m, m.OpTypePointer(spv::StorageClassInput, s32),
                                    spv::StorageClassInput, spv::BuiltInVertexIndex);
    const Id position = Builtin(m, m.OpTypePointer(spv::StorageClassOutput, vec4),
                                spv::StorageClassOutput, spv::BuiltInPosition);
    const Id main =
        m.OpFunction(void_type, spv::FunctionControlMaskNone, m.OpTypeFunction(void_type));
    m.AddLabel(m.ReserveId());
    // Vertices 0, 1, 2 at (-1, -1), (3, -1), (-1, 3): one triangle over the viewport.
    const Id one = m.OpConstant(s32, SpirvBuilder::s32{1});
    const Id two = m.OpConstant(s32, SpirvBuilder::s32{2});
    const Id index = m.OpLoad(s32, vertex_index);
    // Index 1 gives x = (1 << 1) & 2 = 2 and y = 1 & 2 = 0; index 2 gives x = 4 & 2 = 0 and y = 2.
    const Id x = m.OpBitwiseAnd(s32, m.OpShiftLeftLogical(s32, index, one), two);
    const Id y = m.OpBitwiseAnd(s32, index, two);
    const Id f_one = m.OpConstant(f32, 1.0f);
    const Id f_two = m.OpConstant(f32, 2.0f);
    // Maps 0 to 0 * 2 - 1 = -1 and 2 to 2 * 2 - 1 = 3.
    const auto to_clip = [&](Id v) {
        return m.OpFSub(f32, m.OpFMul(f32, m.OpConvertSToF(f32, v), f_two), f_one);
    };
    const Id clip_x = to_clip(x);
    const Id clip_y = to_clip(y);
    m.OpStore(position,
              m.OpCompositeConstruct(vec4, {clip_x, clip_y, m.OpConstant(f32, 0.0f), f_one}));
    m.OpReturn();
    m.OpFunctionEnd();
    m.AddEntryPoint(spv::ExecutionModelVertex, main, "main", {vertex_index, position});
    return m.Assemble();
}

std::vector<uint32_t> ColorCopyFragment(TexelClass texel, bool multisampled_source) {
    Module m{kSpirv16};
    FragmentFrame f{m, texel, multisampled_source};
    // The output has the class of the fetched texel, so integer texels pass through without
    // conversion.
    const Id output = m.AddGlobalVariable(m.OpTypePointer(spv::StorageClassOutput, f.texel_vec),
                                          spv::StorageClassOutput);
    m.OpDecorate(output, spv::DecorationLocation, {0u});
    f.interfaces.push_back(output);
    Id value;
    if (multisampled_source) {
        m.AddCapability(spv::CapabilitySampleRateShading);
        m.AddCapability(spv::CapabilityImageQuery);
        const Id sample_id = Builtin(m, m.OpTypePointer(spv::StorageClassInput, f.s32),
                                     spv::StorageClassInput, spv::BuiltInSampleId);
        // Vulkan requires Flat on integer inputs of a fragment shader.
        m.OpDecorate(sample_id, spv::DecorationFlat);
        f.interfaces.push_back(sample_id);
        // A destination with more samples than the source repeats the source's.
        const Id count = m.OpImageQuerySamples(f.s32, f.image);
        // With 4 source samples, destination sample 5 reads 5 % 4 = 1. A single-sampled
        // destination has just sample 0, so it takes source sample 0 and nothing is averaged.
        const Id sample = m.OpSRem(f.s32, m.OpLoad(f.s32, sample_id), count);
        value = m.OpImageFetch(f.texel_vec, f.image, f.texel_coord, spv::ImageOperandsSampleMask,
                               {sample});
    } else {
        // A single-sampled fetch names a level where a multisampled one names a sample; level 0 is
        // the first mip of the bound view.
        value = m.OpImageFetch(f.texel_vec, f.image, f.texel_coord, spv::ImageOperandsLodMask,
                               {m.OpConstant(f.s32, SpirvBuilder::s32{0})});
    }
    m.OpStore(output, value);
    f.Finish(m);
    return m.Assemble();
}

std::vector<uint32_t> DepthFromColorFragment(TexelClass texel, DepthEncoding encoding,
                                             bool per_sample_channel) {
    Module m{kSpirv16};
    FragmentFrame f{m, texel, false};
    const Id frag_depth = Builtin(m, m.OpTypePointer(spv::StorageClassOutput, f.f32),
                                  spv::StorageClassOutput, spv::BuiltInFragDepth);
    f.interfaces.push_back(frag_depth);
    const Id value = m.OpImageFetch(f.texel_vec, f.image, f.texel_coord, spv::ImageOperandsLodMask,
                                    {m.OpConstant(f.s32, SpirvBuilder::s32{0})});
    Id first;
    if (per_sample_channel) {
        m.AddCapability(spv::CapabilitySampleRateShading);
        const Id sample_id = Builtin(m, m.OpTypePointer(spv::StorageClassInput, f.s32),
                                     spv::StorageClassInput, spv::BuiltInSampleId);
        m.OpDecorate(sample_id, spv::DecorationFlat);
        f.interfaces.push_back(sample_id);
        // The texel has four channels and an index past them is undefined, so this variant suits
        // destinations of at most 4 samples.
        first = m.OpVectorExtractDynamic(f.scalar, value, m.OpLoad(f.s32, sample_id));
    } else {
        first = m.OpCompositeExtract(f.scalar, value, {0u});
    }
    Id depth = first;
    // A float channel is stored as it is, whatever the encoding says.
    if (texel != TexelClass::Float) {
        // Signed texels are reread as unsigned so that the mask and the conversion see plain bits:
        // -1 becomes 0xFFFFFFFF and, as Unorm16, depth 1.0.
        const Id bits = texel == TexelClass::Sint ? m.OpBitcast(f.u32_type, first) : first;
        // Bits above the mask are dropped: 0x12348000 with max 0xFFFF gives 32768 / 65535, about
        // 0.500008. The 24-bit maximum, 16777215, still fits a 32-bit float exactly.
        const auto unorm = [&](u32 max) {
            const Id masked = m.OpBitwiseAnd(f.u32_type, bits, m.OpConstant(f.u32_type, max));
            return m.OpFDiv(f.f32, m.OpConvertUToF(f.f32, masked),
                            m.OpConstant(f.f32, static_cast<float>(max)));
        };
        switch (encoding) {
        case DepthEncoding::Unorm16:
            depth = unorm(0xFFFFu);
            break;
        case DepthEncoding::Unorm24:
            depth = unorm(0xFFFFFFu);
            break;
        case DepthEncoding::Float:
            depth = m.OpBitcast(f.f32, bits);
            break;
        }
    }
    m.OpStore(frag_depth, depth);
    f.Finish(m);
    // A shader that writes FragDepth has to declare this mode, or the written depth does not
    // count.
    m.AddExecutionMode(f.main, spv::ExecutionModeDepthReplacing);
    return m.Assemble();
}

} // namespace VideoCore::BlitShaders
