/*
 * Declares the emitters that turn atomic IR opcodes into SPIR-V, for shared memory, storage
 * buffers and storage images, and the 16-, 32- and 64-bit shared loads and stores beside them. The
 * three families differ in how they name a place in memory: a byte address, a handle with an
 * element address, or a handle with texel coordinates. Counters with a limit meet in one wrapping
 * helper that works on a ready pointer. The list at the end names each opcode without the Emit
 * prefix, so an emitter added above needs an entry there too, spelled alike; the wrapping helper
 * has none, as it serves no opcode itself.
 */
#pragma once
// Atomic helpers shared by the emitter families that reach memory through their own pointers.
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"
#include "shader_recompiler/ir/microinstruction.h"
#include "shader_recompiler/ir/value.h"

namespace Shader::Backend::SPIRV {

// GCN's wrapping 32-bit counter on the U32 at `pointer`: an increment stores 0 once the old
// value reaches `wrap`, a decrement stores `wrap` from 0 or from above it. Returns the old
// value. An immediate wrap of 0xFFFFFFFF is the plain atomic increment or decrement; any other
// wrap becomes a compare-exchange loop (the block goes on at a new label). `texel_type` is the
// pointee when it is not U32 (a signed image texel): the memory is reached in it, the counting
// done unsigned.
Id EmitWrappingIncDec(EmitContext& ctx, Id pointer, const IR::Value& wrap, bool is_increment,
                      Id texel_type = {});

// Shared memory: byte addresses, clamped into the declared arrays.
Id EmitLoadSharedU16(EmitContext& ctx, Id address);
// Addresses count bytes whatever the access width. Byte 16 is where U16 number 8, U32 number 4 and
// U64 number 2 begin, so a caller passes the same address to each width and must not divide it
// first.
Id EmitLoadSharedU32(EmitContext& ctx, Id address);
Id EmitLoadSharedU64(EmitContext& ctx, Id address);
// Address first, then value. Both are plain Ids, so the C++ compiler accepts them swapped or with
// the wrong SPIR-V type. The stores return nothing, unlike the atomics below, so no result Id
// exists for a later instruction to use.
void EmitWriteSharedU16(EmitContext& ctx, Id address, Id value);
void EmitWriteSharedU32(EmitContext& ctx, Id address, Id value);
void EmitWriteSharedU64(EmitContext& ctx, Id address, Id value);
// From here to Xor64 the emitters share one signature, and each operation comes as a 32-bit and a
// 64-bit function. The width lives only in the function chosen: an Id says nothing in C++ about
// its type, so the operand must already have the width of the operation.
Id EmitSharedAtomicIAdd32(EmitContext& ctx, Id address, Id value);
Id EmitSharedAtomicIAdd64(EmitContext& ctx, Id address, Id value);
Id EmitSharedAtomicISub32(EmitContext& ctx, Id address, Id value);
Id EmitSharedAtomicISub64(EmitContext& ctx, Id address, Id value);
// Signed and unsigned minimum are separate operations because the same bits order differently.
// With 0xFFFFFFFF in memory and 1 as operand, a signed minimum keeps 0xFFFFFFFF, which is -1,
// while an unsigned one picks 1.
Id EmitSharedAtomicSMin32(EmitContext& ctx, Id address, Id value);
Id EmitSharedAtomicSMin64(EmitContext& ctx, Id address, Id value);
Id EmitSharedAtomicUMin32(EmitContext& ctx, Id address, Id value);
Id EmitSharedAtomicUMin64(EmitContext& ctx, Id address, Id value);
// The maximum splits in the same way: between 0x80000000 and 1, signed order picks 1 and unsigned
// order picks 0x80000000. The two agree whenever both operands have the same top bit.
Id EmitSharedAtomicSMax32(EmitContext& ctx, Id address, Id value);
Id EmitSharedAtomicSMax64(EmitContext& ctx, Id address, Id value);
Id EmitSharedAtomicUMax32(EmitContext& ctx, Id address, Id value);
Id EmitSharedAtomicUMax64(EmitContext& ctx, Id address, Id value);
// The bitwise operations need no signed and unsigned pair, since each result bit depends only on
// the two bits at its own position.
Id EmitSharedAtomicAnd32(EmitContext& ctx, Id address, Id value);
Id EmitSharedAtomicAnd64(EmitContext& ctx, Id address, Id value);
Id EmitSharedAtomicOr32(EmitContext& ctx, Id address, Id value);
Id EmitSharedAtomicOr64(EmitContext& ctx, Id address, Id value);
Id EmitSharedAtomicXor32(EmitContext& ctx, Id address, Id value);
Id EmitSharedAtomicXor64(EmitContext& ctx, Id address, Id value);
// The limit comes as an IR value instead of an Id, the form EmitWrappingIncDec takes, because an
// Id would hide whether it is an immediate and what number it holds. With a limit of 3, increments
// step through 0, 1, 2, 3, 0.
Id EmitSharedAtomicInc32(EmitContext& ctx, Id address, const IR::Value& wrap);
// No limit parameter here: the wrapping rule above is defined for 32-bit counters, so a 64-bit
// caller has no bound to pass.
Id EmitSharedAtomicInc64(EmitContext& ctx, Id address);
// With a limit of 3, decrements step through 0, 3, 2, 1, 0. An old value of 7 lies above the limit
// and goes to 3, not to 6.
Id EmitSharedAtomicDec32(EmitContext& ctx, Id address, const IR::Value& wrap);
Id EmitSharedAtomicDec64(EmitContext& ctx, Id address);
// The new value comes before the comparator, the same order as in SPIR-V's
// OpAtomicCompareExchange. Both are Ids, so a swapped call compiles and would store the value that
// was meant for the comparison.
Id EmitSharedAtomicCmpSwap32(EmitContext& ctx, Id address, Id value, Id comparator);
Id EmitSharedAtomicCmpSwap64(EmitContext& ctx, Id address, Id value, Id comparator);

// Storage-buffer atomics: element addresses of the view of the operation's type.
#define DUSKREND_DECLARE_BUFFER_ATOMIC(name)                                                       \
    Id EmitBufferAtomic##name(EmitContext& ctx, IR::Inst* inst, const IR::Value& handle,          \
                              Id address, Id value);
// Each line expands to one full declaration with its semicolon, so none follows here. The address
// counts elements, not bytes as in shared memory: element 4 is byte 16 in a view of 32-bit
// elements and byte 32 in one of 64-bit elements. The operand is an Id of the operation's type.
// Only some operations have a 64-bit form here; subtraction, the bitwise operations and the swap
// are 32-bit only.
DUSKREND_DECLARE_BUFFER_ATOMIC(IAdd32)
DUSKREND_DECLARE_BUFFER_ATOMIC(IAdd64)
DUSKREND_DECLARE_BUFFER_ATOMIC(ISub32)
DUSKREND_DECLARE_BUFFER_ATOMIC(SMin32)
DUSKREND_DECLARE_BUFFER_ATOMIC(SMin64)
DUSKREND_DECLARE_BUFFER_ATOMIC(UMin32)
DUSKREND_DECLARE_BUFFER_ATOMIC(UMin64)
DUSKREND_DECLARE_BUFFER_ATOMIC(FMin32)
DUSKREND_DECLARE_BUFFER_ATOMIC(SMax32)
DUSKREND_DECLARE_BUFFER_ATOMIC(SMax64)
DUSKREND_DECLARE_BUFFER_ATOMIC(UMax32)
DUSKREND_DECLARE_BUFFER_ATOMIC(UMax64)
DUSKREND_DECLARE_BUFFER_ATOMIC(FMax32)
DUSKREND_DECLARE_BUFFER_ATOMIC(And32)
DUSKREND_DECLARE_BUFFER_ATOMIC(Or32)
DUSKREND_DECLARE_BUFFER_ATOMIC(Xor32)
DUSKREND_DECLARE_BUFFER_ATOMIC(Swap32)
#undef DUSKREND_DECLARE_BUFFER_ATOMIC
Id EmitBufferAtomicInc32(EmitContext& ctx, IR::Inst* inst, const IR::Value& handle, Id address,
                         const IR::Value& wrap);
// Increment and decrement stand outside the macro because their last parameter is an IR value,
// which keeps an immediate limit readable, where the macro declares an Id.
Id EmitBufferAtomicDec32(EmitContext& ctx, IR::Inst* inst, const IR::Value& handle, Id address,
                         const IR::Value& wrap);
// Compare and swap needs a fourth operand, so it cannot use the macro either. The order is again
// new value, then comparator.
Id EmitBufferAtomicCmpSwap32(EmitContext& ctx, IR::Inst* inst, const IR::Value& handle,
                             Id address, Id value, Id comparator);
// The float form has the same parameters as the integer one, so nothing but the function name
// tells them apart at a call; the opcode has to select the right one.
Id EmitBufferAtomicFCmpSwap32(EmitContext& ctx, IR::Inst* inst, const IR::Value& handle,
                              Id address, Id value, Id comparator);

// Storage-image atomics through texel pointers; the handle's low half indexes the images.
#define DUSKREND_DECLARE_IMAGE_ATOMIC(name)                                                        \
    Id EmitImageAtomic##name(EmitContext& ctx, IR::Inst* inst, uint32_t handle, Id coords,        \
                             Id value);
// The handle is a plain number known while emitting, not an IR value as for buffers. Only its low
// 16 bits pick the image: 0x00030002 selects index 2. Coordinates are one Id, whatever the number
// of dimensions. The operations listed are all 32-bit, and the plain swap is called Exchange here
// but Swap for buffers, a difference the opcode list has to keep.
DUSKREND_DECLARE_IMAGE_ATOMIC(IAdd32)
DUSKREND_DECLARE_IMAGE_ATOMIC(SMin32)
DUSKREND_DECLARE_IMAGE_ATOMIC(UMin32)
DUSKREND_DECLARE_IMAGE_ATOMIC(SMax32)
DUSKREND_DECLARE_IMAGE_ATOMIC(UMax32)
DUSKREND_DECLARE_IMAGE_ATOMIC(FMax32)
DUSKREND_DECLARE_IMAGE_ATOMIC(FMin32)
DUSKREND_DECLARE_IMAGE_ATOMIC(And32)
DUSKREND_DECLARE_IMAGE_ATOMIC(Or32)
DUSKREND_DECLARE_IMAGE_ATOMIC(Xor32)
DUSKREND_DECLARE_IMAGE_ATOMIC(Exchange32)
#undef DUSKREND_DECLARE_IMAGE_ATOMIC
Id EmitImageAtomicCmpSwap32(EmitContext& ctx, IR::Inst* inst, uint32_t handle, Id coords,
                            Id value, Id comparator);
// The limit stays an IR value for the same reason as with buffers. For a signed texel the count is
// still unsigned: 0x7FFFFFFF under a limit of 0xFFFFFFFF goes to 0x80000000, and a limit with the
// top bit set is a large number, not a negative one.
Id EmitImageAtomicInc32(EmitContext& ctx, IR::Inst* inst, uint32_t handle, Id coords,
                        const IR::Value& wrap);
Id EmitImageAtomicDec32(EmitContext& ctx, IR::Inst* inst, uint32_t handle, Id coords,
                        const IR::Value& wrap);

// The opcodes these emitters serve, for the dispatch.
#define SPIRV_BUILT_ATOMIC_EMITTERS(X)                                                             \
    X(LoadSharedU16)                                                                               \
    X(LoadSharedU32)                                                                               \
    X(LoadSharedU64)                                                                               \
    X(WriteSharedU16)                                                                              \
    X(WriteSharedU32)                                                                              \
    X(WriteSharedU64)                                                                              \
    X(SharedAtomicIAdd32)                                                                          \
    X(SharedAtomicIAdd64)                                                                          \
    X(SharedAtomicISub32)                                                                          \
    X(SharedAtomicISub64)                                                                          \
    X(SharedAtomicSMin32)                                                                          \
    X(SharedAtomicSMin64)                                                                          \
    X(SharedAtomicUMin32)                                                                          \
    X(SharedAtomicUMin64)                                                                          \
    X(SharedAtomicSMax32)                                                                          \
    X(SharedAtomicSMax64)                                                                          \
    X(SharedAtomicUMax32)                                                                          \
    X(SharedAtomicUMax64)                                                                          \
    X(SharedAtomicInc32)                                                                           \
    X(SharedAtomicInc64)                                                                           \
    X(SharedAtomicDec32)                                                                           \
    X(SharedAtomicDec64)                                                                           \
    X(SharedAtomicAnd32)                                                                           \
    X(SharedAtomicAnd64)                                                                           \
    X(SharedAtomicOr32)                                                                            \
    X(SharedAtomicOr64)                                                                            \
    X(SharedAtomicXor32)                                                                           \
    X(SharedAtomicXor64)                                                                           \
    X(SharedAtomicCmpSwap32)                                                                       \
    X(SharedAtomicCmpSwap64)                                                                       \
    X(BufferAtomicIAdd32)                                                                          \
    X(BufferAtomicIAdd64)                                                                          \
    X(BufferAtomicISub32)                                                                          \
    X(BufferAtomicSMin32)                                                                          \
    X(BufferAtomicSMin64)                                                                          \
    X(BufferAtomicUMin32)                                                                          \
    X(BufferAtomicUMin64)                                                                          \
    X(BufferAtomicFMin32)                                                                          \
    X(BufferAtomicSMax32)                                                                          \
    X(BufferAtomicSMax64)                                                                          \
    X(BufferAtomicUMax32)                                                                          \
    X(BufferAtomicUMax64)                                                                          \
    X(BufferAtomicFMax32)                                                                          \
    X(BufferAtomicInc32)                                                                           \
    X(BufferAtomicDec32)                                                                           \
    X(BufferAtomicAnd32)                                                                           \
    X(BufferAtomicOr32)                                                                            \
    X(BufferAtomicXor32)                                                                           \
    X(BufferAtomicSwap32)                                                                          \
    X(BufferAtomicCmpSwap32)                                                                       \
    X(BufferAtomicFCmpSwap32)                                                                      \
    X(ImageAtomicIAdd32)                                                                           \
    X(ImageAtomicSMin32)                                                                           \
    X(ImageAtomicUMin32)                                                                           \
    X(ImageAtomicSMax32)                                                                           \
    X(ImageAtomicUMax32)                                                                           \
    X(ImageAtomicFMax32)                                                                           \
    X(ImageAtomicFMin32)                                                                           \
    X(ImageAtomicAnd32)                                                                            \
    X(ImageAtomicOr32)                                                                             \
    X(ImageAtomicXor32)                                                                            \
    X(ImageAtomicExchange32)                                                                       \
    X(ImageAtomicCmpSwap32)                                                                        \
    X(ImageAtomicInc32)                                                                            \
    X(ImageAtomicDec32)

} // namespace Shader::Backend::SPIRV
