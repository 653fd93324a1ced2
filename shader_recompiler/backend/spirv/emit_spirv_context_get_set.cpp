// Reads and writes of the shader's context: user-data registers, constants read through
// resource pointers, stage inputs and outputs, tessellation patch values and generic
// tessellation attributes, and raw buffer loads and stores.
#include <bit>
#include <string_view>

#include <string>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/gpu_log.h"
#include "common/gpu_switches.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/info.h"

namespace Shader::Backend::SPIRV {

namespace {

using IR::Attribute;

// User data of the stages shares these sixteen slots. EmitGetUserData turns a slot into block
// member 4 + slot / 4 and component slot % 4, so slots 0 to 15 land in members 4 to 7; the limit
// and that formula have to change together with the block's layout.
constexpr uint32_t kUserDataSlots = 16; // members ud_regs0..3 of the push block, four each

// The test is a plain range compare, so it relies on Param0 to Param31 being consecutive
// enumerators. Index relies on the same thing for its subtraction.
bool IsParam(Attribute attr) {
    return attr >= Attribute::Param0 && attr <= Attribute::Param31;
}
bool IsRenderTarget(Attribute attr) {
    return attr >= Attribute::RenderTarget0 && attr <= Attribute::RenderTarget7;
}
// There is no range check here: an attribute below `first` would wrap to a huge unsigned number.
// Callers test with IsParam or IsRenderTarget before they use the result as an array index.
uint32_t Index(Attribute attr, Attribute first) {
    return static_cast<uint32_t>(attr) - static_cast<uint32_t>(first);
}

Id Const(EmitContext& ctx, uint32_t value) {
    return ctx.OpConstant(ctx.U32[1], value);
}

// An interface variable the access needs; the context declares only what the information
// record asks for, so a missing one is a translation fault, named here.
Id Declared(Id variable, std::string_view access, std::string_view what) {
    // A default Id tests false, which is how an undeclared variable shows up. Stopping here keeps
    // a null id from being written into the module as an operand.
    if (!variable) {
        UNREACHABLE_MSG("{} {}: the stage declares no such variable", access, what);
    }
    return variable;
}

// AMD support takes precedence. HasKhrBarycentrics is false whenever this is true, so on a device
// with both extensions only the AMD paths run and components are not shifted.
bool HasAmdBarycentrics(const EmitContext& ctx) {
    return ctx.profile.supports_explicit_vertex_parameter;
}
bool HasKhrBarycentrics(const EmitContext& ctx) {
    return !HasAmdBarycentrics(ctx) && ctx.profile.supports_fragment_barycentric;
}

// A barycentric built-in the context declared; without either extension there is none.
Id Barycentric(const EmitContext& ctx, Id variable, Attribute attr) {
    // Callers pass the variable they are about to read, and a null one means the context could not
    // declare it. The attribute is passed along just to name it in the message.
    if (!variable) {
        UNREACHABLE_MSG("Read attribute {}: the device has neither AMD nor KHR fragment "
                        "shader barycentrics",
                        IR::NameOf(attr));
    }
    return variable;
}

// The smooth, centroid, sample and pull-model reads all start from this one variable in the KHR
// case; they differ in how they interpolate it or scale it afterwards.
Id BarycentricKhr(const EmitContext& ctx, Attribute attr) {
    return Barycentric(ctx, ctx.bary_coord_khr, attr);
}

// The chain has a single index and ends in a float, so `variable` has to be an input vector or
// array of floats. Scalars are loaded directly instead.
Id InputPointer(EmitContext& ctx, Id variable, Id index) {
    return ctx.OpAccessChain(ctx.input_f32, variable, {index});
}

// True when the output base is zero, input and output control points have the same stride, and the
// hull stage emits one control point. The packed invocation info then reads as plain zero.
bool IsPassThroughHull(const RuntimeInfo& runtime) {
    const TessControlRuntimeInfo& tcs = runtime.tcs_info;
    return tcs.output_base == 0 && tcs.input_cp_stride == tcs.output_cp_stride &&
           tcs.num_output_cp == 1;
}

// An input parameter comes in one of three shapes: per-vertex values loaded beforehand, a
// per-vertex array variable, or an ordinary interpolated variable. `vertex` matters for the first
// two and is ignored for the third. Whatever the declared type, the caller gets a 32-bit float id.
Id ReadParam(EmitContext& ctx, Attribute attr, uint32_t comp, uint32_t vertex) {
    const SpirvAttribute& param = ctx.input_params[Index(attr, Attribute::Param0)];
    Id value;
    if (param.is_array) {
        ASSERT(param.num_components >= 2);
        if (param.is_loaded) {
            // In the loaded form id[] holds one composite value per vertex, not pointers, so the
            // component is extracted without a load and the vertex must lie within the array.
            ASSERT_MSG(vertex < param.id.size(), "Vertex {} of a per-vertex input", vertex);
            value = ctx.OpCompositeExtract(param.component_type, param.id[vertex], {comp});
        } else {
            // In the unloaded form id[0] is a single variable indexed by vertex first and
            // component second.
            const Id pointer = ctx.OpAccessChain(param.pointer_type, param.id[0],
                                                 {Const(ctx, vertex), Const(ctx, comp)});
            value = ctx.OpLoad(param.component_type, pointer);
        }
    } else {
        ASSERT(!param.is_loaded);
        // A one-component input is declared as a scalar, which an access chain cannot index into,
        // so the variable itself is the pointer and `comp` has no effect.
        const Id pointer =
            param.num_components < 2
                ? param.id[0]
                : ctx.OpAccessChain(param.pointer_type, param.id[0], {Const(ctx, comp)});
        value = ctx.OpLoad(param.component_type, pointer);
    }
    // Integer inputs keep their bits: an integer 1 comes back as the float whose bit pattern is 1,
    // not as 1.0. EmitSetAttribute does the reverse for integer targets.
    return param.is_integer ? ctx.OpBitcast(ctx.F32[1], value) : value;
}

// Everything a load or store needs for one element type. Offset, size and addresses share one
// unit, the element, so they can be added and compared without scaling.
struct BufferAccess {
    Id offset;              // in elements; 0: none
    // Points into ctx.buffers, so it stays valid only while that container is not reallocated.
    const BufferView* view; // the view of the element type
    Id element_type;
    // The first index of the access chain, a constant zero that picks the block's first member;
    // the element index follows it.
    Id member_index;
    Id size; // in elements: reads at or past it give `zero`; 0: none
    Id zero;
};

// Picks the typed view and with it the unit of the address: bytes for U8, 16-bit words for U16,
// dwords for U32 and F32, qwords for U64.
enum class Element { U8, U16, U32, F32, U64 };

// Handles must already be immediate U32 indices into ctx.buffers. Anything else, or an index past
// the end, stops translation here. The result is a reference into that container, not a copy.
const BufferDefinition& BufferOf(EmitContext& ctx, const IR::Value& handle) {
    if (!handle.IsImmediate() || handle.Type() != IR::Type::U32) {
        UNREACHABLE_MSG("Buffer access through a handle that resource patching left unresolved");
    }
    const uint32_t index = handle.U32();
    if (index >= ctx.buffers.size()) {
        UNREACHABLE_MSG("Buffer handle {} outside the shader's {} buffers", index,
                        ctx.buffers.size());
    }
    return ctx.buffers[index];
}

// Chooses the offset and size that were prepared in the element's own unit, together with the
// matching view, type and zero. Mixing units, such as a byte offset with the dword view, would
// address the wrong element.
BufferAccess Access(EmitContext& ctx, const IR::Value& handle, Element element) {
    const BufferDefinition& buffer = BufferOf(ctx, handle);
    BufferAccess access{};
    access.member_index = ctx.u32_zero;
    switch (element) {
    case Element::U8:
        access = {buffer.offset, &buffer.u8_view, ctx.U8, ctx.u32_zero, buffer.size, ctx.u8_zero};
        break;
    case Element::U16:
        access = {buffer.offset_words, &buffer.u16_view, ctx.U16,
                  ctx.u32_zero,        buffer.size_words, ctx.u16_zero};
        break;
    case Element::U32:
        access = {buffer.offset_dwords, &buffer.u32_view, ctx.U32[1],
                  ctx.u32_zero,         buffer.size_dwords, ctx.u32_zero};
        break;
    // Shares the dword offset and size with U32 but has its own view and a float zero, because
    // both operands of OpSelect must have the result type.
    case Element::F32:
        access = {buffer.offset_dwords, &buffer.f32_view, ctx.F32[1],
                  ctx.u32_zero,         buffer.size_dwords, ctx.f32_zero};
        break;
    case Element::U64:
        access = {buffer.offset_qwords, &buffer.u64_view, ctx.U64,
                  ctx.u64_zero,         buffer.size_qwords, ctx.u64_zero};
        break;
    }
    // Views exist per element type, and an absent one has a null id. The check covers loads and
    // stores alike, since both obtain their view through this function.
    if (!access.view->id) {
        UNREACHABLE_MSG("Buffer {} has no view of the element type {}", handle.U32(),
                        static_cast<uint32_t>(element));
    }
    return access;
}

// Element 0 reuses the address as it is, which saves an addition of zero in the emitted code.
Id ElementAddress(EmitContext& ctx, Id address, uint32_t i) {
    return i == 0 ? address : ctx.OpIAdd(ctx.U32[1], address, Const(ctx, i));
}

// Loads `count` consecutive elements, at most four because of the fixed array. One element is
// returned as a scalar; for more, `vector_type` must be the vector type with `count` components,
// since the default null type is only harmless when count is 1.
Id LoadBuffer(EmitContext& ctx, const IR::Value& handle, Id address, Element element,
              uint32_t count, Id vector_type = {}) {
    const BufferAccess access = Access(ctx, handle, element);
    std::array<Id, 4> values{};
    if (access.size) {
        // Bound past its own range: each element is tested against the buffer's size.
        for (uint32_t i = 0; i < count; ++i) {
            // This address stays relative to the buffer's start, because the size is measured from
            // there; the offset is added for the pointer alone. With offset 4, size 10 and address
            // 8, four elements test 8, 9, 10 and 11: the pointers go to 12 to 15, the first two
            // keep their values and the last two become zero.
            const Id element_address = ElementAddress(ctx, address, i);
            const Id inside = ctx.OpULessThan(ctx.U1[1], element_address, access.size);
            // The offset is added here without testing whether there is one, so a buffer that
            // carries a size must carry an offset as well.
            const Id pointer = ctx.OpAccessChain(
                access.view->pointer_type, access.view->id,
                {access.member_index, ctx.OpIAdd(ctx.U32[1], element_address, access.offset)});
            // No branch is emitted: each element is loaded, and the select then keeps the loaded
            // value or replaces it with zero. Elements are judged separately, so a vector that
            // straddles the end keeps its leading part.
            values[i] = ctx.OpSelect(access.element_type, inside,
                                     ctx.OpLoad(access.element_type, pointer), access.zero);
        }
        if (count == 1) {
            return values[0];
        }
        return ctx.OpCompositeConstruct(vector_type, std::span<const Id>{values.data(), count});
    }
    // Without a size to compare against, the relative address is not needed again, so the offset
    // can be added once before the loop. Address 8 with offset 4 reads elements 12, 13 and so on.
    if (access.offset) {
        address = ctx.OpIAdd(ctx.U32[1], address, access.offset);
    }
    for (uint32_t i = 0; i < count; ++i) {
        const Id pointer =
            ctx.OpAccessChain(access.view->pointer_type, access.view->id,
                              {access.member_index, ElementAddress(ctx, address, i)});
        values[i] = ctx.OpLoad(access.element_type, pointer);
    }
    if (count == 1) {
        return values[0];
    }
    return ctx.OpCompositeConstruct(vector_type, std::span<const Id>{values.data(), count});
}

// The counterpart of LoadBuffer: the same views and units, with `value` a scalar when count is 1
// and otherwise a vector of at least `count` components of the element type.
void StoreBuffer(EmitContext& ctx, const IR::Value& handle, Id address, Id value, Element element,
                 uint32_t count) {
    const BufferAccess access = Access(ctx, handle, element);
    if (access.offset) {
        address = ctx.OpIAdd(ctx.U32[1], address, access.offset);
    }
    for (uint32_t i = 0; i < count; ++i) {
        const Id pointer =
            ctx.OpAccessChain(access.view->pointer_type, access.view->id,
                              {access.member_index, ElementAddress(ctx, address, i)});
        // A scalar has no components to extract, so a single element is stored as it came.
        const Id component =
            count == 1 ? value : ctx.OpCompositeExtract(access.element_type, value, {i});
        ctx.OpStore(pointer, component);
    }
}

} // namespace

// Used registers are packed without gaps, so a register's slot is the number of used registers
// below it plus the slots taken by earlier stages. With ud_mask 0b10110, register 4 has two used
// registers below it; if earlier stages took 3 slots it gets slot 5, which is member 5, component
// 1.
Id EmitGetUserData(EmitContext& ctx, IR::ScalarReg reg) {
    const uint32_t r = static_cast<uint32_t>(reg);
    // Masking with 31 keeps the shift count valid, as shifting a 32-bit value by 32 or more is
    // undefined. Register 0 gives an empty mask and so a count of zero.
    const uint32_t below = ctx.info.ud_mask & ((1u << (r & 31)) - 1);
    const uint32_t slot = ctx.binding.user_data + static_cast<uint32_t>(std::popcount(below));
    if (slot >= kUserDataSlots) {
        UNREACHABLE_MSG("{} stage: user-data register {} needs slot {} ({} taken by earlier "
                        "stages), but the push block holds {}",
                        NameOf(ctx.stage), r, slot, ctx.binding.user_data, kUserDataSlots);
    }
    const Id pointer_type = ctx.OpTypePointer(spv::StorageClassPushConstant, ctx.U32[1]);
    // The member index is a constant, as SPIR-V requires when a chain steps into a structure. The
    // added 4 skips the members in front of ud_regs0.
    const Id pointer = ctx.OpAccessChain(pointer_type, ctx.push_data_block,
                                         {Const(ctx, 4 + slot / 4), Const(ctx, slot % 4)});
    const Id value = ctx.OpLoad(ctx.U32[1], pointer);
    ctx.OpName(value, fmt::format("ud_{}", r));
    return value;
}

// The instruction's flags hold the constant's dword position in the flat buffer, settled before
// emission. Position 0 means none was assigned: the read then goes through `base` and `offset` at
// run time if direct memory access is on, and otherwise falls through to dword 0.
Id EmitReadConst(EmitContext& ctx, IR::Inst* inst, Id base, Id offset) {
    const uint32_t dword = inst->Flags<uint32_t>();
    if (dword == 0) {
        if (Common::DirectMemoryAccess()) {
            return ctx.OpFunctionCall(ctx.U32[1], ctx.read_const_dynamic_function, {base, offset});
        }
        // The flag lives in the context, so a shader with many such reads logs this once per
        // context instead of once per read.
        if (!ctx.warned_unplaced_read_const) {
            ctx.warned_unplaced_read_const = true;
            LOG_WARNING("Render.Recompiler",
                        "Shader {:#x}: a constant read has no place in the flat buffer and direct "
                        "memory access is off; it reads dword 0",
                        ctx.info.pgm_hash);
        }
    }
    // Placed constants arrive here with their own position, and `base` and `offset` play no part
    // in the result.
    return ctx.EmitFlatbufferLoad(Const(ctx, dword));
}

// `index` counts dwords from the buffer's start. The buffer needs a 32-bit view, and if it has a
// size, reads at or past that size give zero, as in LoadBuffer.
Id EmitReadConstBuffer(EmitContext& ctx, const IR::Value& handle, Id index) {
    const BufferDefinition& buffer = BufferOf(ctx, handle);
    if (!buffer.u32_view.id) {
        UNREACHABLE_MSG("Constant read from buffer {} without a 32-bit view", handle.U32());
    }
    // Keeps the index from before the offset is added, because the size check must not include the
    // offset. With offset 16, size 8 and index 9 the pointer goes to dword 25, but 9 is compared
    // with 8 and the result is zero.
    const Id relative = index;
    if (buffer.offset_dwords) {
        index = ctx.OpIAdd(ctx.U32[1], index, buffer.offset_dwords);
    }
    const Id pointer =
        ctx.OpAccessChain(buffer.u32_view.pointer_type, buffer.u32_view.id, {ctx.u32_zero, index});
    const Id value = ctx.OpLoad(ctx.U32[1], pointer);
    if (!buffer.size_dwords) {
        return value;
    }
    const Id inside = ctx.OpULessThan(ctx.U1[1], relative, buffer.size_dwords);
    return ctx.OpSelect(ctx.U32[1], inside, value, ctx.u32_zero);
}

// Float reads of stage inputs. Parameters go to ReadParam; the rest are built-ins, and `vertex`
// matters among them only for Position0.
Id EmitGetAttribute(EmitContext& ctx, IR::Attribute attr, uint32_t comp, uint32_t vertex) {
    if (IsParam(attr)) {
        return ReadParam(ctx, attr, comp, vertex);
    }
    if (attr >= Attribute::BaryCoordNoPersp && attr <= Attribute::BaryCoordSmoothSample) {
        comp += HasKhrBarycentrics(ctx) ? 1 : 0;
    }
    const Id f32 = ctx.F32[1];
    const bool amd = HasAmdBarycentrics(ctx);
    switch (attr) {
    case Attribute::Position0:
        ASSERT(ctx.l_stage == SwStage::Geometry);
        // The chain selects the vertex in gl_in, then the block's member 0, the position, then the
        // component.
        return ctx.OpLoad(f32,
                          ctx.OpAccessChain(ctx.input_f32, ctx.gl_in,
                                            {Const(ctx, vertex), ctx.u32_zero, Const(ctx, comp)}));
    case Attribute::FragCoord:
        return ctx.OpLoad(f32, InputPointer(ctx, ctx.frag_coord, Const(ctx, comp)));
    // The linear variables are used alike under both extensions, so there is no AMD branch here;
    // the shift of `comp` above is the only difference.
    case Attribute::BaryCoordNoPersp:
        return ctx.OpLoad(f32, InputPointer(ctx, Barycentric(ctx, ctx.bary_coord_linear, attr),
                                            Const(ctx, comp)));
    case Attribute::BaryCoordNoPerspSample:
        return ctx.OpLoad(f32,
                          InputPointer(ctx, Barycentric(ctx, ctx.bary_coord_linear_sample, attr),
                                       Const(ctx, comp)));
    case Attribute::BaryCoordSmooth:
        if (amd) {
            return ctx.OpLoad(f32, InputPointer(ctx, ctx.bary_coord_smooth, Const(ctx, comp)));
        }
        return ctx.OpCompositeExtract(f32, ctx.OpLoad(ctx.F32[3], BarycentricKhr(ctx, attr)),
                                      {comp});
    case Attribute::BaryCoordSmoothCentroid:
        if (amd) {
            return ctx.OpLoad(f32,
                              InputPointer(ctx, ctx.bary_coord_smooth_centroid, Const(ctx, comp)));
        }
        // Centroid interpolation takes the pointer to the input, not a loaded value, since the
        // evaluation position has to be chosen while interpolating. The same holds for the sample
        // case below.
        return ctx.OpCompositeExtract(
            f32, ctx.OpInterpolateAtCentroid(ctx.F32[3], BarycentricKhr(ctx, attr)), {comp});
    case Attribute::BaryCoordSmoothSample:
        if (amd) {
            return ctx.OpLoad(f32,
                              InputPointer(ctx, ctx.bary_coord_smooth_sample, Const(ctx, comp)));
        }
        // Interpolates at the position of the current sample, so this path also needs sample_index
        // to be declared.
        return ctx.OpCompositeExtract(
            f32,
            ctx.OpInterpolateAtSample(ctx.F32[3], BarycentricKhr(ctx, attr),
                                      ctx.OpLoad(ctx.U32[1], ctx.sample_index)),
            {comp});
    // The pull model consists of I/W, J/W and 1/W. AMD supplies it as a built-in; for KHR it is
    // rebuilt from the smooth weights and FragCoord.w, which holds 1/W. With weights 0.5, 0.3, 0.2
    // and 1/W of 0.25, components 0, 1 and 2 are 0.075, 0.05 and 0.25.
    case Attribute::BaryCoordPullModel: {
        ASSERT_MSG(comp < 3, "Invalid BaryCoordPullModel component {}", comp);
        if (amd) {
            return ctx.OpLoad(f32, InputPointer(ctx, ctx.bary_coord_pull_model, Const(ctx, comp)));
        }
        const Id bary = BarycentricKhr(ctx, attr);
        const Id w = ctx.OpLoad(f32, InputPointer(ctx, ctx.frag_coord, Const(ctx, 3)));
        if (comp == 2) {
            return w;
        }
        // The added 1 skips the first KHR weight, as the shift above does for the other
        // barycentrics.
        const Id weight = ctx.OpCompositeExtract(f32, ctx.OpLoad(ctx.F32[3], bary), {comp + 1});
        return ctx.OpFMul(f32, weight, w);
    }
    case Attribute::TessellationEvaluationPointU:
        return ctx.OpLoad(f32, InputPointer(ctx, ctx.tess_coord, ctx.u32_zero));
    case Attribute::TessellationEvaluationPointV:
        return ctx.OpLoad(f32, InputPointer(ctx, ctx.tess_coord, Const(ctx, 1)));
    default:
        UNREACHABLE_MSG("Read attribute {}", IR::NameOf(attr));
    }
}

// These built-ins are boolean scalars, so component 0 is the only one that can be asked for.
Id EmitGetAttributeU1(EmitContext& ctx, IR::Attribute attr, uint32_t comp) {
    ASSERT(comp == 0);
    switch (attr) {
    case Attribute::IsHelperInvocation:
        return ctx.OpLoad(ctx.U1[1], ctx.helper_invocation);
    case Attribute::IsFrontFace:
        return ctx.OpLoad(ctx.U1[1], ctx.front_facing);
    default:
        UNREACHABLE_MSG("Unsupported U1 attribute {}", IR::NameOf(attr));
    }
}

// Integer built-ins. `comp` counts only for the vector ones, which check it against their width;
// the scalar ones ignore it.
Id EmitGetAttributeU32(EmitContext& ctx, IR::Attribute attr, uint32_t comp) {
    const Id u32 = ctx.U32[1];
    switch (attr) {
    case Attribute::RenderTargetIndex:
        return ctx.OpLoad(u32, ctx.layer);
    case Attribute::VertexId:
        return ctx.OpLoad(u32, ctx.vertex_index);
    case Attribute::PrimitiveId:
        return ctx.OpLoad(u32, ctx.primitive_id);
    case Attribute::InstanceId:
        return ctx.OpLoad(u32, ctx.instance_index);
    case Attribute::SampleIndex:
        return ctx.OpLoad(u32, ctx.sample_index);
    case Attribute::WorkgroupId:
        ASSERT_MSG(comp < 3, "Workgroup id component {}", comp);
        return ctx.OpCompositeExtract(u32, ctx.OpLoad(ctx.U32[3], ctx.workgroup_id), {comp});
    case Attribute::WorkgroupIndex:
        // This id is already a computed value, not a variable, so it is returned without a load,
        // unlike its neighbours.
        return ctx.workgroup_index;
    case Attribute::LocalInvocationId:
        ASSERT_MSG(comp < 3, "Local invocation id component {}", comp);
        return ctx.OpCompositeExtract(u32, ctx.OpLoad(ctx.U32[3], ctx.local_invocation_id), {comp});
    case Attribute::LocalInvocationIndex:
        return ctx.OpLoad(u32, ctx.local_invocation_index);
    case Attribute::InvocationId:
        ASSERT(ctx.l_stage == SwStage::Geometry || ctx.l_stage == SwStage::TessellationControl);
        return ctx.OpLoad(u32, ctx.invocation_id);
    case Attribute::PatchVertices:
        ASSERT(ctx.l_stage == SwStage::TessellationControl);
        return ctx.OpLoad(u32, ctx.patch_vertices);
    case Attribute::PackedHullInvocationInfo:
        ASSERT(ctx.l_stage == SwStage::TessellationControl);
        // Outside the pass-through case the invocation number sits from bit 8 upwards with the low
        // eight bits zero: invocation 3 gives 768.
        if (IsPassThroughHull(ctx.runtime_info)) {
            return ctx.u32_zero;
        }
        return ctx.OpShiftLeftLogical(u32, ctx.OpLoad(u32, ctx.invocation_id), Const(ctx, 8));
    case Attribute::SampleMask:
        // The sample mask built-in is an array of 32-bit words; only the first word is read, and
        // EmitSetAttribute likewise writes only the first.
        return ctx.OpLoad(u32,
                          ctx.OpAccessChain(ctx.input_u32, ctx.sample_mask_in, {ctx.u32_zero}));
    case Attribute::SubgroupLtMask:
        ASSERT_MSG(comp < 4, "Subgroup mask component {}", comp);
        return ctx.OpLoad(
            u32, ctx.OpAccessChain(ctx.input_u32, ctx.subgroup_lt_mask, {Const(ctx, comp)}));
    case Attribute::BaseVertex:
        return ctx.OpLoad(u32, ctx.base_vertex);
    case Attribute::BaseInstance:
        return ctx.OpLoad(u32, ctx.base_instance);
    default:
        UNREACHABLE_MSG("Read U32 attribute {}", IR::NameOf(attr));
    }
}

// Works in two steps: first find the pointer for the attribute, then store the value with the bits
// cast to the target's type. Render targets and parameters take that type from their record,
// built-ins from the switch at the end.
void EmitSetAttribute(EmitContext& ctx, IR::Attribute attr, Id value, uint32_t comp) {
    // The record whose number class decides how a render target or parameter is stored.
    const SpirvAttribute* record = nullptr;
    Id pointer;
    if (IsRenderTarget(attr)) {
        record = &ctx.frag_outputs[Index(attr, Attribute::RenderTarget0)];
        Declared(record->id[0], "Write attribute", IR::NameOf(attr));
        // A one-component output is a scalar variable, so it is the pointer itself and `comp` is
        // not used.
        pointer = record->num_components == 1
                      ? record->id[0]
                      : ctx.OpAccessChain(record->pointer_type, record->id[0], {Const(ctx, comp)});
    } else if (IsParam(attr)) {
        const uint32_t index = Index(attr, Attribute::Param0);
        record = &ctx.output_params[index];
        // Local shader outputs feed the hull stage and live in one array indexed by parameter and
        // component, rather than in one variable per parameter.
        if (ctx.stage == HwStage::Local) {
            // Past the hull stage's input control point the write has no place.
            const uint32_t stride = LocalOutputStride(ctx.runtime_info, ctx.extras);
            // Each parameter takes 16 bytes, and the division rounds up so that a partly covered
            // last one still counts. A stride of 40 gives 3, so Param0 to Param2 pass and Param3
            // stops translation.
            ASSERT_MSG(index < (stride + 15) / 16,
                       "Local shader {:#x} writes {} past the hull stage's {}-byte input control "
                       "points",
                       ctx.info.pgm_hash, IR::NameOf(attr), stride);
            const Id output_f32 = ctx.OpTypePointer(spv::StorageClassOutput, ctx.F32[1]);
            pointer = ctx.OpAccessChain(
                output_f32, Declared(ctx.output_attr_array, "Write attribute", IR::NameOf(attr)),
                {Const(ctx, index), Const(ctx, comp)});
        } else {
            ASSERT(record->num_components != 0);
            Declared(record->id[0], "Write attribute", IR::NameOf(attr));
            pointer =
                record->num_components == 1
                    ? record->id[0]
                    : ctx.OpAccessChain(record->pointer_type, record->id[0], {Const(ctx, comp)});
        }
    } else {
        switch (attr) {
        case Attribute::Depth:
            pointer = ctx.frag_depth;
            break;
        case Attribute::Position0:
            pointer = ctx.OpAccessChain(ctx.output_f32, ctx.output_position, {Const(ctx, comp)});
            break;
        case Attribute::ClipDistance:
            pointer = ctx.OpAccessChain(ctx.output_f32, ctx.clip_distances, {Const(ctx, comp)});
            break;
        case Attribute::CullDistance:
            pointer = ctx.OpAccessChain(ctx.output_f32, ctx.cull_distances, {Const(ctx, comp)});
            break;
        case Attribute::RenderTargetIndex:
            pointer = ctx.layer;
            break;
        case Attribute::ViewportIndex:
            pointer = ctx.viewport_index;
            break;
        case Attribute::PointSize:
            pointer = ctx.output_point_size;
            break;
        case Attribute::StencilRef:
            // Without stencil export there is no variable to write to, so the write is dropped and
            // the shader still translates.
            if (!ctx.profile.supports_stencil_export) {
                return;
            }
            pointer = ctx.frag_stencil_ref;
            break;
        case Attribute::SampleMask:
            pointer = ctx.OpAccessChain(ctx.output_u32, ctx.sample_mask_out, {ctx.u32_zero});
            break;
        default:
            UNREACHABLE_MSG("Write attribute {}", IR::NameOf(attr));
        }
    }
    // Render targets and parameters were checked when their pointer was built. This catches
    // built-ins whose variable is the pointer itself, such as frag_depth or layer, when the
    // context did not declare them.
    if (record == nullptr && !pointer) {
        Declared(pointer, "Write attribute", IR::NameOf(attr));
    }
    // The value arrives as a float; integer targets take its bits.
    if (record != nullptr) {
        ctx.OpStore(pointer,
                    record->is_integer ? ctx.OpBitcast(record->component_type, value) : value);
        return;
    }
    // OpStore needs the value's type to match the target exactly. Layer, viewport index and sample
    // mask are unsigned, while the stencil reference is signed, hence its separate case.
    switch (attr) {
    case Attribute::RenderTargetIndex:
    case Attribute::ViewportIndex:
    case Attribute::SampleMask:
        ctx.OpStore(pointer, ctx.OpBitcast(ctx.U32[1], value));
        break;
    case Attribute::StencilRef:
        ctx.OpStore(pointer, ctx.OpBitcast(ctx.S32[1], value));
        break;
    default:
        ctx.OpStore(pointer, value);
        break;
    }
}

namespace {

// A generic patch component's pointer: 30 variables of four components from slot 6 on.
Id GenericPatchPointer(EmitContext& ctx, uint32_t p, Id pointer_type) {
    const uint32_t index = (p - 6) / 4;
    const Id variable = Declared(ctx.patches[index], "Patch", std::to_string(p));
    return ctx.OpAccessChain(pointer_type, variable, {Const(ctx, (p - 6) % 4)});
}

// The range spans 120 values, exactly 30 variables of four components. GenericPatchPointer uses
// the starting value 6 as a literal, so a change here has to be made there too.
constexpr uint32_t kFirstGenericPatch = 6;
constexpr uint32_t kLastGenericPatch = 125;

} // namespace

// Only generic patch values can be read back; the tessellation levels that EmitSetPatch accepts
// are rejected here.
Id EmitGetPatch(EmitContext& ctx, IR::Patch patch) {
    const auto p = static_cast<uint32_t>(patch);
    if (p < kFirstGenericPatch || p > kLastGenericPatch) {
        UNREACHABLE_MSG("Patch {}", p);
    }
    // The control stage reads back patch values it wrote, so for it they are in output storage.
    // Elsewhere they arrive as inputs, and the pointer type has to name the matching storage
    // class.
    const Id pointer_type =
        ctx.l_stage == SwStage::TessellationControl ? ctx.output_f32 : ctx.input_f32;
    return ctx.OpLoad(ctx.F32[1], GenericPatchPointer(ctx, p, pointer_type));
}

// Three groups of targets: values 0 to 3 index the outer tessellation levels directly, the two
// interior values are elements 0 and 1 of the inner levels, and 6 to 125 are generic. Anything
// else stops translation.
void EmitSetPatch(EmitContext& ctx, IR::Patch patch, Id value) {
    const auto p = static_cast<uint32_t>(patch);
    Id pointer;
    if (p >= kFirstGenericPatch && p <= kLastGenericPatch) {
        pointer = GenericPatchPointer(ctx, p, ctx.output_f32);
    } else if (p <= 3) {
        pointer = ctx.OpAccessChain(
            ctx.output_f32, Declared(ctx.output_tess_level_outer, "Patch", std::to_string(p)),
            {Const(ctx, p)});
    } else if (patch == IR::Patch::TessellationLodInteriorU) {
        pointer = ctx.OpAccessChain(
            ctx.output_f32, Declared(ctx.output_tess_level_inner, "Patch", std::to_string(p)),
            {ctx.u32_zero});
    } else if (patch == IR::Patch::TessellationLodInteriorV) {
        pointer = ctx.OpAccessChain(
            ctx.output_f32, Declared(ctx.output_tess_level_inner, "Patch", std::to_string(p)),
            {Const(ctx, 1)});
    } else {
        UNREACHABLE_MSG("Patch {}", p);
    }
    ctx.OpStore(pointer, value);
}

// Vertex, attribute and component are ids rather than numbers, so they may be computed at run
// time. That is why the inputs sit in one array, which can be indexed dynamically, and why nothing
// is range-checked here.
Id EmitGetTessGenericAttribute(EmitContext& ctx, Id vertex, Id attr, Id comp) {
    const Id pointer_type = ctx.OpTypePointer(spv::StorageClassInput, ctx.F32[1]);
    const Id array = Declared(ctx.input_attr_array, "Read", "generic tessellation attribute");
    return ctx.OpLoad(ctx.F32[1], ctx.OpAccessChain(pointer_type, array, {vertex, attr, comp}));
}

// Reads from output storage, so the hull stage can see control points it has written. The vertex
// is free here, whereas the write below fixes it to the current invocation.
Id EmitReadTcsGenericOuputAttribute(EmitContext& ctx, Id vertex, Id attr, Id comp) {
    const Id pointer_type = ctx.OpTypePointer(spv::StorageClassOutput, ctx.F32[1]);
    const Id array = Declared(ctx.output_attr_array, "Read", "generic tessellation output");
    return ctx.OpLoad(ctx.F32[1], ctx.OpAccessChain(pointer_type, array, {vertex, attr, comp}));
}

// A hull invocation writes only its own control point.
void EmitSetTcsGenericAttribute(EmitContext& ctx, Id value, Id attr, Id comp) {
    const Id pointer_type = ctx.OpTypePointer(spv::StorageClassOutput, ctx.F32[1]);
    const Id array = Declared(ctx.output_attr_array, "Write", "generic tessellation output");
    // The caller supplies no vertex: the index is loaded from the invocation id, matching the
    // SPIR-V environment's rule that a control shader writes per-vertex outputs only at its own
    // index.
    const Id invocation = ctx.OpLoad(ctx.U32[1], ctx.invocation_id);
    ctx.OpStore(ctx.OpAccessChain(pointer_type, array, {invocation, attr, comp}), value);
}

// The address counts bytes, and the result stays an 8-bit value; any widening is up to the caller.
// The instruction parameter is unnamed because none of the buffer loads and stores use it.
Id EmitLoadBufferU8(EmitContext& ctx, IR::Inst*, const IR::Value& handle, Id address) {
    return LoadBuffer(ctx, handle, address, Element::U8, 1);
}
// The address counts 16-bit words, so address 3 reads bytes 6 and 7 of the buffer.
Id EmitLoadBufferU16(EmitContext& ctx, IR::Inst*, const IR::Value& handle, Id address) {
    return LoadBuffer(ctx, handle, address, Element::U16, 1);
}
Id EmitLoadBufferU32(EmitContext& ctx, IR::Inst*, const IR::Value& handle, Id address) {
    return LoadBuffer(ctx, handle, address, Element::U32, 1);
}
Id EmitLoadBufferU32x2(EmitContext& ctx, IR::Inst*, const IR::Value& handle, Id address) {
    return LoadBuffer(ctx, handle, address, Element::U32, 2, ctx.U32[2]);
}
// Vector loads step by single dwords, so the address needs no alignment to the vector's width:
// address 5 reads dwords 5, 6 and 7.
Id EmitLoadBufferU32x3(EmitContext& ctx, IR::Inst*, const IR::Value& handle, Id address) {
    return LoadBuffer(ctx, handle, address, Element::U32, 3, ctx.U32[3]);
}
Id EmitLoadBufferU32x4(EmitContext& ctx, IR::Inst*, const IR::Value& handle, Id address) {
    return LoadBuffer(ctx, handle, address, Element::U32, 4, ctx.U32[4]);
}
// The address counts 8-byte units, not dwords, and the result is a single 64-bit integer rather
// than a pair.
Id EmitLoadBufferU64(EmitContext& ctx, IR::Inst*, const IR::Value& handle, Id address) {
    return LoadBuffer(ctx, handle, address, Element::U64, 1);
}
// Goes through the float view, so the result is a float without a bitcast. The address is in
// dwords, as for the U32 loads.
Id EmitLoadBufferF32(EmitContext& ctx, IR::Inst*, const IR::Value& handle, Id address) {
    return LoadBuffer(ctx, handle, address, Element::F32, 1);
}
Id EmitLoadBufferF32x2(EmitContext& ctx, IR::Inst*, const IR::Value& handle, Id address) {
    return LoadBuffer(ctx, handle, address, Element::F32, 2, ctx.F32[2]);
}
Id EmitLoadBufferF32x3(EmitContext& ctx, IR::Inst*, const IR::Value& handle, Id address) {
    return LoadBuffer(ctx, handle, address, Element::F32, 3, ctx.F32[3]);
}
Id EmitLoadBufferF32x4(EmitContext& ctx, IR::Inst*, const IR::Value& handle, Id address) {
    return LoadBuffer(ctx, handle, address, Element::F32, 4, ctx.F32[4]);
}

// The value must already have the 8-bit type, since StoreBuffer passes a single element to the
// store unconverted.
void EmitStoreBufferU8(EmitContext& ctx, IR::Inst*, const IR::Value& handle, Id address, Id value) {
    StoreBuffer(ctx, handle, address, value, Element::U8, 1);
}
void EmitStoreBufferU16(EmitContext& ctx, IR::Inst*, const IR::Value& handle, Id address,
                        Id value) {
    StoreBuffer(ctx, handle, address, value, Element::U16, 1);
}
void EmitStoreBufferU32(EmitContext& ctx, IR::Inst*, const IR::Value& handle, Id address,
                        Id value) {
    StoreBuffer(ctx, handle, address, value, Element::U32, 1);
}
// The value has to be a two-component vector; StoreBuffer splits it and writes the parts to
// `address` and `address` + 1.
void EmitStoreBufferU32x2(EmitContext& ctx, IR::Inst*, const IR::Value& handle, Id address,
                          Id value) {
    StoreBuffer(ctx, handle, address, value, Element::U32, 2);
}
void EmitStoreBufferU32x3(EmitContext& ctx, IR::Inst*, const IR::Value& handle, Id address,
                          Id value) {
    StoreBuffer(ctx, handle, address, value, Element::U32, 3);
}
void EmitStoreBufferU32x4(EmitContext& ctx, IR::Inst*, const IR::Value& handle, Id address,
                          Id value) {
    StoreBuffer(ctx, handle, address, value, Element::U32, 4);
}
// Uses the 64-bit view, so the address counts qwords: address 2 writes bytes 16 to 23 of the
// buffer.
void EmitStoreBufferU64(EmitContext& ctx, IR::Inst*, const IR::Value& handle, Id address,
                        Id value) {
    StoreBuffer(ctx, handle, address, value, Element::U64, 1);
}
void EmitStoreBufferF32(EmitContext& ctx, IR::Inst*, const IR::Value& handle, Id address,
                        Id value) {
    StoreBuffer(ctx, handle, address, value, Element::F32, 1);
}
void EmitStoreBufferF32x2(EmitContext& ctx, IR::Inst*, const IR::Value& handle, Id address,
                          Id value) {
    StoreBuffer(ctx, handle, address, value, Element::F32, 2);
}
void EmitStoreBufferF32x3(EmitContext& ctx, IR::Inst*, const IR::Value& handle, Id address,
                          Id value) {
    StoreBuffer(ctx, handle, address, value, Element::F32, 3);
}
// Component i goes to dword `address` + i through the float view, so four consecutive dwords are
// written by four separate stores.
void EmitStoreBufferF32x4(EmitContext& ctx, IR::Inst*, const IR::Value& handle, Id address,
                          Id value) {
    StoreBuffer(ctx, handle, address, value, Element::F32, 4);
}

} // namespace Shader::Backend::SPIRV
