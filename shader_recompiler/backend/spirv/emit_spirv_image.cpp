// Image emitters: sampling, depth compares, gathers, gradients, size and level queries, texel
// fetches and storage reads and writes, with the device fallbacks for levels of detail; and the
// cube face index. Implicit levels of detail outside fragment stages use compute derivative
// groups where the device has them, else level 0.
#include <atomic>

#include <boost/container/static_vector.hpp>

#include "common/assert.h"
#include "common/gpu_log.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"
#include "shader_recompiler/ir/inst_info.h"

namespace Shader::Backend::SPIRV {

namespace {

using AmdGpu::TextureType;

// A SPIR-V image-operands mask and its ids, in the order added.
struct ImageOperands {
    // SPIR-V expects the ids in ascending order of their mask bits and nothing here sorts them.
    // Callers therefore add Bias, Lod or Grad before an offset, and Lod before Sample.
    uint32_t mask = 0;
    // Fixed capacity without heap allocation. The fullest list built in this file has three ids:
    // two gradients and an offset.
    boost::container::static_vector<Id, 4> ids;

    void Add(uint32_t bit, Id id) {
        mask |= bit;
        ids.push_back(id);
    }
    // An id of 0 is an absent operand.
    void AddIf(uint32_t bit, Id id) {
        if (id.value != 0) {
            Add(bit, id);
        }
    }
    // A view into this object, so it must be consumed while the operands are alive.
    std::span<const Id> Span() const {
        return {ids.data(), ids.size()};
    }
};

// Adds at most one operand, choosing the form by how much of the offset is known now: nothing for
// an empty value, a constant for immediates, and a runtime value for gathers. Call it after the
// Bias, Lod or Grad operand has been added, as the offset bits are higher.
void AddOffset(EmitContext& ctx, ImageOperands& operands, const IR::Value& offset, bool gather) {
    if (offset.IsEmpty()) {
        return;
    }
    if (offset.IsImmediate()) {
        // An immediate is a single component. Its unsigned payload is reread as signed, so
        // 0xFFFFFFFF becomes an offset of -1.
        return operands.Add(spv::ImageOperandsConstOffsetMask,
                            ctx.OpConstant(ctx.S32[1], static_cast<int32_t>(offset.U32())));
    }
    const IR::Inst& inst = *offset.InstPtr();
    // ConstOffset accepts nothing but constant instructions, so a vector made of immediates is
    // rebuilt as a constant composite instead of using the id of the emitted instruction. An
    // instruction with another opcode falls through to the runtime handling even if its arguments
    // are all immediates.
    if (inst.AreAllArgsImmediates()) {
        const IR::Opcode op = inst.GetOpcode();
        if (op == IR::Opcode::CompositeConstructU32x2 ||
            op == IR::Opcode::CompositeConstructU32x3) {
            const size_t count = op == IR::Opcode::CompositeConstructU32x2 ? 2 : 3;
            std::array<Id, 3> parts;
            for (size_t i = 0; i < count; ++i) {
                parts[i] = ctx.OpConstant(ctx.S32[1], static_cast<int32_t>(inst.Arg(i).U32()));
            }
            // The span is cut to the component count, so for a two-component offset the unset
            // third slot is never read.
            const std::span<const Id> constituents{parts.data(), count};
            return operands.Add(spv::ImageOperandsConstOffsetMask,
                                ctx.OpConstantComposite(ctx.S32[count], constituents));
        }
    }
    // Gathers can take an offset computed at run time through the Offset operand.
    if (gather) {
        return operands.Add(spv::ImageOperandsOffsetMask, ctx.Def(offset));
    }
    // For other samples the operand is left out: the shader still builds, but samples at the
    // unshifted coordinates.
    LOG_WARNING("Render.Vulkan", "Runtime offset provided to unsupported image sample instruction");
}

// A handle packs two indices: the low 16 bits pick the image and the high 16 bits the sampler.
// 0x00020005 means image 5 with sampler 2. The result refers into ctx.images and is not a copy.
const ImageDefinition& ImageOf(EmitContext& ctx, uint32_t handle) {
    ASSERT_MSG((handle & 0xFFFF) < ctx.images.size(),
               "Image handle {} outside the shader's {} images", handle & 0xFFFF,
               ctx.images.size());
    return ctx.images[handle & 0xFFFF];
}

Id SampledImage(EmitContext& ctx, uint32_t handle) {
    const ImageDefinition& image = ImageOf(ctx, handle);
    ASSERT_MSG((handle >> 16) < ctx.samplers.size(),
               "Sampler handle {} outside the shader's {} samplers", handle >> 16,
               ctx.samplers.size());
    // The loads and the combination are emitted anew at every use. SPIR-V requires an
    // OpSampledImage result to be consumed in the block that creates it, so it must not be cached
    // across blocks.
    const Id loaded = ctx.OpLoad(image.image_type, image.id);
    const Id sampler = ctx.OpLoad(ctx.sampler_type, ctx.samplers[handle >> 16]);
    return ctx.OpSampledImage(image.sampled_type, loaded, sampler);
}

// Integer images yield integer vectors while callers return float vectors. The bits are kept, not
// converted: an integer texel of 1 becomes the float whose bit pattern is 1.
Id ToFloat4(EmitContext& ctx, const ImageDefinition& image, Id result) {
    return image.is_integer ? ctx.OpBitcast(ctx.F32[4], result) : result;
}

// Whether an implicit level of detail can be computed here: fragment stages, and compute stages
// with derivative groups. Elsewhere the sample is taken at level 0.
bool ImplicitLodAvailable(EmitContext& ctx) {
    if (ctx.l_stage == SwStage::Fragment) {
        return true;
    }
    if (ctx.l_stage == SwStage::Compute) {
        const auto& size = ctx.runtime_info.cs_info.workgroup_size;
        // Derivatives are formed over groups of four invocations, so the workgroup must hold a
        // multiple of four: 8x8x1 has 64 and qualifies, 5x1x1 does not.
        if (ctx.extras.compute_derivatives && (size[0] * size[1] * size[2]) % 4 == 0) {
            // A positive answer for compute also records the need in the context, so this is not a
            // pure query: call it when an implicit level is really about to be used.
            ctx.uses_derivative_group = true;
            return true;
        }
        // The flag is static, so the warning appears once per process, not once per shader.
        // Relaxed order is enough because the flag guards nothing but the message.
        static std::atomic_flag warned;
        if (!warned.test_and_set(std::memory_order_relaxed)) {
            LOG_WARNING("Render.Vulkan", "Compute shader samples with an implicit level of "
                                         "detail; without compute derivatives it samples level 0");
        }
    }
    return false;
}

} // namespace

// Emits one of two instructions depending on ImplicitLodAvailable, with the same result type, so
// users of the id need not know which was chosen.
Id EmitImageSampleImplicitLod(EmitContext& ctx, IR::Inst*, uint32_t handle, Id coords, Id bias,
                              const IR::Value& offset) {
    const ImageDefinition& image = ImageOf(ctx, handle);
    const Id sampled = SampledImage(ctx, handle);
    ImageOperands operands;
    if (!ImplicitLodAvailable(ctx)) {
        // Explicit sampling needs a level operand, hence the constant 0. The bias is dropped here,
        // as SPIR-V allows it with implicit levels only.
        operands.Add(spv::ImageOperandsLodMask, ctx.f32_zero);
        AddOffset(ctx, operands, offset, false);
        return ToFloat4(ctx, image,
                        ctx.OpImageSampleExplicitLod((*image.data_types)[4], sampled, coords,
                                                     operands.mask, operands.Span()));
    }
    operands.AddIf(spv::ImageOperandsBiasMask, bias);
    AddOffset(ctx, operands, offset, false);
    return ToFloat4(ctx, image,
                    ctx.OpImageSampleImplicitLod((*image.data_types)[4], sampled, coords,
                                                 operands.mask, operands.Span()));
}

// Needs no stage check, since the level comes from the shader. The lod must be a real id: AddIf
// skips an id of 0, and the explicit instruction requires a Lod or Grad operand.
Id EmitImageSampleExplicitLod(EmitContext& ctx, IR::Inst*, uint32_t handle, Id coords, Id lod,
                              const IR::Value& offset) {
    const ImageDefinition& image = ImageOf(ctx, handle);
    const Id sampled = SampledImage(ctx, handle);
    ImageOperands operands;
    operands.AddIf(spv::ImageOperandsLodMask, lod);
    AddOffset(ctx, operands, offset, false);
    return ToFloat4(ctx, image,
                    ctx.OpImageSampleExplicitLod((*image.data_types)[4], sampled, coords,
                                                 operands.mask, operands.Span()));
}

namespace {

// A depth compare returns one scalar, but callers return four components like the other samples.
// It goes into the first and the rest are zero: 0.75 becomes (0.75, 0, 0, 0).
Id DepthResult(EmitContext& ctx, const ImageDefinition& image, Id scalar) {
    const Id value = image.is_integer ? ctx.OpBitcast(ctx.F32[1], scalar) : scalar;
    return ctx.OpCompositeConstruct(ctx.F32[4], {value, ctx.f32_zero, ctx.f32_zero, ctx.f32_zero});
}

} // namespace

// Follows EmitImageSampleImplicitLod, including the fallback that ignores the bias, but asks for
// the one-component type because a compare yields a scalar.
Id EmitImageSampleDrefImplicitLod(EmitContext& ctx, IR::Inst*, uint32_t handle, Id coords,
                                  Id dref, Id bias, const IR::Value& offset) {
    const ImageDefinition& image = ImageOf(ctx, handle);
    const Id sampled = SampledImage(ctx, handle);
    ImageOperands operands;
    if (!ImplicitLodAvailable(ctx)) {
        operands.Add(spv::ImageOperandsLodMask, ctx.f32_zero);
        AddOffset(ctx, operands, offset, false);
        return DepthResult(ctx, image,
                           ctx.OpImageSampleDrefExplicitLod((*image.data_types)[1], sampled,
                                                            coords, dref, operands.mask,
                                                            operands.Span()));
    }
    operands.AddIf(spv::ImageOperandsBiasMask, bias);
    AddOffset(ctx, operands, offset, false);
    return DepthResult(ctx, image,
                       ctx.OpImageSampleDrefImplicitLod((*image.data_types)[1], sampled, coords,
                                                        dref, operands.mask, operands.Span()));
}

Id EmitImageSampleDrefExplicitLod(EmitContext& ctx, IR::Inst*, uint32_t handle, Id coords,
                                  Id dref, Id lod, const IR::Value& offset) {
    const ImageDefinition& image = ImageOf(ctx, handle);
    const Id sampled = SampledImage(ctx, handle);
    ImageOperands operands;
    operands.AddIf(spv::ImageOperandsLodMask, lod);
    AddOffset(ctx, operands, offset, false);
    return DepthResult(ctx, image,
                       ctx.OpImageSampleDrefExplicitLod((*image.data_types)[1], sampled, coords,
                                                        dref, operands.mask, operands.Span()));
}

// A gather returns one channel of four texels, so the channel must be chosen. It comes from the
// instruction's flags rather than from an argument, which is why the instruction is used here.
Id EmitImageGather(EmitContext& ctx, IR::Inst* inst, uint32_t handle, Id coords,
                   const IR::Value& offset) {
    const ImageDefinition& image = ImageOf(ctx, handle);
    const Id sampled = SampledImage(ctx, handle);
    ImageOperands operands;
    AddOffset(ctx, operands, offset, true);
    const uint32_t component = inst->Flags<IR::ImageInstInfo>().gather_component;
    // The mask parameter is left off altogether when no offset was added.
    const Id result =
        operands.mask != 0
            ? ctx.OpImageGather((*image.data_types)[4], sampled, coords,
                                ctx.OpConstant(ctx.U32[1], component), operands.mask,
                                operands.Span())
            : ctx.OpImageGather((*image.data_types)[4], sampled, coords,
                                ctx.OpConstant(ctx.U32[1], component));
    return ToFloat4(ctx, image, result);
}

// The four components are four compare results, so they go through ToFloat4 and not DepthResult.
// The offset precedes dref because arguments are matched to parameters by position; reordering
// them here would swap the operands.
Id EmitImageGatherDref(EmitContext& ctx, IR::Inst*, uint32_t handle, Id coords,
                       const IR::Value& offset, Id dref) {
    const ImageDefinition& image = ImageOf(ctx, handle);
    const Id sampled = SampledImage(ctx, handle);
    ImageOperands operands;
    AddOffset(ctx, operands, offset, true);
    const Id result = operands.mask != 0
                          ? ctx.OpImageDrefGather((*image.data_types)[4], sampled, coords, dref,
                                                  operands.mask, operands.Span())
                          : ctx.OpImageDrefGather((*image.data_types)[4], sampled, coords, dref);
    return ToFloat4(ctx, image, result);
}

Id EmitImageGradient(EmitContext& ctx, IR::Inst*, uint32_t handle, Id coords, Id dx, Id dy,
                     const IR::Value& offset, const IR::Value&) {
    const ImageDefinition& image = ImageOf(ctx, handle);
    const Id sampled = SampledImage(ctx, handle);
    ImageOperands operands;
    // Grad is one mask bit followed by two ids, dx then dy, which Add cannot express. Both
    // derivatives must be present for the operand to be added.
    if (dx.value != 0 && dy.value != 0) {
        operands.mask |= spv::ImageOperandsGradMask;
        operands.ids.push_back(dx);
        operands.ids.push_back(dy);
    }
    AddOffset(ctx, operands, offset, false);
    return ToFloat4(ctx, image,
                    ctx.OpImageSampleExplicitLod((*image.data_types)[4], sampled, coords,
                                                 operands.mask, operands.Span()));
}

// Returns width, height, depth or layers, and level count as one vector, with zero for what the
// view type lacks. Without mips the level count is zero and no query for it is emitted.
Id EmitImageQueryDimensions(EmitContext& ctx, uint32_t handle, Id lod, bool mips) {
    const ImageDefinition& image = ImageOf(ctx, handle);
    const Id loaded = ctx.OpLoad(image.image_type, image.id);
    const Id levels = mips ? ctx.OpImageQueryLevels(ctx.U32[1], loaded) : ctx.u32_zero;
    // Storage images are queried without a level; sampled ones need the level whose size is
    // wanted. The lambda emits its query when called, so just the matching case below adds one.
    const auto size = [&](size_t n) {
        return image.is_storage ? ctx.OpImageQuerySize(ctx.U32[n], loaded)
                                : ctx.OpImageQuerySizeLod(ctx.U32[n], loaded, lod);
    };
    const auto part = [&](Id vec, uint32_t i) {
        return ctx.OpCompositeExtract(ctx.U32[1], vec, {i});
    };
    switch (image.view_type) {
    // A one-component query returns a scalar, so there is nothing to extract.
    case TextureType::Color1D: {
        const Id width = size(1);
        return ctx.OpCompositeConstruct(ctx.U32[4], {width, ctx.u32_zero, ctx.u32_zero, levels});
    }
    case TextureType::Color2D:
    // For a 1D array the second component is the layer count, not a height.
    case TextureType::Color1DArray: {
        const Id s = size(2);
        return ctx.OpCompositeConstruct(ctx.U32[4], {part(s, 0), part(s, 1), ctx.u32_zero, levels});
    }
    case TextureType::Color3D:
    // The third component is the depth of a 3D image or the layer count of an array.
    case TextureType::Color2DArray: {
        const Id s = size(3);
        return ctx.OpCompositeConstruct(ctx.U32[4], {part(s, 0), part(s, 1), part(s, 2), levels});
    }
    // Multisampled images have a single level, so the query without a level is used whatever lod
    // says.
    case TextureType::Color2DMsaa: {
        const Id s = ctx.OpImageQuerySize(ctx.U32[2], loaded);
        return ctx.OpCompositeConstruct(ctx.U32[4], {part(s, 0), part(s, 1), ctx.u32_zero, levels});
    }
    // Multisampled arrays are queried as multisampled images are, with their layers.
    case TextureType::Color2DMsaaArray: {
        const Id s = ctx.OpImageQuerySize(ctx.U32[3], loaded);
        return ctx.OpCompositeConstruct(ctx.U32[4], {part(s, 0), part(s, 1), part(s, 2), levels});
    }
    default:
        UNREACHABLE_MSG("SPIR-V Instruction");
    }
}

Id EmitImageQueryLod(EmitContext& ctx, IR::Inst*, uint32_t handle, Id coords) {
    // Called for its range check alone, so that a bad image handle is also caught when the
    // function returns early below.
    ImageOf(ctx, handle);
    if (!ImplicitLodAvailable(ctx)) {
        // The pair stands for the level accessed and the computed level, both 0, matching the
        // level that the sampling fallbacks use.
        return ctx.OpCompositeConstruct(ctx.F32[2], {ctx.f32_zero, ctx.f32_zero});
    }
    // The translation does not carry the S# of IMAGE_GET_LOD yet: without a recorded sampler
    // the query reads level 0 instead of stopping.
    if ((handle >> 16) >= ctx.samplers.size()) {
        LOG_WARNING("Render.Vulkan", "Level-of-detail query without a sampler reads level 0");
        return ctx.OpCompositeConstruct(ctx.F32[2], {ctx.f32_zero, ctx.f32_zero});
    }
    const Id sampled = SampledImage(ctx, handle);
    return ctx.OpImageQueryLod(ctx.F32[2], sampled, coords);
}

namespace {

// The image a read or write addresses: the per-mip image of `lod` when the device cannot read
// and write with a level of detail (the lod operand is then consumed).
Id TargetImage(EmitContext& ctx, const ImageDefinition& image, Id& lod, const char* what) {
    // Here lod is left as it was, so the caller still passes it on as an operand.
    if (lod.value == 0 || ctx.profile.supports_image_load_store_lod) {
        return image.id;
    }
    LOG_WARNING("Render", "Fallback for {} with LOD", what);
    ASSERT(image.is_mip_storage);
    // In the fallback the variable is an array with one image per mip, and the access chain needs
    // a pointer to a single element. With lod 3 the image used is element 3.
    const Id pointer = ctx.OpTypePointer(spv::StorageClassUniformConstant, image.image_type);
    const Id target = ctx.OpAccessChain(pointer, image.id, {lod});
    // Clearing the caller's variable keeps AddIf from also adding a Lod operand, which this device
    // does not support.
    lod = Id{};
    return target;
}

} // namespace

// Storage images are read with OpImageRead and all others fetched with OpImageFetch; the two
// differ in which operands they accept, so each branch builds its own list.
Id EmitImageRead(EmitContext& ctx, IR::Inst*, uint32_t handle, Id coords, Id lod, Id sample) {
    const ImageDefinition& image = ImageOf(ctx, handle);
    ImageOperands operands;
    Id result;
    if (image.is_storage) {
        // A working copy, because TargetImage may clear it.
        Id level = lod;
        const Id target = image.is_mip_storage ? TargetImage(ctx, image, level, "ImageRead")
                                               : image.id;
        // A level still set here means that no per-mip image took it and the device cannot accept
        // it as an operand, so there is no valid instruction to emit.
        if (level.value != 0 && !ctx.profile.supports_image_load_store_lod) {
            UNREACHABLE_MSG("Unsupported ImageRead with Lod");
        }
        operands.AddIf(spv::ImageOperandsLodMask, level);
        operands.AddIf(spv::ImageOperandsSampleMask, sample);
        const Id loaded = ctx.OpLoad(image.image_type, target);
        result = ctx.OpImageRead((*image.data_types)[4], loaded, coords,
                                 operands.mask != 0 ? std::optional<uint32_t>{operands.mask}
                                                    : std::nullopt,
                                 operands.Span());
        return ToFloat4(ctx, image, result);
    }
    Id level = lod;
    const Id target = image.is_mip_storage ? TargetImage(ctx, image, level, "ImageRead") : image.id;
    const Id loaded = ctx.OpLoad(image.image_type, target);
    // The level is not passed for multisampled images, which have just one.
    if (image.view_type == TextureType::Color2DMsaa ||
        image.view_type == TextureType::Color2DMsaaArray) {
        if (sample.value != 0) {
            // Wraps the sample index into the image's real sample count: index 5 on a four-sample
            // image reads sample 1.
            const Id samples = ctx.OpImageQuerySamples(ctx.U32[1], loaded);
            operands.Add(spv::ImageOperandsSampleMask, ctx.OpUMod(ctx.U32[1], sample, samples));
        }
    } else {
        // The sample operand is valid on multisampled images only: it is dropped.
        if (sample.value != 0) {
            LOG_ERROR("Render.Recompiler", "image is not MS but ms operand is provided");
        }
        operands.AddIf(spv::ImageOperandsLodMask, level);
    }
    result = ctx.OpImageFetch((*image.data_types)[4], loaded, coords,
                              operands.mask != 0 ? std::optional<uint32_t>{operands.mask}
                                                 : std::nullopt,
                              operands.Span());
    return ToFloat4(ctx, image, result);
}

void EmitImageWrite(EmitContext& ctx, IR::Inst*, uint32_t handle, Id coords, Id lod, Id sample,
                    Id color) {
    const ImageDefinition& image = ImageOf(ctx, handle);
    Id level = lod;
    // Called without the is_mip_storage test used by the read: a write with a level on a device
    // lacking support must have per-mip images, or the assertion inside stops it.
    const Id target = TargetImage(ctx, image, level, "ImageWrite");
    ImageOperands operands;
    operands.AddIf(spv::ImageOperandsLodMask, level);
    operands.AddIf(spv::ImageOperandsSampleMask, sample);
    const Id loaded = ctx.OpLoad(image.image_type, target);
    // The reverse of ToFloat4: the colour arrives as float-typed bits and is reinterpreted as the
    // image's integer type, so a texel read and written back keeps its bits.
    const Id texel = image.is_integer ? ctx.OpBitcast((*image.data_types)[4], color) : color;
    ctx.OpImageWrite(loaded, coords, texel,
                     operands.mask != 0 ? std::optional<uint32_t>{operands.mask} : std::nullopt,
                     operands.Span());
}

// The instruction belongs to an AMD extension, so the device profile is checked first and emission
// stops without it. The face number is returned as a float, not an integer.
Id EmitCubeFaceIndex(EmitContext& ctx, Id coords) {
    if (!ctx.profile.supports_native_gcn) {
        UNREACHABLE_MSG("SPIR-V Instruction");
    }
    return ctx.OpCubeFaceIndexAMD(ctx.F32[1], coords);
}

} // namespace Shader::Backend::SPIRV
