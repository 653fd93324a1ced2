// Shared-memory loads, stores and atomics, and the atomics on storage buffers and storage
// images. Every shared access goes through one clamp into its array's spare last element, so
// a game's out-of-range index cannot leave the array. Every atomic uses scope Device and
// relaxed semantics, also on workgroup memory.
#include "shader_recompiler/backend/spirv/emit_spirv_atomic.h"

#include <bit>

#include "common/assert.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"

namespace Shader::Backend::SPIRV {

namespace {

using AtomicModule = SpirvBuilder::Module;
using AtomicOp = Id (AtomicModule::*)(Id, Id, Id, Id, Id);
using AtomicIncDecOp = Id (AtomicModule::*)(Id, Id, Id, Id);

// A U32 constant through the context's immediate cache: the module's own lookup is slower.
Id U32Constant(EmitContext& ctx, uint32_t value) {
    // Goes through the same Def that resolves IR operands, here with an immediate wrapped in an IR
    // value, so the result is the id of a module constant and not an instruction in the current
    // block.
    return ctx.Def(IR::Value{value});
}

// SPIR-V takes the scope of an atomic as the id of a constant, not as a literal in the
// instruction; 1 is the value of Device. The semantics operand works the same way, which is why
// the atomics here pass u32_zero for relaxed.
Id AtomicScope(EmitContext& ctx) {
    return U32Constant(ctx, 1u);
}

// Matches the variable by id and falls through to the 64-bit count, so it expects one of the three
// shared arrays. An unset id has to be rejected before this call, as SharedMemoryPointer does;
// otherwise it could match a width the shader does not have.
uint32_t SharedElementCount(const EmitContext& ctx, Id variable) {
    if (variable == ctx.shared_memory_u16) {
        return ctx.num_shared_u16_elements;
    }
    if (variable == ctx.shared_memory_u32) {
        return ctx.num_shared_u32_elements;
    }
    return ctx.num_shared_u64_elements;
}

// Counts how many of the three widths the shader uses; other type bits are masked off first. U32
// alone gives 1 and false, U32 with U64 gives 2 and true. The answer decides the shape of the
// access chain in SharedMemoryPointer, so it has to agree with how the context declared the
// variables.
bool SharedIsAliased(const EmitContext& ctx) {
    const IR::Type views = ctx.info.shared_types & (IR::Type::U16 | IR::Type::U32 | IR::Type::U64);
    return std::popcount(static_cast<uint32_t>(views)) >= 2;
}

// An index at or past the array's element count becomes the spare element.
Id SharedMemoryPointer(EmitContext& ctx, Id pointer_type, Id variable, Id index) {
    // This test comes before the element count is looked up, because SharedElementCount cannot
    // tell an unset variable from a real one.
    if (!variable) {
        UNREACHABLE_MSG("Shared-memory access, but the information record lists no shared "
                        "memory of its width");
    }
    // The count doubles as the index of the spare element, so the array must be declared with
    // count + 1 elements. With a count of 8192, index 8191 passes unchanged, while 8192 and 9000
    // both become 8192. The comparison is unsigned, so an index that went below zero counts as
    // very large and is clamped too.
    const Id count = U32Constant(ctx, SharedElementCount(ctx, variable));
    const Id in_range = ctx.OpULessThan(ctx.U1[1], index, count);
    const Id clamped = ctx.OpSelect(ctx.U32[1], in_range, index, count);
    // With two or more widths in use, each array is the first member of a struct, so the chain
    // needs a leading 0 to step into it. With a single width the variable is the array itself, and
    // the extra index would make the chain invalid.
    if (SharedIsAliased(ctx)) {
        return ctx.OpAccessChain(pointer_type, variable, {ctx.u32_zero, clamped});
    }
    return ctx.OpAccessChain(pointer_type, variable, {clamped});
}

// Shared addresses are in bytes, and the shift is the log2 of the element size: 1, 2 or 3 for 16,
// 32 or 64 bits. Byte address 20 with shift 2 gives element 5. The low bits are dropped, so
// addresses 20 to 23 all reach that same element.
Id SharedElementIndex(EmitContext& ctx, Id address, uint32_t shift) {
    return ctx.OpShiftRightLogical(ctx.U32[1], address, U32Constant(ctx, shift));
}

Id SharedU32Pointer(EmitContext& ctx, Id address) {
    return SharedMemoryPointer(ctx, ctx.shared_u32, ctx.shared_memory_u32,
                               SharedElementIndex(ctx, address, 2));
}

Id SharedU64Pointer(EmitContext& ctx, Id address) {
    return SharedMemoryPointer(ctx, ctx.shared_u64, ctx.shared_memory_u64,
                               SharedElementIndex(ctx, address, 3));
}

// The pointer and the operation must agree on the type, so the 32-bit helper fixes both and leaves
// only the opcode open, as a pointer to a builder method. The id returned is the value held before
// the operation, as for every SPIR-V atomic used here.
Id SharedAtomicU32(EmitContext& ctx, Id address, Id value, AtomicOp op) {
    const Id pointer = SharedU32Pointer(ctx, address);
    return (ctx.*op)(ctx.U32[1], pointer, AtomicScope(ctx), ctx.u32_zero, value);
}

Id SharedAtomicU64(EmitContext& ctx, Id address, Id value, AtomicOp op) {
    const Id pointer = SharedU64Pointer(ctx, address);
    return (ctx.*op)(ctx.U64, pointer, AtomicScope(ctx), ctx.u32_zero, value);
}

// Increment and decrement have no value operand in SPIR-V, hence the separate method-pointer type.
// No wrap limit is applied: the 64-bit count simply runs over at its ends.
Id SharedAtomicU64IncDec(EmitContext& ctx, Id address, AtomicIncDecOp op) {
    const Id pointer = SharedU64Pointer(ctx, address);
    return (ctx.*op)(ctx.U64, pointer, AtomicScope(ctx), ctx.u32_zero);
}

// Loads of 32 and 64 bits read 0 past the end; 16-bit loads read the spare element.
Id LoadSharedElement(EmitContext& ctx, Id address, Id element, Id pointer_type, Id variable,
                     uint32_t shift, Id zero) {
    const Id index = SharedElementIndex(ctx, address, shift);
    const Id pointer = SharedMemoryPointer(ctx, pointer_type, variable, index);
    const Id value = ctx.OpLoad(element, pointer);
    // An unset zero id is how the caller asks for the plain load; the 16-bit loader passes one.
    if (!zero) {
        return value;
    }
    // The load above has already run on the clamped pointer, so it is valid whatever the index.
    // The result still has to be replaced, because out-of-range stores and atomics land in the
    // spare element and a later out-of-range load would otherwise see what they left. The test
    // uses the unclamped index, since the clamped one no longer tells the two cases apart.
    const Id count = U32Constant(ctx, SharedElementCount(ctx, variable));
    return ctx.OpSelect(element, ctx.OpULessThan(ctx.U1[1], index, count), value, zero);
}

// An out-of-range store is not skipped but goes to the spare element, so no branch is needed
// around it. The value must already have the element type behind pointer_type, as nothing is cast
// here.
void WriteSharedElement(EmitContext& ctx, Id address, Id value, Id pointer_type, Id variable,
                        uint32_t shift) {
    const Id index = SharedElementIndex(ctx, address, shift);
    ctx.OpStore(SharedMemoryPointer(ctx, pointer_type, variable, index), value);
}

// The handle has to be an immediate U32 by now, because it indexes the context's buffer list while
// the module is being written, not when the shader runs. The returned reference points into that
// list.
const BufferDefinition& AtomicBuffer(EmitContext& ctx, const IR::Value& handle) {
    if (!handle.IsImmediate() || handle.Type() != IR::Type::U32) {
        UNREACHABLE_MSG("Buffer atomic through a handle that resource patching left unresolved");
    }
    const uint32_t index = handle.U32();
    if (index >= ctx.buffers.size()) {
        UNREACHABLE_MSG("Buffer handle {} outside the shader's {} buffers", index,
                        ctx.buffers.size());
    }
    return ctx.buffers[index];
}

// The element pointer of a buffer atomic, its offset added; 64-bit views also take the 32-bit
// member index.
Id AtomicBufferPointer(EmitContext& ctx, const IR::Value& handle, Id address, IR::Type element) {
    // Unlike shared memory, the address is used as an element index without a shift. The offset
    // therefore has to be in the same unit as the element: dwords for U32 and F32, which are both
    // 4 bytes wide, and qwords for U64.
    const BufferDefinition& buffer = AtomicBuffer(ctx, handle);
    const BufferView* view = &buffer.u32_view;
    Id offset = buffer.offset_dwords;
    if (element == IR::Type::U64) {
        view = &buffer.u64_view;
        offset = buffer.offset_qwords;
    } else if (element == IR::Type::F32) {
        view = &buffer.f32_view;
    }
    // A buffer has an id only for the views that were declared for it, so an atomic on an
    // undeclared type stops here and does not put a zero id into the module.
    if (!view->id) {
        UNREACHABLE_MSG("Buffer {} has no view for its atomic of type {}", handle.U32(), element);
    }
    // An unset offset id means that there is nothing to add, which saves an instruction.
    if (offset) {
        address = ctx.OpIAdd(ctx.U32[1], address, offset);
    }
    // The leading 0 selects the first member of the buffer's block, the array that the address
    // then indexes. No bounds check is emitted for buffers at this point.
    return ctx.OpAccessChain(view->pointer_type, view->id, {ctx.u32_zero, address});
}

Id BufferAtomicU32(EmitContext& ctx, const IR::Value& handle, Id address, Id value, AtomicOp op) {
    const Id pointer = AtomicBufferPointer(ctx, handle, address, IR::Type::U32);
    return (ctx.*op)(ctx.U32[1], pointer, AtomicScope(ctx), ctx.u32_zero, value);
}

Id BufferAtomicU64(EmitContext& ctx, const IR::Value& handle, Id address, Id value, AtomicOp op) {
    const Id pointer = AtomicBufferPointer(ctx, handle, address, IR::Type::U64);
    return (ctx.*op)(ctx.U64, pointer, AtomicScope(ctx), ctx.u32_zero, value);
}

Id BufferAtomicF32(EmitContext& ctx, const IR::Value& handle, Id address, Id value, AtomicOp op) {
    const Id pointer = AtomicBufferPointer(ctx, handle, address, IR::Type::F32);
    return (ctx.*op)(ctx.F32[1], pointer, AtomicScope(ctx), ctx.u32_zero, value);
}

// Both memory-semantics operands, for the equal and the unequal outcome, are relaxed. The new
// value comes before the comparator in SPIR-V's operand order; both are U32 ids, so swapping them
// would still give a valid module with the wrong behaviour.
Id BufferAtomicU32CmpSwap(EmitContext& ctx, const IR::Value& handle, Id address, Id value,
                          Id comparator) {
    const Id pointer = AtomicBufferPointer(ctx, handle, address, IR::Type::U32);
    return ctx.OpAtomicCompareExchange(ctx.U32[1], pointer, AtomicScope(ctx), ctx.u32_zero,
                                       ctx.u32_zero, value, comparator);
}

// Float minimum and maximum as integer atomics on the bits: non-negative floats order like
// signed integers, negative ones in reverse like unsigned integers. Only the atomic that the
// sign selects runs. `make_pointer` is called once in each branch.
template <typename MakePointer>
Id FloatMinMaxOnBits(EmitContext& ctx, Id value, bool is_max, MakePointer&& make_pointer) {
    // The choice is made on the sign bit and not by a float comparison with zero, so -0.0
    // (0x80000000) takes the negative branch. That fits the integer order used below, where -0.0
    // sorts just under 0.0.
    const Id bits = ctx.OpBitcast(ctx.U32[1], value);
    const Id sign = ctx.OpBitFieldUExtract(ctx.U32[1], bits, U32Constant(ctx, 31u), ctx.u32_one);
    const Id negative = ctx.OpINotEqual(ctx.U1[1], sign, ctx.u32_zero);
    const Id negative_label = ctx.ReserveId();
    const Id positive_label = ctx.ReserveId();
    const Id merge = ctx.ReserveId();
    // The merge instruction has to stand directly before the conditional branch, so nothing may be
    // emitted between these two calls.
    ctx.OpSelectionMerge(merge, spv::SelectionControlMaskNone);
    ctx.OpBranchConditional(negative, negative_label, positive_label);
    const Id scope = AtomicScope(ctx);
    ctx.AddLabel(negative_label);
    // For a maximum with -2.0 (0xC0000000), the unsigned minimum keeps a stored 1.0 (0x3F800000),
    // whose bits are smaller, and replaces a stored -3.0 (0xC0400000). The minimum needs the
    // opposite: the unsigned maximum prefers any negative value over a positive one, and the
    // larger magnitude among negatives.
    const Id negative_result =
        is_max ? ctx.OpAtomicUMin(ctx.U32[1], make_pointer(), scope, ctx.u32_zero, bits)
               : ctx.OpAtomicUMax(ctx.U32[1], make_pointer(), scope, ctx.u32_zero, bits);
    ctx.OpBranch(merge);
    ctx.AddLabel(positive_label);
    // For a maximum with 2.0 (0x40000000), a stored -3.0 is a negative integer when read as signed
    // and so loses, while a stored 3.0 (0x40400000) is kept. The signed minimum mirrors this and
    // keeps any stored negative value.
    const Id positive_result =
        is_max ? ctx.OpAtomicSMax(ctx.U32[1], make_pointer(), scope, ctx.u32_zero, bits)
               : ctx.OpAtomicSMin(ctx.U32[1], make_pointer(), scope, ctx.u32_zero, bits);
    ctx.OpBranch(merge);
    // The rest of the IR block continues here; phis name this label as its end.
    ctx.current_block_label = ctx.AddLabel(merge);
    // Each result is paired with the label of the block that produced it. This holds only while
    // make_pointer stays within its block: if it opened a new one, the branch to the merge would
    // leave from another label and the phi would name the wrong predecessor.
    const Id old = ctx.OpPhi(ctx.U32[1], {negative_result, negative_label, positive_result,
                                          positive_label});
    return ctx.OpBitcast(ctx.F32[1], old);
}

Id BufferFloatMinMax(EmitContext& ctx, const IR::Value& handle, Id address, Id value,
                     bool is_max) {
    // The two paths use different views of the buffer: the native atomic needs the F32 view, the
    // integer fallback the U32 view. Whichever one the profile selects must have been declared, or
    // AtomicBufferPointer stops.
    if (ctx.profile.supports_buffer_fp32_atomic_min_max) {
        return BufferAtomicF32(ctx, handle, address, value,
                               is_max ? &AtomicModule::OpAtomicFMaxEXT
                                      : &AtomicModule::OpAtomicFMinEXT);
    }
    // The pointer is built by a callback because it is needed in both branches: an id made inside
    // one of them does not dominate the other and could not be used there.
    return FloatMinMaxOnBits(ctx, value, is_max, [&] {
        return AtomicBufferPointer(ctx, handle, address, IR::Type::U32);
    });
}

// Only the low 16 bits of the handle are the index into the image list, so 0x00050003 selects
// image 3. The upper bits are ignored for atomics.
const ImageDefinition& AtomicImage(EmitContext& ctx, uint32_t handle) {
    const uint32_t index = handle & 0xFFFF;
    if (index >= ctx.images.size()) {
        UNREACHABLE_MSG("Image handle {} outside the shader's {} images", index,
                        ctx.images.size());
    }
    return ctx.images[index];
}

// Image atomics work on a texel pointer made from the image variable, not from a loaded image. The
// last operand is the sample number, fixed at 0. The pointer type has to match the texel type that
// the atomic then uses.
Id AtomicTexelPointer(EmitContext& ctx, uint32_t handle, Id coords, Id pointer_type) {
    const ImageDefinition& image = AtomicImage(ctx, handle);
    return ctx.OpImageTexelPointer(pointer_type, image.id, coords, ctx.u32_zero);
}

// The texel of an image atomic, reached in the image's own texel type: integer atomics exist in
// Vulkan only on integer images (one on a float image stops, naming it); an exchange also moves
// the bits of a float texel.
struct ImageTexel {
    Id pointer;
    Id type;
    bool converts; // the texel type is not U32: values go through bit casts
};

// With bits_only, a float image is accepted and its texels are handled as F32; without it such an
// image stops. Callers set it only where the operation does no arithmetic on the value.
ImageTexel ImageTexelOf(EmitContext& ctx, uint32_t handle, Id coords, bool bits_only = false) {
    const ImageDefinition& image = AtomicImage(ctx, handle);
    if (!image.is_integer && !bits_only) {
        UNREACHABLE_MSG("Integer image atomic on image {}, whose texels are floats",
                        handle & 0xFFFF);
    }
    // Signedness is found by comparing addresses: data_types points at one of the context's own
    // type tables, so it identifies the table without looking at its contents.
    const bool is_signed = image.data_types == &ctx.S32;
    const Id pointer_type = !image.is_integer ? ctx.image_f32_pointer
                            : is_signed       ? ctx.image_s32_pointer
                                              : ctx.image_u32_pointer;
    // This choice mirrors the one for the pointer type, and the two must stay in step, since an
    // atomic's result type has to equal the type its pointer points at.
    const Id type = !image.is_integer ? ctx.F32[1] : is_signed ? ctx.S32[1] : ctx.U32[1];
    return {AtomicTexelPointer(ctx, handle, coords, pointer_type), type,
            !image.is_integer || is_signed};
}

// Callers deal only in U32. On a signed or float image the operand is cast to the texel type and
// the old value is cast back, with the bits unchanged. The cast does not alter a comparison:
// whether a minimum is signed or unsigned follows from the opcode.
Id ImageAtomicU32(EmitContext& ctx, uint32_t handle, Id coords, Id value, AtomicOp op,
                  bool bits_only = false) {
    const ImageTexel texel = ImageTexelOf(ctx, handle, coords, bits_only);
    if (!texel.converts) {
        return (ctx.*op)(ctx.U32[1], texel.pointer, AtomicScope(ctx), ctx.u32_zero, value);
    }
    const Id old = (ctx.*op)(texel.type, texel.pointer, AtomicScope(ctx), ctx.u32_zero,
                             ctx.OpBitcast(texel.type, value));
    return ctx.OpBitcast(ctx.U32[1], old);
}

// The device's float atomic on float texels, else a compare-exchange loop on the bits of
// unsigned texels; the other pairings have no Vulkan form and stop, naming the image.
Id ImageFloatMinMax(EmitContext& ctx, uint32_t handle, Id coords, Id value, bool is_max) {
    const ImageDefinition& image = AtomicImage(ctx, handle);
    // Float texels with device support take the native atomic, and unsigned texels take the
    // integer path even when the device has float atomics. Float texels without that support and
    // signed texels in any case fail the test below.
    const bool native = ctx.profile.supports_image_fp32_atomic_min_max && !image.is_integer;
    if (!native && image.data_types != &ctx.U32) {
        UNREACHABLE_MSG("Float image atomic min or max on image {}, without {}", handle & 0xFFFF,
                        image.is_integer ? "float texels" : "the device's float atomics");
    }
    if (native) {
        const Id pointer = AtomicTexelPointer(ctx, handle, coords, ctx.image_f32_pointer);
        return is_max ? ctx.OpAtomicFMaxEXT(ctx.F32[1], pointer, AtomicScope(ctx), ctx.u32_zero,
                                            value)
                      : ctx.OpAtomicFMinEXT(ctx.F32[1], pointer, AtomicScope(ctx), ctx.u32_zero,
                                            value);
    }
    // From here on the texels are known to be U32, so the unsigned texel pointer matches. The
    // fallback emits a sign branch with one integer atomic on each side.
    return FloatMinMaxOnBits(ctx, value, is_max, [&] {
        return AtomicTexelPointer(ctx, handle, coords, ctx.image_u32_pointer);
    });
}

} // namespace

// Emits an increment or decrement that wraps at a limit, and returns the old value as U32. The
// pointer must be computed beforehand in a block that dominates the loop. Unless the limit is the
// immediate 0xFFFFFFFF, the code ends in a new block, so callers must not assume that they are
// still in the one they started in.
Id EmitWrappingIncDec(EmitContext& ctx, Id pointer, const IR::Value& wrap, bool is_increment,
                      Id texel_type) {
    const Id scope = AtomicScope(ctx);
    // A zero texel type or U32 itself means that no casts are needed. Otherwise the atomics run in
    // the texel type while the limit arithmetic stays in U32, so the comparisons with the limit
    // are unsigned on signed images too.
    const bool converts = texel_type.value != 0 && texel_type.value != ctx.U32[1].value;
    const Id type = converts ? texel_type : ctx.U32[1];
    const auto to_u32 = [&](Id v) { return converts ? ctx.OpBitcast(ctx.U32[1], v) : v; };
    const auto to_texel = [&](Id v) { return converts ? ctx.OpBitcast(type, v) : v; };
    // With this limit the wrap is the same as plain 32-bit overflow: 0xFFFFFFFF + 1 gives 0, and 0
    // - 1 gives 0xFFFFFFFF, the limit itself. One atomic is then enough. The limit must be an
    // immediate, as a computed one is not known while the module is written.
    if (wrap.IsImmediate() && wrap.U32() == 0xFFFFFFFFu) {
        return to_u32(is_increment ? ctx.OpAtomicIIncrement(type, pointer, scope, ctx.u32_zero)
                                   : ctx.OpAtomicIDecrement(type, pointer, scope, ctx.u32_zero));
    }
    // Resolved before the loop is opened, so the id dominates the header and each pass can use it.
    const Id limit = ctx.Def(wrap);
    const Id header = ctx.ReserveId();
    const Id body = ctx.ReserveId();
    const Id continue_label = ctx.ReserveId();
    const Id merge = ctx.ReserveId();
    ctx.OpBranch(header);
    ctx.AddLabel(header);
    // The header holds only the merge instruction and a branch. It needs no phi, because each pass
    // reads memory afresh and carries nothing over from the previous one.
    ctx.OpLoopMerge(merge, continue_label, spv::LoopControlMaskNone);
    ctx.OpBranch(body);
    ctx.AddLabel(body);
    const Id loaded = ctx.OpAtomicLoad(type, pointer, scope, ctx.u32_zero);
    const Id expected = to_u32(loaded);
    Id desired;
    if (is_increment) {
        // With a limit of 5, an old value of 4 becomes 5, while 5 and 9 both become 0. Testing for
        // greater or equal covers values that were already past the limit. The sum is computed in
        // every case, but its overflow does not matter because the select then takes 0.
        const Id at_limit = ctx.OpUGreaterThanEqual(ctx.U1[1], expected, limit);
        desired = ctx.OpSelect(ctx.U32[1], at_limit, ctx.u32_zero,
                               ctx.OpIAdd(ctx.U32[1], expected, ctx.u32_one));
    } else {
        // With a limit of 5, an old value of 3 becomes 2, while 0 and 9 both become 5. The
        // subtraction wraps for 0, but that result is discarded by the select.
        const Id at_zero = ctx.OpIEqual(ctx.U1[1], expected, ctx.u32_zero);
        const Id above = ctx.OpUGreaterThan(ctx.U1[1], expected, limit);
        const Id resets = ctx.OpLogicalOr(ctx.U1[1], at_zero, above);
        desired = ctx.OpSelect(ctx.U32[1], resets, limit,
                               ctx.OpISub(ctx.U32[1], expected, ctx.u32_one));
    }
    // The comparator is the value as loaded, in the texel type, so the exchange succeeds only if
    // no other invocation has changed the element since the load.
    const Id old = to_u32(ctx.OpAtomicCompareExchange(type, pointer, scope, ctx.u32_zero,
                                                      ctx.u32_zero, to_texel(desired), loaded));
    const Id swapped = ctx.OpIEqual(ctx.U1[1], old, expected);
    // A failed exchange has stored nothing, so the pass can be repeated from the load. On success
    // the old value equals the expected one, and since the body is the only way into the merge
    // block, its id can be used after the loop.
    ctx.OpBranchConditional(swapped, merge, continue_label);
    ctx.AddLabel(continue_label);
    ctx.OpBranch(header);
    // The rest of the IR block continues here; phis name this label as its end.
    ctx.current_block_label = ctx.AddLabel(merge);
    return old;
}

// ---- Shared memory ----

Id EmitLoadSharedU16(EmitContext& ctx, Id address) {
    // The unset zero id selects the plain load, so an out-of-range 16-bit read yields whatever the
    // spare element holds.
    return LoadSharedElement(ctx, address, ctx.U16, ctx.shared_u16, ctx.shared_memory_u16, 1, Id{});
}

Id EmitLoadSharedU32(EmitContext& ctx, Id address) {
    return LoadSharedElement(ctx, address, ctx.U32[1], ctx.shared_u32, ctx.shared_memory_u32, 2,
                             ctx.u32_zero);
}

Id EmitLoadSharedU64(EmitContext& ctx, Id address) {
    return LoadSharedElement(ctx, address, ctx.U64, ctx.shared_u64, ctx.shared_memory_u64, 3,
                             ctx.u64_zero);
}

void EmitWriteSharedU16(EmitContext& ctx, Id address, Id value) {
    WriteSharedElement(ctx, address, value, ctx.shared_u16, ctx.shared_memory_u16, 1);
}

void EmitWriteSharedU32(EmitContext& ctx, Id address, Id value) {
    WriteSharedElement(ctx, address, value, ctx.shared_u32, ctx.shared_memory_u32, 2);
}

void EmitWriteSharedU64(EmitContext& ctx, Id address, Id value) {
    WriteSharedElement(ctx, address, value, ctx.shared_u64, ctx.shared_memory_u64, 3);
}

// Each use defines the 32-bit and the 64-bit emitter of one operation. The two differ only in the
// helper, which fixes the pointer type, the address shift and the result type.
#define DUSKREND_SHARED_ATOMIC(name, op)                                                           \
    Id EmitSharedAtomic##name##32(EmitContext& ctx, Id address, Id value) {                        \
        return SharedAtomicU32(ctx, address, value, &AtomicModule::op);                            \
    }                                                                                              \
    Id EmitSharedAtomic##name##64(EmitContext& ctx, Id address, Id value) {                        \
        return SharedAtomicU64(ctx, address, value, &AtomicModule::op);                            \
    }
// Signed and unsigned minimum and maximum need separate entries because the comparison is part of
// the opcode; addition, subtraction and the bitwise operations give the same bits either way.
DUSKREND_SHARED_ATOMIC(IAdd, OpAtomicIAdd)
DUSKREND_SHARED_ATOMIC(ISub, OpAtomicISub)
DUSKREND_SHARED_ATOMIC(SMin, OpAtomicSMin)
DUSKREND_SHARED_ATOMIC(UMin, OpAtomicUMin)
DUSKREND_SHARED_ATOMIC(SMax, OpAtomicSMax)
DUSKREND_SHARED_ATOMIC(UMax, OpAtomicUMax)
DUSKREND_SHARED_ATOMIC(And, OpAtomicAnd)
DUSKREND_SHARED_ATOMIC(Or, OpAtomicOr)
DUSKREND_SHARED_ATOMIC(Xor, OpAtomicXor)
#undef DUSKREND_SHARED_ATOMIC

Id EmitSharedAtomicInc32(EmitContext& ctx, Id address, const IR::Value& wrap) {
    // The limit is passed on as an IR value and not as an id, so that EmitWrappingIncDec can still
    // recognise an immediate and choose the short form.
    return EmitWrappingIncDec(ctx, SharedU32Pointer(ctx, address), wrap, true);
}

Id EmitSharedAtomicDec32(EmitContext& ctx, Id address, const IR::Value& wrap) {
    return EmitWrappingIncDec(ctx, SharedU32Pointer(ctx, address), wrap, false);
}

Id EmitSharedAtomicInc64(EmitContext& ctx, Id address) {
    return SharedAtomicU64IncDec(ctx, address, &AtomicModule::OpAtomicIIncrement);
}

Id EmitSharedAtomicDec64(EmitContext& ctx, Id address) {
    return SharedAtomicU64IncDec(ctx, address, &AtomicModule::OpAtomicIDecrement);
}

Id EmitSharedAtomicCmpSwap32(EmitContext& ctx, Id address, Id value, Id comparator) {
    const Id pointer = SharedU32Pointer(ctx, address);
    return ctx.OpAtomicCompareExchange(ctx.U32[1], pointer, AtomicScope(ctx), ctx.u32_zero,
                                       ctx.u32_zero, value, comparator);
}

Id EmitSharedAtomicCmpSwap64(EmitContext& ctx, Id address, Id value, Id comparator) {
    const Id pointer = SharedU64Pointer(ctx, address);
    return ctx.OpAtomicCompareExchange(ctx.U64, pointer, AtomicScope(ctx), ctx.u32_zero,
                                       ctx.u32_zero, value, comparator);
}

// ---- Buffers ----

#define DUSKREND_BUFFER_ATOMIC(name, helper, op)                                                   \
    Id EmitBufferAtomic##name(EmitContext& ctx, IR::Inst*, const IR::Value& handle, Id address,    \
                              Id value) {                                                          \
        return helper(ctx, handle, address, value, &AtomicModule::op);                             \
    }
// The width in the name and the helper must be kept in agreement by hand: the helper decides which
// view is used, whether the offset is in dwords or qwords, and the result type.
DUSKREND_BUFFER_ATOMIC(IAdd32, BufferAtomicU32, OpAtomicIAdd)
DUSKREND_BUFFER_ATOMIC(ISub32, BufferAtomicU32, OpAtomicISub)
DUSKREND_BUFFER_ATOMIC(SMin32, BufferAtomicU32, OpAtomicSMin)
DUSKREND_BUFFER_ATOMIC(UMin32, BufferAtomicU32, OpAtomicUMin)
DUSKREND_BUFFER_ATOMIC(SMax32, BufferAtomicU32, OpAtomicSMax)
DUSKREND_BUFFER_ATOMIC(UMax32, BufferAtomicU32, OpAtomicUMax)
DUSKREND_BUFFER_ATOMIC(And32, BufferAtomicU32, OpAtomicAnd)
DUSKREND_BUFFER_ATOMIC(Or32, BufferAtomicU32, OpAtomicOr)
DUSKREND_BUFFER_ATOMIC(Xor32, BufferAtomicU32, OpAtomicXor)
DUSKREND_BUFFER_ATOMIC(Swap32, BufferAtomicU32, OpAtomicExchange)
DUSKREND_BUFFER_ATOMIC(IAdd64, BufferAtomicU64, OpAtomicIAdd)
DUSKREND_BUFFER_ATOMIC(SMin64, BufferAtomicU64, OpAtomicSMin)
DUSKREND_BUFFER_ATOMIC(UMin64, BufferAtomicU64, OpAtomicUMin)
DUSKREND_BUFFER_ATOMIC(SMax64, BufferAtomicU64, OpAtomicSMax)
DUSKREND_BUFFER_ATOMIC(UMax64, BufferAtomicU64, OpAtomicUMax)
#undef DUSKREND_BUFFER_ATOMIC

Id EmitBufferAtomicInc32(EmitContext& ctx, IR::Inst*, const IR::Value& handle, Id address,
                         const IR::Value& wrap) {
    const Id pointer = AtomicBufferPointer(ctx, handle, address, IR::Type::U32);
    return EmitWrappingIncDec(ctx, pointer, wrap, true);
}

Id EmitBufferAtomicDec32(EmitContext& ctx, IR::Inst*, const IR::Value& handle, Id address,
                         const IR::Value& wrap) {
    const Id pointer = AtomicBufferPointer(ctx, handle, address, IR::Type::U32);
    return EmitWrappingIncDec(ctx, pointer, wrap, false);
}

Id EmitBufferAtomicCmpSwap32(EmitContext& ctx, IR::Inst*, const IR::Value& handle, Id address,
                             Id value, Id comparator) {
    return BufferAtomicU32CmpSwap(ctx, handle, address, value, comparator);
}

// Compares and swaps the raw bits: -0.0 and 0.0 differ, a NaN matches its own bits.
Id EmitBufferAtomicFCmpSwap32(EmitContext& ctx, IR::Inst*, const IR::Value& handle, Id address,
                              Id value, Id comparator) {
    // SPIR-V's compare-exchange takes integers only, so both floats are cast to U32 and the U32
    // view of the buffer is used. The old bits are cast back to F32 for the caller.
    const Id old = BufferAtomicU32CmpSwap(ctx, handle, address, ctx.OpBitcast(ctx.U32[1], value),
                                          ctx.OpBitcast(ctx.U32[1], comparator));
    return ctx.OpBitcast(ctx.F32[1], old);
}

Id EmitBufferAtomicFMin32(EmitContext& ctx, IR::Inst*, const IR::Value& handle, Id address,
                          Id value) {
    return BufferFloatMinMax(ctx, handle, address, value, false);
}

Id EmitBufferAtomicFMax32(EmitContext& ctx, IR::Inst*, const IR::Value& handle, Id address,
                          Id value) {
    return BufferFloatMinMax(ctx, handle, address, value, true);
}

// ---- Images ----

#define DUSKREND_IMAGE_ATOMIC(name, op)                                                            \
    Id EmitImageAtomic##name(EmitContext& ctx, IR::Inst*, uint32_t handle, Id coords, Id value) {  \
        return ImageAtomicU32(ctx, handle, coords, value, &AtomicModule::op);                      \
    }
// None of these passes bits_only, so each stops on an image with float texels and casts on one
// with signed texels.
DUSKREND_IMAGE_ATOMIC(IAdd32, OpAtomicIAdd)
DUSKREND_IMAGE_ATOMIC(SMin32, OpAtomicSMin)
DUSKREND_IMAGE_ATOMIC(UMin32, OpAtomicUMin)
DUSKREND_IMAGE_ATOMIC(SMax32, OpAtomicSMax)
DUSKREND_IMAGE_ATOMIC(UMax32, OpAtomicUMax)
DUSKREND_IMAGE_ATOMIC(And32, OpAtomicAnd)
DUSKREND_IMAGE_ATOMIC(Or32, OpAtomicOr)
DUSKREND_IMAGE_ATOMIC(Xor32, OpAtomicXor)
#undef DUSKREND_IMAGE_ATOMIC

Id EmitImageAtomicExchange32(EmitContext& ctx, IR::Inst*, uint32_t handle, Id coords, Id value) {
    // An exchange only moves bits, so float images are allowed here: the U32 value 0x3F800000 is
    // stored as the texel 1.0, and the old texel comes back as its bits.
    return ImageAtomicU32(ctx, handle, coords, value, &AtomicModule::OpAtomicExchange, true);
}

Id EmitImageAtomicCmpSwap32(EmitContext& ctx, IR::Inst*, uint32_t handle, Id coords, Id value,
                            Id comparator) {
    // Unlike the plain exchange, this does not ask for bits_only, so a float image stops here. On
    // a signed image the value and the comparator are both cast, since each must have the texel
    // type.
    const ImageTexel texel = ImageTexelOf(ctx, handle, coords);
    const auto in = [&](Id v) { return texel.converts ? ctx.OpBitcast(texel.type, v) : v; };
    const Id old = ctx.OpAtomicCompareExchange(texel.type, texel.pointer, AtomicScope(ctx),
                                               ctx.u32_zero, ctx.u32_zero, in(value),
                                               in(comparator));
    return texel.converts ? ctx.OpBitcast(ctx.U32[1], old) : old;
}

Id EmitImageAtomicInc32(EmitContext& ctx, IR::Inst*, uint32_t handle, Id coords,
                        const IR::Value& wrap) {
    const ImageTexel texel = ImageTexelOf(ctx, handle, coords);
    // The texel type goes along with the pointer, so that on a signed image the loop's atomics use
    // S32 and the result is still U32.
    return EmitWrappingIncDec(ctx, texel.pointer, wrap, true, texel.type);
}

Id EmitImageAtomicDec32(EmitContext& ctx, IR::Inst*, uint32_t handle, Id coords,
                        const IR::Value& wrap) {
    const ImageTexel texel = ImageTexelOf(ctx, handle, coords);
    return EmitWrappingIncDec(ctx, texel.pointer, wrap, false, texel.type);
}

Id EmitImageAtomicFMax32(EmitContext& ctx, IR::Inst*, uint32_t handle, Id coords, Id value) {
    return ImageFloatMinMax(ctx, handle, coords, value, true);
}

Id EmitImageAtomicFMin32(EmitContext& ctx, IR::Inst*, uint32_t handle, Id coords, Id value) {
    return ImageFloatMinMax(ctx, handle, coords, value, false);
}

} // namespace Shader::Backend::SPIRV
